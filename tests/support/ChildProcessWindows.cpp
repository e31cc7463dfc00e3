// Programs in processes of their own on Windows: CreateProcessW with a command line quoted so
// that CommandLineToArgvW gives back every argument exactly, a UTF-16 environment block, and
// pipes read without blocking.
#include <windows.h>

#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ZORWideText.h"

namespace zor_test {

struct ChildProcess::Handles {
  HANDLE process = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  DWORD id = 0;
};

namespace {

// The quoting that CommandLineToArgvW undoes: backslashes are literal except before a quote.
std::wstring Quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Each pending backslash is doubled and one more escapes the quote: one backslash before a
      // quote becomes three, then the quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows, so trailing backslashes are doubled, or the last would escape it:
  // "C:\my dir\" ends in two backslashes before the quote.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// Builds the block CreateProcessW expects: this process's variables with `changes` applied, each
// entry as name=value with a null after it, and one more null to end the block.
std::wstring EnvironmentBlock(const ChildProcess::EnvChanges& changes) {
  std::map<std::wstring, std::wstring> vars;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';
       entry += wcslen(entry) + 1) {
    const std::wstring text(entry);
    // Names of the drive variables ("=C:") begin with '='.
    const std::size_t equals = text.find(L'=', 1);
    if (equals != std::wstring::npos) vars[text.substr(0, equals)] = text.substr(equals + 1);
  }
  if (block != nullptr) FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) {
    const std::wstring wideName = zor::text::WideFromUtf8(name);
    if (value) {
      vars[wideName] = zor::text::WideFromUtf8(*value);
    } else {
      vars.erase(wideName);
    }
  }
  std::wstring out;
  for (const auto& [name, value] : vars) out += name + L"=" + value + L'\0';
  out += L'\0';
  return out;
}

void Close(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                           Output output)
    : _ReadOut(output == Output::Read), _Handles(std::make_unique<Handles>()) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outWrite = nullptr;
  HANDLE errWrite = nullptr;
  if (!CreatePipe(&_Handles->out, &outWrite, &inherit, 1 << 16) ||
      !CreatePipe(&_Handles->err, &errWrite, &inherit, 1 << 16)) {
    Close(_Handles->out);
    Close(outWrite);
    throw std::runtime_error("pipe");
  }
  // Our ends stay in this process.
  SetHandleInformation(_Handles->out, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(_Handles->err, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);

  std::wstring commandLine;
  for (const std::string& arg : argv) {
    if (!commandLine.empty()) commandLine += L' ';
    commandLine += Quoted(zor::text::WideFromUtf8(arg));
  }
  std::wstring environment = EnvironmentBlock(env);
  const std::wstring program = zor::text::WideFromUtf8(argv.at(0));
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul;
  startup.StartupInfo.hStdOutput = outWrite;
  startup.StartupInfo.hStdError = errWrite;
  // The program inherits its three standard handles and nothing else of the test: a listening
  // socket of a server the test runs in-process would otherwise stay open in the child after
  // the test stopped that server, and keep its port from being bound again.
  std::vector<HANDLE> inherited{outWrite, errWrite};
  if (nul != INVALID_HANDLE_VALUE) inherited.push_back(nul);
  SIZE_T attributeBytes = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeBytes);
  std::vector<char> attributes(attributeBytes);
  startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
  if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &attributeBytes)) {
    startup.lpAttributeList = nullptr;
  } else if (UpdateProcThreadAttribute(startup.lpAttributeList, 0,
                                       PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                       inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION info{};
  const BOOL created = CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                                      flags, &environment[0], nullptr, &startup.StartupInfo, &info);
  const DWORD error = GetLastError();
  if (startup.lpAttributeList != nullptr) DeleteProcThreadAttributeList(startup.lpAttributeList);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!created) {
    Close(_Handles->out);
    Close(_Handles->err);
    throw std::runtime_error("cannot start " + argv[0] + ": error " + std::to_string(error));
  }
  CloseHandle(info.hThread);
  _Handles->process = info.hProcess;
  _Handles->id = info.dwProcessId;
}

ChildProcess::~ChildProcess() {
  if (_Handles->process != nullptr) {
    TerminateProcess(_Handles->process, 1);
    // TerminateProcess only starts the ending, so the exit is waited for, at most five seconds.
    WaitForSingleObject(_Handles->process, 5000);
  }
  Close(_Handles->process);
  Close(_Handles->out);
  Close(_Handles->err);
}

// Anonymous pipes cannot be waited on with a timeout: look at what is ready, read it, and
// otherwise sleep a little until the deadline.
bool ChildProcess::ReadSome(std::chrono::steady_clock::time_point deadline) {
  // Each round looks at both pipes and returns as soon as one gave data or ended; a round that
  // found nothing sleeps 5 ms and looks again.
  for (;;) {
    bool any = false;
    for (HANDLE* pipe : {&_Handles->out, &_Handles->err}) {
      if (*pipe == nullptr || (pipe == &_Handles->out && !_ReadOut)) continue;
      DWORD available = 0;
      if (!PeekNamedPipe(*pipe, nullptr, 0, nullptr, &available, nullptr)) {
        Close(*pipe);  // the writer has gone
        any = true;
        continue;
      }
      if (available == 0) continue;
      char buffer[4096];
      DWORD got = 0;
      // Asks for no more than is there, so the read does not block. Of 10000 bytes ready, 4096 are
      // taken now and the rest by later calls.
      const DWORD want = available < sizeof buffer ? available : DWORD{sizeof buffer};
      if (ReadFile(*pipe, buffer, want, &got, nullptr) && got > 0) {
        (pipe == &_Handles->out ? _Out : _Err).append(buffer, got);
      }
      any = true;
    }
    if (any || !Reading()) return Reading();
    // True, since the pipes are still open; the callers compare the clock with their deadline
    // themselves.
    if (std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// An unread standard output does not count, or a wait for the end of the output would hang on a
// pipe nobody empties.
bool ChildProcess::Reading() const {
  return (_ReadOut && _Handles->out != nullptr) || _Handles->err != nullptr;
}

void ChildProcess::Signal(int signal) {
  if (_Handles->process == nullptr) return;
  if (signal == SIGINT || signal == SIGTERM) {
    // The program was started in a process group of its own, whose id is its own.
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, _Handles->id);
  } else {
    TerminateProcess(_Handles->process, 1);
  }
}

// Drains the pipes before waiting for the process, which could otherwise block on a full pipe and
// never exit. A program whose output has not ended by the deadline gives std::nullopt and is left
// to the destructor.
std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && ReadSome(deadline)) {
  }
  if (_Handles->process == nullptr || Reading()) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The pipes can end before the process does, so the remaining time goes to its exit. A negative
  // rest becomes 0, which only checks the state; cast to DWORD it would be a very long wait.
  const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
  if (WaitForSingleObject(_Handles->process, wait) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(_Handles->process, &code);
  // Leaves the handle null, so the destructor has nothing to terminate and a second call returns
  // std::nullopt.
  Close(_Handles->process);
  // Codes above the int range come out negative: 0xC0000005 becomes -1073741819.
  return static_cast<int>(code);
}

}  // namespace zor_test
