#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <ZORMutex.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>

#include "Platform.h"
#include "ZORWideText.h"

namespace omninotify {

void PrepareProcess() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(zor::text::Utf8FromWide(wide[i]));
  LocalFree(wide);
  return args;
}

std::tm UtcTime(std::time_t seconds) {
  std::tm utc{};
  gmtime_s(&utc, &seconds);
  return utc;
}

bool IsTerminal(std::FILE* stream) {
  return _isatty(_fileno(stream)) != 0;
}

// The platform's settings read the environment as Windows keeps it, not the C runtime's copy.
void SetEnvironment(const char* name, const std::string& value) {
  SetEnvironmentVariableW(zor::text::WideFromUtf8(name).c_str(),
                          zor::text::WideFromUtf8(value).c_str());
}

void* NotificationLibraryFunction(const char* name) {
  const HMODULE library = GetModuleHandleW(L"QEMOmniNotifApi.dll");
  if (library == nullptr) return nullptr;
  const FARPROC function = GetProcAddress(library, name);
  void* address = nullptr;
  static_assert(sizeof address == sizeof function, "a function's address fits a pointer");
  std::memcpy(&address, &function, sizeof address);
  return address;
}

bool ReadStandardInput(std::string& out) {
  char buffer[65536];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
    out.append(buffer, got);
    if (got < sizeof buffer) return std::ferror(stdin) == 0;
  }
}

// A pipe's writes cannot be given a deadline here: the write runs on a thread of its own, and
// one that is still blocked at the deadline is left to end with the process.
bool WriteWithin(std::FILE* stream, const std::string& text, std::chrono::milliseconds wait) {
  struct Shared {
    zor::Mutex mu;
    std::condition_variable done;
    bool finished ZOR_GUARDED_BY(mu) = false;
    bool ok ZOR_GUARDED_BY(mu) = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, stream, text] {
    const bool ok =
        std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
    zor::Lock hold(shared->mu);
    shared->ok = ok;
    shared->finished = true;
    shared->done.notify_all();
  }).detach();
  zor::Lock hold(shared->mu);
  if (!hold.WaitFor(shared->done, wait,
                    [&]() ZOR_NO_THREAD_SAFETY_ANALYSIS { return shared->finished; })) {
    return false;
  }
  return shared->ok;
}

}  // namespace omninotify
