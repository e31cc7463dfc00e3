// Random bytes that no one else can predict, from the system's own generator: getrandom (or
// /dev/urandom) on POSIX, BCryptGenRandom on Windows. One source file per system
// (SecureRandomPosix.cpp, SecureRandomWindows.cpp) behind this header.
#pragma once

#include <cstddef>
#include <string>

namespace zor::devserver {

// Fills `bytes` with `count` random bytes. The server hands out names and credentials made from
// them; without a working generator it would hand out guessable ones, so a generator that fails
// ends the process (it does not, short of a broken system).
void FillSecureRandom(unsigned char* bytes, std::size_t count);

// `count` random bytes written as 2 * count lower-case hexadecimal digits.
std::string SecureRandomHex(std::size_t count);

// Whether `a` and `b` are equal, in a time that depends on their lengths only, not on where
// they first differ: for comparing a secret a client presents with the one it should know.
bool EqualInConstantTime(const std::string& a, const std::string& b);

}  // namespace zor::devserver
