/*
 * Reads and edits settings files by working on their whole text. Document splits the text into
 * classified lines that are views into it, and both the readers and the writer find sections and
 * keys through it, so they agree on which entry counts. The file functions wrap the text
 * functions: they add fault injection, file access and the last error. A write reads the old text,
 * builds the new one in a separate string and hands that over whole.
 */
#include "platform/Profile.h"

#include <algorithm>
#include <optional>

#include "platform/Faults.h"
#include "platform/Files.h"
#include "platform/LastError.h"

namespace plat {

namespace {

// The result is a view into the argument, empty when there is nothing but blanks.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// One line of a settings file as read; `raw` keeps the line end so a rewrite can copy it.
struct Line {
    enum class Kind { Other, Section, Key };
    // The views here point into the text given to Document, so that text must outlive each Line
    // and Document made from it.
    std::string_view raw;
    Kind kind = Kind::Other;
    std::string_view name;
    std::string_view value;
    bool blank = true;

    // Empty for a last line that has no LF, even when it ends in a lone CR.
    std::string_view lineEnd() const {
        if (raw.empty() || raw.back() != '\n') return {};
        return raw.size() >= 2 && raw[raw.size() - 2] == '\r' ? "\r\n" : "\n";
    }
};

Line classify(std::string_view raw) {
    Line line;
    line.raw = raw;
    std::string_view text = raw;
    // The LF goes first because the CR stands before it. A lone CR at the end of the text is
    // dropped too, so it does not end up in a value.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    text = trim(text);
    line.blank = text.empty();
    if (line.blank || text.front() == ';') return line;
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        // Text after the bracket is ignored: "[ A ] x" is section A. Without a closing bracket the
        // line stays Other and does not end the section it stands in.
        if (close != std::string_view::npos) {
            line.kind = Line::Kind::Section;
            line.name = trim(text.substr(1, close - 1));
        }
        return line;
    }
    // The first '=' splits the line, so "a=b=c" is key a with value "b=c". A line such as "=x" has
    // no name and stays Other.
    const std::size_t eq = text.find('=');
    if (eq != std::string_view::npos && !trim(text.substr(0, eq)).empty()) {
        line.kind = Line::Kind::Key;
        line.name = trim(text.substr(0, eq));
        line.value = trim(text.substr(eq + 1));
    }
    return line;
}

// A settings file split into lines, with the place of one section found.
class Document {
public:
    explicit Document(std::string_view text) {
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            // The LF is counted into the line, so size is at least 1 and the loop always moves on.
            // Joining the raw parts gives the text back byte for byte.
            const std::size_t size = end == std::string_view::npos ? text.size() : end + 1;
            lines_.push_back(classify(text.substr(0, size)));
            text.remove_prefix(size);
        }
    }

    const std::vector<Line>& lines() const { return lines_; }

    // The lines [first, last) of the first section named `name` (first is its header), if any.
    std::optional<std::pair<std::size_t, std::size_t>> section(std::string_view name) const {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            // The search returns at the first match, so a later section of the same name is never
            // read or changed.
            if (lines_[i].kind != Line::Kind::Section || !sameName(lines_[i].name, name)) continue;
            std::size_t last = i + 1;
            while (last < lines_.size() && lines_[last].kind != Line::Kind::Section) ++last;
            return std::pair{i, last};
        }
        return std::nullopt;
    }

    // The first line in [first, last) that holds `key`.
    std::optional<std::size_t> key(std::pair<std::size_t, std::size_t> range, std::string_view key) const {
        // Starts one past the header, which is the first line of the range.
        for (std::size_t i = range.first + 1; i < range.second; ++i) {
            if (lines_[i].kind == Line::Kind::Key && sameName(lines_[i].name, key)) return i;
        }
        return std::nullopt;
    }

    // New lines end as the file's first line does.
    std::string_view lineEnd() const {
        // An empty file, or a first line without an LF, gives "\n".
        return !lines_.empty() && lines_.front().lineEnd() == "\r\n" ? "\r\n" : "\n";
    }

