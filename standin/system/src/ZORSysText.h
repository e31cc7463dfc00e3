// The storage of the library's string values: a NUL-terminated buffer from malloc with room for
// `capacity` bytes of text, of which `length` are in use; a null buffer (length and capacity 0)
// is the empty text, so that an empty or moved-from string holds no memory.
//
// The three fields live in the string classes themselves, whose layout a host sees; only these
// functions, compiled into this library, allocate and free the buffers, so a buffer is always
// released by the library (and the C runtime) that made it.
//
// Every function that allocates throws std::bad_alloc when memory runs out or the size would
// not fit, and then leaves its target as it was (strong guarantee). A source may lie inside the
// target's own buffer.
#pragma once

#include <climits>
#include <cstddef>
#include <cstring>

namespace zorsys {

struct TextFields {
  char*& text;
  std::size_t& length;
  std::size_t& capacity;
};

// The text to hand out: never null.
inline const char* TextOrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

// The length of a narrow text; null counts as empty.
inline std::size_t TextLength(const char* text) noexcept {
  return text != nullptr ? std::strlen(text) : 0;
}

// Makes the target hold `count` bytes from `source` in a new buffer of exactly that size.
void AssignNewText(const TextFields& target, const char* source, std::size_t count);

// Makes the target hold `count` bytes from `source` (which may be null when `count` is 0).
// Inline, since assigning into a string that already has room is the common case of a string
// reused for one text after another.
inline void AssignText(const TextFields& target, const char* source, std::size_t count) {
  if (count > target.capacity) {
    AssignNewText(target, source, count);
    return;
  }
  // Fits: no allocation, so nothing can fail. A source inside this buffer is at most `length`
  // bytes long, so it always takes this path; memmove copes with the overlap.
  if (target.text != nullptr) {
    if (count != 0) std::memmove(target.text, source, count);
    target.text[count] = '\0';
  }
  target.length = count;
}

// Adds `count` bytes from `source` at the end; the buffer grows geometrically.
void AppendText(const TextFields& target, const char* source, std::size_t count);

// Makes an empty target hold `first` followed by `second`, in a buffer of exactly that size.
void ConcatenateText(const TextFields& target, const char* first, std::size_t firstCount,
                     const char* second, std::size_t secondCount);

// Frees the target's buffer and leaves it empty.
void ReleaseText(const TextFields& target) noexcept;

// Frees the target's buffer and moves `source`'s into it, leaving `source` empty. The two must
// be different strings.
void TakeText(const TextFields& target, const TextFields& source) noexcept;

// A new buffer with room for `capacity` bytes and the NUL, to be freed with ReleaseText or
// handed to a target.
char* NewTextBuffer(std::size_t capacity);

// <0, 0 or >0 as the bytes of `a` (as unsigned char) sort before, equal or after those of `b`;
// a prefix sorts first.
int CompareText(const char* a, std::size_t aCount, const char* b, std::size_t bCount) noexcept;

// `count` clipped to what an int holds.
inline int ClipToInt(std::size_t count) noexcept {
  return count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

}  // namespace zorsys
