// Sends the process's standard output to a temporary file for as long as it lives.
//
// Written() reads what has reached the file so far without flushing stdio, so text that the
// code under test printed but left in stdout's buffer is not there yet; Finish() flushes and
// gives everything, then puts standard output back. The redirected stdout is a file, so stdio
// buffers it fully: only an explicit flush moves text to the file before Finish().
#pragma once

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    _File = std::tmpfile();
    _Saved = dup(STDOUT_FILENO);
    if (_File == nullptr || _Saved < 0 || dup2(fileno(_File), STDOUT_FILENO) < 0) {
      throw std::runtime_error("cannot redirect standard output");
    }
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture() { Finish(); }

  std::string Written() const {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      const ssize_t got = pread(fileno(_File), buffer, sizeof buffer, offset);
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
      offset += got;
    }
    return text;
  }

  std::string Finish() {
    if (_Saved < 0) return _All;
    std::fflush(stdout);
    _All = Written();
    dup2(_Saved, STDOUT_FILENO);
    close(_Saved);
    _Saved = -1;
    std::fclose(_File);
    _File = nullptr;
    return _All;
  }

 private:
  std::FILE* _File = nullptr;
  int _Saved = -1;
  std::string _All;
};
