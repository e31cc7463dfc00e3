// Environment lookups.
//
// getenv is not synchronised with setenv/putenv: a thread that changes the environment while
// another reads it is a data race in the C library itself, and the text ZORGetEnv hands out is
// invalidated when its variable changes. Hosts set their environment before they start threads
// and leave it alone afterwards; nothing here can make up for one that does not.
#include "system/ZORSysEnv.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "ZORSysInternal.h"

#if defined(_WIN32)
#include <cerrno>
#endif

const char* ZORGetEnv(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
#if defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4996)  // the CRT's own pointer is exactly what this function hands out
#endif
  return std::getenv(name);
#if defined(_MSC_VER)
#pragma warning(pop)
#endif
}

HRESULT ZORGetEnvValue(const char* name, char** value) {
  if (value == nullptr) return E_INVALIDARG;
  *value = nullptr;
  if (name == nullptr || *name == '\0') return E_INVALIDARG;
#if defined(_WIN32)
  char* copy = nullptr;
  size_t length = 0;
  const errno_t error = _dupenv_s(&copy, &length, name);
  if (error == ENOMEM) return E_OUTOFMEMORY;
  if (error != 0 || copy == nullptr) return E_FAIL;
  // _dupenv_s allocates with malloc, so the caller's free releases it.
  *value = copy;
  return S_OK;
#else
  const char* text = std::getenv(name);
  if (text == nullptr) return E_FAIL;
  const std::size_t length = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, text, length + 1);
  *value = copy;
  return S_OK;
#endif
}

namespace zorsys {

bool ReadEnv(const char* name, std::string& value) noexcept {
  value.clear();
  char* copy = nullptr;
  if (ZORGetEnvValue(name, &copy) != S_OK) return false;
  bool ok = true;
  try {
    value.assign(copy);
  } catch (...) {
    value.clear();
    ok = false;
  }
  std::free(copy);
  return ok;
}

}  // namespace zorsys
