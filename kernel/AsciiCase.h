#pragma once
// Names of the kernel's objects (devices, links, registry keys, services) match without regard
// to ASCII case: their lower-case form is the key they are found by.

#include <cctype>
#include <string>
#include <string_view>

namespace kern {

inline std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

}  // namespace kern
