// The registry's table of keys: every item put in is found by its bytes until it is taken out,
// whatever the order of insertions and removals, also when many items share a home slot or their
// probes wrap around the end of the array (hashes chosen here, not computed, to force that).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "EntryTable.h"

namespace {

struct Item {
  std::string text;
  std::string_view bytes;
  std::uint64_t hash = 0;
};

TEST(EntryTable, FindsExactlyWhatWasInsertedAndNotErasedUnderCrowdedHashes) {
  // Hashes from a handful of values, most of them landing in the last slots of the array, so
  // that runs of items share homes and wrap around; a separate item set per hash family.
  for (const std::uint64_t spread : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{1} << 40}) {
    std::mt19937 random(static_cast<unsigned>(spread));
    std::vector<Item> items(200);
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].text = "key." + std::to_string(i);
      items[i].bytes = items[i].text;
      items[i].hash =
          (random() % 4 == 0 ? random() % 5 : ~std::uint64_t{0} - random() % 3) * spread;
    }
    zor_dispatch::EntryTable<Item> table;
    std::set<std::size_t> present;
    for (int step = 0; step < 5000; ++step) {
      const std::size_t i = random() % items.size();
      if (present.count(i) != 0) {
        table.Erase(&items[i]);
        present.erase(i);
      } else {
        table.Insert(&items[i]);
        present.insert(i);
      }
      ASSERT_EQ(table.Size(), present.size());
      if (step % 50 == 0 || table.Size() < 4) {
        for (std::size_t j = 0; j < items.size(); ++j) {
          Item* found = table.Find(items[j].bytes, items[j].hash);
          ASSERT_EQ(found, present.count(j) != 0 ? &items[j] : nullptr)
              << "step " << step << ", item " << j << ", spread " << spread;
        }
      }
    }
    std::size_t visited = 0;
    table.ForEach([&](Item* item) {
      ++visited;
      EXPECT_EQ(present.count(static_cast<std::size_t>(item - items.data())), 1u);
    });
    EXPECT_EQ(visited, present.size());
  }
}

TEST(EntryTable, EqualHashesAreToldApartByTheirBytes) {
  Item a{"same.hash.a", {}, 7};
  Item b{"same.hash.b", {}, 7};
  a.bytes = a.text;
  b.bytes = b.text;
  zor_dispatch::EntryTable<Item> table;
  table.Insert(&a);
  EXPECT_EQ(table.Find(b.bytes, b.hash), nullptr);
  table.Insert(&b);
  EXPECT_EQ(table.Find(a.bytes, 7), &a);
  EXPECT_EQ(table.Find(b.bytes, 7), &b);
  // Same bytes as a prefix of another key: not equal.
  EXPECT_EQ(table.Find(std::string_view("same.hash."), 7), nullptr);
}

TEST(EntryTable, HashOfBytesDependsOnEveryByteAndTheLength) {
  const std::string base = "bench.key.0000.and.more";
  for (std::size_t length = 0; length <= base.size(); ++length) {
    const std::string_view text(base.data(), length);
    const std::uint64_t hash = zor_dispatch::HashBytes(text);
    if (length > 0) {
      EXPECT_NE(hash, zor_dispatch::HashBytes(text.substr(0, length - 1))) << length;
    }
    for (std::size_t at = 0; at < length; ++at) {
      std::string changed(text);
      changed[at] = static_cast<char>(changed[at] ^ 0x80);
      EXPECT_NE(hash, zor_dispatch::HashBytes(changed)) << length << " " << at;
    }
  }
}

}  // namespace
