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

#include <cstddef>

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
std::size_t TextLength(const char* text) noexcept;

// Makes the target hold `count` bytes from `source` (which may be null when `count` is 0).
void AssignText(TextFields target, const char* source, std::size_t count);

// Adds `count` bytes from `source` at the end; the buffer grows geometrically.
void AppendText(TextFields target, const char* source, std::size_t count);

// Makes an empty target hold `first` followed by `second`, in a buffer of exactly that size.
void ConcatenateText(TextFields target, const char* first, std::size_t firstCount,
                     const char* second, std::size_t secondCount);

// Frees the target's buffer and leaves it empty.
void ReleaseText(TextFields target) noexcept;

// Frees the target's buffer and moves `source`'s into it, leaving `source` empty. The two must
// be different strings.
void TakeText(TextFields target, TextFields source) noexcept;

// A new buffer with room for `capacity` bytes and the NUL, to be freed with ReleaseText or
// handed to a target.
char* NewTextBuffer(std::size_t capacity);

// <0, 0 or >0 as the bytes of `a` (as unsigned char) sort before, equal or after those of `b`;
// a prefix sorts first.
int CompareText(const char* a, std::size_t aCount, const char* b, std::size_t bCount) noexcept;

// `count` clipped to what an int holds.
int ClipToInt(std::size_t count) noexcept;

}  // namespace zorsys
