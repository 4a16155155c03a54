#pragma once
// Names of the kernel's objects (devices, links, registry keys, services) match without regard
// to ASCII case: their lower-case form is the key they are found by.

#include <string>
#include <string_view>

namespace kern {

inline std::string asciiLower(std::string_view text) {
    std::string lower(text);
    // Folded here rather than by std::tolower, whose answer follows the locale: every registry
    // look-up lowers its path.
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

}  // namespace kern
