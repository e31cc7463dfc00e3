// What omninotify does differently on each system, one source file per system
// (PlatformPosix.cpp, PlatformWindows.cpp) behind this header.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace omninotify {

// Once, first thing in main, before any thread: POSIX ignores SIGPIPE, so that a closed pipe
// ends `listen` through a failed write; Windows writes standard output and error as bytes (no
// "\r\n" for "\n", the same lines as elsewhere) and sets the console to UTF-8.
void PrepareProcess();

// The command line's arguments after the program's name, in UTF-8 (Windows: from the wide
// command line, since main's argv is in the ANSI code page and loses what it cannot hold).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// `seconds` as a calendar time in UTC.
std::tm UtcTime(std::time_t seconds);

// Whether `stream` is a terminal (a console on Windows), where a person may be waiting.
bool IsTerminal(std::FILE* stream);

// Sets an environment variable of this process, where the platform's settings read it. Only
// before any thread of the command starts.
void SetEnvironment(const char* name, const std::string& value);

// The function `name` of the notification library loaded into this process, or null when it
// has none of that name.
void* NotificationLibraryFunction(const char* name);

// Standard input as it is, to its end (binary on Windows); false when it could not be read.
bool ReadStandardInput(std::string& out);

// Writes `text` to `stream`, giving up when the stream has not taken it within `wait` (a pipe
// that nobody reads): false then, and when the write failed.
bool WriteWithin(std::FILE* stream, const std::string& text, std::chrono::milliseconds wait);

}  // namespace omninotify
