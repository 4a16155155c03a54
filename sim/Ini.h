#pragma once
// The parsed form of a machine description: ordered sections of ordered "key = value" entries.
// Device models find their own sections here and read their values; each entry keeps its line
// number so a model can say exactly where a description is wrong.
//
// Text form: "[name]" starts a section; "key = value" is an entry of the section above it;
// blank lines and lines whose first non-blank character is ';' or '#' are ignored. Names and
// values lose their surrounding blanks. Section names and keys match without regard to ASCII
// case. Anything else is an error: an entry before the first section, a line that is neither,
// an empty name, a section named twice, a key given twice in one section.
//
// The machine's state cannot use platform/ (it sits below it), so this is its own small parser.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct IniEntry {
    std::string key;
    std::string value;
    int line = 0;
};

struct IniSection {
    std::string name;
    int line = 0;
    std::vector<IniEntry> entries;

    const IniEntry* find(std::string_view key) const;
};

struct IniError {
    int line = 0;
    std::string message;
};

class IniDocument {
public:
    // The parsed text, or nothing with `error` telling the first fault.
    static std::optional<IniDocument> parse(std::string_view text, IniError& error);

    const std::vector<IniSection>& sections() const { return sections_; }
    const IniSection* find(std::string_view name) const;

private:
    std::vector<IniSection> sections_;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// "yes"/"no", "true"/"false", "on"/"off", "1"/"0", without regard to case.
std::optional<bool> parseIniBool(std::string_view value);

// A number as the descriptions write them: decimal, or hexadecimal after "0x".
std::optional<std::uint64_t> parseIniNumber(std::string_view value);

}  // namespace sim
