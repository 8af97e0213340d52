// Test support: sets (or removes) an environment variable for one test and puts the old value
// back afterwards. Each test of ours runs in its own process under CTest, so this never races
// with another test.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tovimar {

class ScopedEnvironment {
  public:
    // A null value removes the variable.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace tovimar
