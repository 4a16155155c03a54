/*
 * Turns the text of a machine description into sections and entries, and its values into booleans
 * and numbers. IniDocument::parse walks the text once, line by line: a header opens a section, and
 * the entries after it go to the last section opened. It stops at the first fault and reports its
 * line, so a caller gets a whole document or none. Lookups scan the ordered lists and return
 * pointers into the document, which hold only while it lives unchanged.
 */
#include "sim/Ini.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

namespace sim {

namespace {

// Returns a view into s, so nothing is copied. '\r' counts as blank, which lets a text with CR LF
// line ends parse like one with LF alone.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Folds ASCII letters only, whatever the locale; other bytes come back as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Keys compared without regard to case, as views into the text being read.
struct FoldedHash {
    std::size_t operator()(std::string_view s) const {
        std::size_t h = 14695981039346656037ull;
        // FNV-1a over the folded characters: keys that FoldedEqual calls equal, such as "Restart"
        // and "RESTART", must hash alike or the set would miss a duplicate. The cast keeps bytes
        // above 0x7F from being sign-extended.
        for (char c : s) h = (h ^ static_cast<unsigned char>(lower(c))) * 1099511628211ull;
        return h;
    }
};
struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const {
        return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
    }
};

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

const IniEntry* IniSection::find(std::string_view key) const {
    auto it = std::ranges::find_if(entries, [&](const IniEntry& e) { return equalsIgnoringCase(e.key, key); });
    return it == entries.end() ? nullptr : &*it;
}

const IniSection* IniDocument::find(std::string_view name) const {
    auto it = std::ranges::find_if(sections_, [&](const IniSection& s) { return equalsIgnoringCase(s.name, name); });
    return it == sections_.end() ? nullptr : &*it;
}

std::optional<IniDocument> IniDocument::parse(std::string_view text, IniError& error) {
    IniDocument doc;
    // The keys of the section being read: a key given twice is found without comparing it with
    // every key before it (a device's memory contents make a long section).
    std::unordered_set<std::string_view, FoldedHash, FoldedEqual> keys;
    int lineNo = 0;
    auto fail = [&](std::string message) {
        error = IniError{lineNo, std::move(message)};
        return std::nullopt;
    };
    while (!text.empty()) {
        ++lineNo;
        const std::size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        // Without a final '\n' the rest of the text is the last line; emptying the text here ends
        // the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') return fail("a section header must end with ']'");
            // The line starts with '[' and ends with ']', so it has at least two characters and
            // size() - 2 cannot wrap; a lone "[" has failed above.
            const std::string_view name = trim(line.substr(1, line.size() - 2));
            if (name.empty()) return fail("empty section name");
            if (doc.find(name)) return fail("section [" + std::string(name) + "] is given twice");
            doc.sections_.push_back(IniSection{std::string(name), lineNo, {}});
            keys.clear();
            continue;
        }
        // Only the first '=' splits: "a = b=c" gives the key "a" and the value "b=c". A value may
        // be empty, a key may not.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return fail("expected [section] or key = value");
        if (doc.sections_.empty()) return fail("key = value before the first [section]");
        const std::string_view key = trim(line.substr(0, eq));
        if (key.empty()) return fail("empty key");
        IniSection& section = doc.sections_.back();
        if (!keys.insert(key).second) {
            return fail("key '" + std::string(key) + "' is given twice in [" + section.name + "]");
        }
        section.entries.push_back(IniEntry{std::string(key), std::string(trim(line.substr(eq + 1))), lineNo});
    }
    return doc;
}

std::optional<bool> parseIniBool(std::string_view value) {
    for (std::string_view yes : {"yes", "true", "on", "1"}) {
        if (equalsIgnoringCase(value, yes)) return true;
    }
    for (std::string_view no : {"no", "false", "off", "0"}) {
        if (equalsIgnoringCase(value, no)) return false;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parseIniNumber(std::string_view value) {
    int base = 10;
    if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        value.remove_prefix(2);
        base = 16;
    }
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n, base);
    // All of the value must be digits: "12k" stops at the 'k' and fails, as do a sign, a bare "0x"
    // and a number beyond 64 bits.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
    return n;
}

}  // namespace sim