private:
    std::vector<Line> lines_;
};

std::string_view unquote(std::string_view value) {
    // The size check keeps a lone quote character from serving as both its own start and end. Only
    // one pair is taken off.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// What a reader finds in the file: as in the text, with the last error set when it is nothing.
std::optional<std::string> lookUp(std::string_view section, const char* key, const std::string& path) {
    const std::optional<std::string> text = readFile(path);
    if (!text) return std::nullopt;
    std::optional<std::string> found = lookUpProfileText(*text, section, key);
    if (!found) setLastError(err::kFileNotFound);
    return found;
}

// Ends the text's last line before more lines follow; a last line ending in a lone CR only
// needs the LF, or the CR would become part of its value.
void endLastLine(std::string& text, std::string_view eol) {
    if (text.empty() || text.back() == '\n') return;
    // For example, "b=2\r" becomes "b=2\r\n" whichever line end the file uses.
    text += text.back() == '\r' ? std::string_view("\n") : eol;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Names and values that a reader would find again exactly as written.
bool readsBack(std::string_view section, std::string_view key, const char* value) {
    // Expects trimmed names, since the tests on the first character would miss a ';' or '[' behind
    // blanks. A null value means deletion and has nothing to check.
    if (section.empty() || hasLineBreak(section) || section.find(']') != std::string_view::npos) return false;
    if (key.empty() || hasLineBreak(key) || key.find('=') != std::string_view::npos || key.front() == ';' ||
        key.front() == '[') {
        return false;
    }
    return value == nullptr || !hasLineBreak(value);
}

}  // namespace

std::string getProfileString(std::string_view section, const char* key, std::string_view defaultValue,
                             const std::string& path) {
    std::optional<std::string> found;
    if (!failsByInjection("GetPrivateProfileString")) found = lookUp(section, key, path);
    // Tests whether something was found, not whether it has text, so a key with an empty value
    // returns "" and not the default.
    if (found) return *std::move(found);
    // The system drops the default's trailing blanks.
    while (!defaultValue.empty() && defaultValue.back() == ' ') defaultValue.remove_suffix(1);
    return std::string(defaultValue);
}

std::int32_t getProfileInt(std::string_view section, std::string_view key, std::int32_t defaultValue,
                           const std::string& path) {
    if (failsByInjection("GetPrivateProfileInt")) return defaultValue;
    // The lookup takes a C string, and a view need not end in a NUL, hence the copy. Its pointer
    // is never null, so the key list form cannot be chosen here.
    const std::string name(key);
    const std::optional<std::string> text = lookUp(section, name.c_str(), path);
    return text ? profileIntFrom(*text, defaultValue) : defaultValue;
}

std::int32_t profileIntFrom(std::string_view value, std::int32_t defaultValue) {
    // Tested before trimming: a quoted blank value arrives here as " ", is not empty and so reads
    // as 0.
    if (value.empty()) return defaultValue;
    std::string_view digits = trim(value);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    // Unsigned, because overflow then wraps by definition: "4294967295" ends as -1. The sign is
    // applied by subtracting from zero, also unsigned.
    std::uint32_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') break;
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return static_cast<std::int32_t>(negative ? 0u - number : number);
}

bool writeProfileString(std::string_view section, std::string_view key, const char* value,
                        const std::string& path) {
    if (failsByInjection("WritePrivateProfileString")) return false;
    // Refused before the file is touched, as profileTextWith builds its lines without checking the
    // entry.
    if (!isWritableProfileEntry(section, key, value)) {
        setLastError(err::kInvalidParameter);
        return false;
    }

    std::string text;
    if (std::optional<std::string> old = readFile(path)) {
        text = *std::move(old);
    } else if (getLastError() != err::kFileNotFound) {
        return false;
    }
    // A missing file reads as an empty text; deleting from it changes nothing and makes no file.
    const std::optional<std::string> changed = profileTextWith(text, section, key, value);
    // No new text means a delete that found nothing, which counts as success without writing.
    return !changed || writeFile(path, *changed);
}

std::optional<std::string> lookUpProfileText(std::string_view text, std::string_view section, const char* key) {
    const Document doc(text);
    const auto range = doc.section(trim(section));
    if (!range) return std::nullopt;
    if (key == nullptr) {
        std::vector<std::string_view> names;
        for (std::size_t i = range->first + 1; i < range->second; ++i) {
            const Line& line = doc.lines()[i];
            if (line.kind != Line::Kind::Key) continue;
            // A repeated key is listed once, in its first spelling, as only its first line can be
            // read.
            if (std::ranges::none_of(names, [&](std::string_view n) { return sameName(n, line.name); })) {
                names.push_back(line.name);
            }
        }
        std::string list;
        for (std::string_view name : names) (list += name) += '\0';
        // The second NUL is added only after at least one name, so a section without keys gives an
        // empty string.
        if (!list.empty()) list += '\0';
        return list;
    }
    const std::optional<std::size_t> at = doc.key(*range, trim(key));
    if (!at) return std::nullopt;
    return std::string(unquote(doc.lines()[*at].value));
}

bool isWritableProfileEntry(std::string_view section, std::string_view key, const char* value) {
    return readsBack(trim(section), trim(key), value);
}

std::optional<std::string> profileTextWith(std::string_view text, std::string_view section, std::string_view key,
                                           const char* value) {
    section = trim(section);
    key = trim(key);
    const Document doc(text);
    const std::string_view eol = doc.lineEnd();
    const auto range = doc.section(section);
    std::string out;
    out.reserve(text.size() + section.size() + key.size() + 16);

    if (!range) {
        if (value == nullptr) return std::nullopt;
        out = text;
        endLastLine(out, eol);
        ((((out += '[') += section) += ']') += eol);
        (((out += key) += '=') += value) += eol;
        return out;
    }

    const std::optional<std::size_t> existing = doc.key(*range, key);
    // Leaving here keeps the file from being rewritten for a delete that changes nothing.
    if (value == nullptr && !existing) return std::nullopt;

    // Where a new key goes: after the section's last line that is not blank.
    std::size_t insertAfter = range->first;
    // Starting from the header puts the first key of an empty section right below it. With "[A]",
    // "x=1", a blank line and "[B]", the new key follows "x=1". Comments count as not blank.
    for (std::size_t i = range->first + 1; i < range->second; ++i) {
        if (!doc.lines()[i].blank) insertAfter = i;
    }

    for (std::size_t i = 0; i < doc.lines().size(); ++i) {
        const Line& line = doc.lines()[i];
        const bool inSection = i > range->first && i < range->second;
        const bool isKey = inSection && line.kind == Line::Kind::Key && sameName(line.name, key);
        // Were a later copy left behind, it would become the first match and the key would still
        // be found.
        if (isKey && value == nullptr) continue;  // deleted, every copy of it
        // Dereferencing is valid: a matching line in this range means the search above found one.
        // Later copies fall through and are kept as they are. The line's own ending is reused, so
        // a last line without one stays that way.
        if (isKey && i == *existing) {
            (((out += line.name) += '=') += value) += line.lineEnd();
            continue;
        }
        out += line.raw;
        if (!existing && i == insertAfter) {
            // Matters when the insertion point is the file's last line and has no line end: the
            // new key would otherwise join it.
            endLastLine(out, eol);
            (((out += key) += '=') += value) += eol;
        }
    }
    return out;
}

std::vector<std::string> splitProfileList(std::string_view list) {
    std::vector<std::string> names;
    // An empty entry marks the end of the list, so "A\0B\0\0" gives A and B. A last name without
    // its NUL is still taken.
    while (!list.empty() && list.front() != '\0') {
        const std::size_t end = list.find('\0');
        names.emplace_back(list.substr(0, end));
        list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    }
    return names;
}

}  // namespace plat
