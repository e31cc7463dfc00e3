// Inside the dispatch library: the table that finds a registry entry by the bytes of its key.
//
// Open addressing with linear probing over a power-of-two array kept at most half full, each
// slot holding the key's hash beside the entry: a lookup hashes the key once and compares the
// bytes of the one entry whose hash matches, where an ordered map compares against every level
// of its tree through the C library's memcmp. Removal shifts the following slots back, so that no
// slot is ever marked deleted and every probe ends at the first empty slot.
//
// `Item` has `std::string_view bytes` and `std::uint64_t hash` (HashBytes of those bytes); the
// table holds pointers and owns none of them. Not thread-safe: the registry guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace zor_dispatch {

// A 64-bit hash of `bytes`, read 8 at a time (the last 8 again when the length is not a
// multiple of 8). Keys come from the host's own components, so no defence against chosen
// collisions is needed.
inline std::uint64_t HashBytes(std::string_view bytes) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::uint64_t h = n * kMultiplier;
  auto mix = [&h](std::uint64_t word) {
    h = (h ^ word) * kMultiplier;
    h = (h << 27) | (h >> 37);
  };
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      mix(word);
    }
    if (i != n) {
      std::uint64_t word;
      std::memcpy(&word, p + n - 8, 8);
      mix(word);
    }
  } else {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < n; ++i) {
      word |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    mix(word);
  }
  // A multiplication moves bits only upwards, and the table indexes by the low bits: the final
  // steps bring every bit of the key down to them.
  h ^= h >> 32;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 32;
  return h;
}

// Whether two texts have the same bytes, compared 8 at a time in line: keys are short, and a
// call of the C library's memcmp costs more than the comparison itself.
inline bool SameBytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  std::uint64_t x;
  std::uint64_t y;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  std::memcpy(&x, a.data() + n - 8, 8);
  std::memcpy(&y, b.data() + n - 8, 8);
  return x == y;
}

template <class Item>
class EntryTable {
 public:
  std::size_t Size() const { return _Count; }

  // The item whose bytes equal `bytes` (hashed to `hash`), or null.
  Item* Find(std::string_view bytes, std::uint64_t hash) const {
    if (_Count == 0) return nullptr;
    for (std::size_t i = hash & _Mask;; i = (i + 1) & _Mask) {
      const Slot& slot = _Slots[i];
      if (slot.item == nullptr) return nullptr;
      if (slot.hash == hash && SameBytes(slot.item->bytes, bytes)) return slot.item;
    }
  }

  // Adds an item whose bytes are not in the table yet. May throw std::bad_alloc, leaving the
  // table as it was.
  void Insert(Item* item) {
    if ((_Count + 1) * 2 > _Slots.size()) Grow();
    Place(_Slots, _Mask, item);
    ++_Count;
  }

  // Takes out an item that is in the table.
  void Erase(Item* item) {
    std::size_t hole = item->hash & _Mask;
    while (_Slots[hole].item != item) hole = (hole + 1) & _Mask;
    _Slots[hole] = Slot{};
    --_Count;
    // Moves back each following item whose probe would otherwise cross the new hole.
    for (std::size_t i = (hole + 1) & _Mask; _Slots[i].item != nullptr; i = (i + 1) & _Mask) {
      const std::size_t home = _Slots[i].hash & _Mask;
      // Whether `home` lies cyclically in (hole, i]: then the item's probe never passes the hole.
      const bool stays = hole < i ? (home > hole && home <= i) : (home > hole || home <= i);
      if (!stays) {
        _Slots[hole] = _Slots[i];
        _Slots[i] = Slot{};
        hole = i;
      }
    }
  }

  template <class Visit>
  void ForEach(Visit visit) const {
    for (const Slot& slot : _Slots) {
      if (slot.item != nullptr) visit(slot.item);
    }
  }

  void Swap(EntryTable& other) noexcept {
    _Slots.swap(other._Slots);
    std::swap(_Mask, other._Mask);
    std::swap(_Count, other._Count);
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    Item* item = nullptr;
  };

  static void Place(std::vector<Slot>& slots, std::size_t mask, Item* item) {
    std::size_t i = item->hash & mask;
    while (slots[i].item != nullptr) i = (i + 1) & mask;
    slots[i] = Slot{item->hash, item};
  }

  void Grow() {
    const std::size_t size = _Slots.empty() ? 8 : _Slots.size() * 2;
    std::vector<Slot> slots(size);
    for (const Slot& slot : _Slots) {
      if (slot.item != nullptr) Place(slots, size - 1, slot.item);
    }
    _Slots.swap(slots);
    _Mask = size - 1;
  }

  std::vector<Slot> _Slots;
  std::size_t _Mask = 0;
  std::size_t _Count = 0;
};

}  // namespace zor_dispatch
