// Clears the proxy variables of the environment for one scope and puts the previous values back
// afterwards, so that the machine's own proxy settings cannot steer a test's requests. (On Windows
// the names are case-insensitive, so "http_proxy" and "HTTP_PROXY" are one variable, and setting
// an empty value removes it.)
#pragma once

#include <cstdlib>
#include <map>
#include <string>

namespace lxu::testing {

class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      Unset(name);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) {
      Unset(name);
      if (auto it = saved_.find(name); it != saved_.end()) Put(name, it->second.c_str());
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

  // Sets variables for the rest of the scope (no other thread may read the environment meanwhile).
  void Set(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) Put(name.c_str(), value.c_str());
  }

 private:
#ifdef _WIN32
  static void Put(const char* name, const char* value) { ::_putenv_s(name, value); }
  static void Unset(const char* name) { ::_putenv_s(name, ""); }
#else
  static void Put(const char* name, const char* value) { ::setenv(name, value, 1); }
  static void Unset(const char* name) { ::unsetenv(name); }
#endif

  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "no_proxy",   "NO_PROXY",   "all_proxy",   "ALL_PROXY"};
  std::map<std::string, std::string> saved_;
};

}  // namespace lxu::testing
