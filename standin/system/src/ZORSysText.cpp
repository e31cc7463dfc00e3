#include "ZORSysText.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zorsys {

namespace {

// The largest text a buffer may hold: its size plus the NUL must fit in a ptrdiff_t, so that
// pointer arithmetic over it stays defined.
constexpr std::size_t kMaxText = static_cast<std::size_t>(PTRDIFF_MAX) - 1;

// Installs `buffer` (holding `length` bytes and its NUL) in place of the target's, freeing the
// old one.
void Install(const TextFields& target, char* buffer, std::size_t length,
             std::size_t capacity) noexcept {
  std::free(target.text);
  target.text = buffer;
  target.length = length;
  target.capacity = capacity;
}

}  // namespace

char* NewTextBuffer(std::size_t capacity) {
  if (capacity > kMaxText) throw std::bad_alloc();
  void* buffer = std::malloc(capacity + 1);
  if (buffer == nullptr) throw std::bad_alloc();
  return static_cast<char*>(buffer);
}

void AssignNewText(const TextFields& target, const char* source, std::size_t count) {
  char* buffer = NewTextBuffer(count);
  std::memcpy(buffer, source, count);
  buffer[count] = '\0';
  Install(target, buffer, count, count);
}

void AppendText(const TextFields& target, const char* source, std::size_t count) {
  if (count == 0) return;
  if (count > kMaxText - target.length) throw std::bad_alloc();
  const std::size_t length = target.length + count;
  if (length <= target.capacity) {
    // The source, even when it is this text, lies before the bytes written.
    std::memmove(target.text + target.length, source, count);
    target.text[length] = '\0';
    target.length = length;
    return;
  }
  // Doubling keeps a run of appends linear; the source is read before the old buffer goes.
  std::size_t capacity = target.capacity > kMaxText / 2 ? kMaxText : target.capacity * 2;
  if (capacity < length) capacity = length;
  char* buffer = NewTextBuffer(capacity);
  if (target.length != 0) std::memcpy(buffer, target.text, target.length);
  std::memcpy(buffer + target.length, source, count);
  buffer[length] = '\0';
  Install(target, buffer, length, capacity);
}

void ConcatenateText(const TextFields& target, const char* first, std::size_t firstCount,
                     const char* second, std::size_t secondCount) {
  if (secondCount > kMaxText - firstCount) throw std::bad_alloc();
  const std::size_t length = firstCount + secondCount;
  if (length == 0) {
    ReleaseText(target);
    return;
  }
  char* buffer = NewTextBuffer(length);
  if (firstCount != 0) std::memcpy(buffer, first, firstCount);
  if (secondCount != 0) std::memcpy(buffer + firstCount, second, secondCount);
  buffer[length] = '\0';
  Install(target, buffer, length, length);
}

void ReleaseText(const TextFields& target) noexcept {
  Install(target, nullptr, 0, 0);
}

void TakeText(const TextFields& target, const TextFields& source) noexcept {
  Install(target, source.text, source.length, source.capacity);
  source.text = nullptr;
  source.length = 0;
  source.capacity = 0;
}

int CompareText(const char* a, std::size_t aCount, const char* b, std::size_t bCount) noexcept {
  const std::size_t common = aCount < bCount ? aCount : bCount;
  // memcmp compares as unsigned char; it must not see a null pointer, even for 0 bytes.
  const int order = common != 0 ? std::memcmp(a, b, common) : 0;
  if (order != 0) return order;
  return aCount < bCount ? -1 : (aCount > bCount ? 1 : 0);
}

}  // namespace zorsys
