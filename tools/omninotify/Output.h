// How omninotify writes its lines.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace omninotify {

// Writes `text` to `stream`, giving up when the stream has not taken it within `wait` (a pipe
// that nobody reads): false then, and when the write failed. For the lines that must not hold
// up a command that is stopping.
bool WriteWithin(std::FILE* stream, const std::string& text, std::chrono::milliseconds wait);

}  // namespace omninotify
