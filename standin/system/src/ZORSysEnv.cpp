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
#include <optional>
#include <string>

#include "ZORSettings.h"
#include "ZORSysInternal.h"
#include "ZORSysOs.h"

const char* ZORGetEnv(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  return zorsys::os::EnvironmentText(name);
}

HRESULT ZORGetEnvValue(const char* name, char** value) {
  if (value == nullptr) return E_INVALIDARG;
  *value = nullptr;
  if (name == nullptr || *name == '\0') return E_INVALIDARG;
  std::optional<std::string> text;
  try {
    text = zor::settings::EnvironmentValue(name);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  if (!text) return E_FAIL;
  // malloc, so that the caller's free releases it.
  char* copy = static_cast<char*>(std::malloc(text->size() + 1));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, text->c_str(), text->size() + 1);
  *value = copy;
  return S_OK;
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
