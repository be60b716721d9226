// Environment variables set for one test, and put back afterwards.
#ifndef VELNOR_TESTS_SCOPED_ENV_H_
#define VELNOR_TESTS_SCOPED_ENV_H_

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

// Each variable's value from before its first change here is put back by the destructor; one that
// did not exist is removed again.
class ScopedEnv {
 public:
  void Set(const char* name, const std::string& value) {
    Save(name);
    setenv(name, value.c_str(), 1);
  }
  void Unset(const char* name) {
    Save(name);
    unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void Save(const char* name) {
    // Later changes of a name keep the first saved value, so Set twice still restores the
    // original.
    if (saved_.count(name)) return;
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testing_support

#endif  // VELNOR_TESTS_SCOPED_ENV_H_
