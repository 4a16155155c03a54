/*
 * Saves the earlier value at each set() and restores in reverse order on destruction, so a
 * variable set twice gets back the value it had before the first.
 */
#pragma once
// Sets (or, with nullptr, unsets) environment variables for a test and puts them back after.

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

class ScopedEnv {
public:
    ScopedEnv& set(const char* name, const char* value) {
        const char* old = ::getenv(name);
        // Copied, because setenv may invalidate getenv's pointer; nullopt keeps unset apart from
        // empty.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
        return *this;
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
