#pragma once
// The flat JSON configuration file of the widget services: "{", pairs of a quoted widget name,
// ":" and a quoted value joined by ",", then "}". Blanks and line ends (CR LF or LF) may stand
// between the parts. Texts are taken between their quotes as they are: there are no escapes, so
// a name or value cannot hold a quote, and ",", ":", "{" and "}" inside one are text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct FlatJsonPair {
    std::string name;
    std::string value;
};

// The pairs in file order, or nothing when the text is not of that form.
std::optional<std::vector<FlatJsonPair>> ReadFlatJson(std::string_view text);
