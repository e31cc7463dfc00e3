// Environment variables for tests, on every system the suite runs on. A test sets what it needs
// through a ScopedEnvironment, which puts back what was there before when it goes.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zor_test {

// Sets `name` to `value`, or removes it when `value` is null. Takes effect for the platform
// libraries' own lookups at once.
void SetEnvironment(const char* name, const char* value);
// nullopt when unset.
std::optional<std::string> GetEnvironment(const char* name);
// The account this process runs as, as the system names it; empty when it cannot be told.
std::string AccountName();

class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  // Each pair sets a variable, or with a null value removes it.
  ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) Set(name, value);
  }
  ScopedEnvironment(const char* name, const char* value) { Set(name, value); }
  ~ScopedEnvironment() {
    for (auto it = _Saved.rbegin(); it != _Saved.rend(); ++it) {
      SetEnvironment(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void Set(const char* name, const char* value) {
    _Saved.emplace_back(name, GetEnvironment(name));
    SetEnvironment(name, value);
  }
  void Set(const char* name, const std::string& value) { Set(name, value.c_str()); }
  void Unset(const char* name) { Set(name, nullptr); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> _Saved;
};

}  // namespace zor_test
