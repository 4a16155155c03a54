/*
 * Keeps the registry in memory as a sorted map of keys, loaded from the machine's state folder on
 * first use and written back as one text blob on each real change. Public functions take the
 * store's mutex and then go through keys(), which loads on demand. Readers look entries up by
 * lower-case path and name and return copies. Writers pass a change to update(), which works on a
 * copy, saves it and only then swaps it in, so a failed save leaves memory and blob in agreement.
 * encode() and decode() must stay exact inverses, or saved data stops loading.
 */
#include "kernel/Registry.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>

#include "kernel/AsciiCase.h"
#include "kernel/Reset.h"
#include "sim/Machine.h"

namespace kern {

namespace {

constexpr char kBlobName[] = "registry";

struct Value {
    // The spelling given at creation; lookups use the lower-case map key instead.
    std::string name;
    RegistryValue data;
};

struct Key {
    std::string path;
    std::map<std::string, Value> values;  // by lower-case name
};

using Keys = std::map<std::string, Key>;  // by lower-case path

struct Store {
    std::recursive_mutex mutex;
    bool loaded = false;
    Keys keys;
};

Store& store() {
    // Kernel state lives as long as the machine, to the end of the process: never destroyed,
    // so no exit-time destructor runs while devices still point into it.
    static Store& instance = *new Store;
    return instance;
}

// Makes "\A\B\" and "\A\B" name the same key. A lone "\" becomes the empty string.
std::string trimmedPath(std::string_view path) {
    while (path.ends_with('\\')) path.remove_suffix(1);
    return std::string(path);
}

// The saved form: one line per key ("key", path) followed by one line per value of it
// (type, name, data), fields separated by tabs, with '%', tab, CR and LF written as %XX.

std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            // Room for '%', two hex digits and the terminating null. A tab becomes "%09" and "50%"
            // becomes "50%25".
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", static_cast<unsigned char>(c));
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be present and hexadecimal, which also keeps std::stoi from throwing.
        // With "%4" at the end of the text, i + 2 equals the size and the whole text is refused.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return std::nullopt;
        }
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", b);
        out += pair;
    }
    return out;
}

// The maps are sorted, so equal contents always give equal text; update() relies on this to detect
// a change that alters nothing.
std::string encode(const Keys& keys) {
    std::string out;
    for (const auto& [lower, key] : keys) {
        out += "key\t" + escape(key.path) + "\n";
        for (const auto& [lowerName, value] : key.values) {
            const std::string name = escape(value.name);
            if (auto* text = std::get_if<std::string>(&value.data)) {
                out += "sz\t" + name + "\t" + escape(*text);
            } else if (auto* number = std::get_if<std::uint32_t>(&value.data)) {
                out += "dword\t" + name + "\t" + std::to_string(*number);
            } else if (auto* list = std::get_if<std::vector<std::string>>(&value.data)) {
                out += "multi_sz\t" + name;
                // An empty list adds no field and a list of one empty string adds one empty field,
                // so the two stay distinct when read back.
                for (const std::string& item : *list) out += "\t" + escape(item);
            } else {
                const auto& bytes = std::get<std::vector<std::uint8_t>>(value.data);
                out += "binary\t" + name + "\t" + hex(bytes);
            }
            out += "\n";
        }
    }
    return out;
}

// Splits at each tab and keeps empty fields, so the result has at least one element. An empty
// string value, "sz", tab, "Name", tab, gives three fields, the last one empty. The views point
// into the caller's text.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    for (std::size_t tab; (tab = line.find('\t')) != std::string_view::npos;) {
        out.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    out.push_back(line);
    return out;
}

// Rebuilds one value from the fields after its type and name. A multi_sz takes any number of
// fields, the other types exactly one; an unknown type or malformed data gives nullopt, which
// makes decode() reject the whole blob.
std::optional<RegistryValue> decodeData(std::string_view type,
                                        std::span<const std::string_view> data) {
    if (type == "multi_sz") {
        std::vector<std::string> list;
        for (std::string_view item : data) {
            auto text = unescape(item);
            if (!text) return std::nullopt;
            list.push_back(*text);
        }
        return list;
    }
    if (data.size() != 1) return std::nullopt;
    const std::string field(data[0]);
    if (type == "sz") {
        auto text = unescape(field);
        return text ? std::optional<RegistryValue>(*text) : std::nullopt;
    }
    if (type == "dword") {
        char* end = nullptr;
        const unsigned long number = std::strtoul(field.c_str(), &end, 10);
        // *end is nonzero when characters follow the number, as in "12x". The range check matters
        // where unsigned long is wider than 32 bits.
        if (field.empty() || *end || number > 0xFFFFFFFFul) return std::nullopt;
        return static_cast<std::uint32_t>(number);
    }
    if (type == "binary") {
        if (field.size() % 2) return std::nullopt;
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < field.size(); i += 2) {
            // Checked before std::stoi, which would throw on other characters or accept a sign.
            // "0AFF" gives the bytes 0x0A and 0xFF.
            if (!std::isxdigit(static_cast<unsigned char>(field[i])) ||
                !std::isxdigit(static_cast<unsigned char>(field[i + 1]))) {
                return std::nullopt;
            }
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(field.substr(i, 2), nullptr, 16)));
        }
        return bytes;
    }
    return std::nullopt;
}

// All or nothing: one bad line discards the whole result. Empty text is a valid, empty registry.
std::optional<Keys> decode(std::string_view text) {
    Keys keys;
    Key* current = nullptr;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // cut short
        const std::vector<std::string_view> parts = fields(text.substr(0, end));
        text.remove_prefix(end + 1);
        if (parts[0] == "key") {
            auto path = parts.size() == 2 ? unescape(parts[1]) : std::nullopt;
            if (!path) return std::nullopt;
            // The pointer stays good while more keys are added, since std::map does not move its
            // elements. Value lines that follow belong to this key.
            current = &keys[asciiLower(*path)];
            current->path = *path;
            continue;
        }
        // A value line needs a key line before it, and at least a type and a name, which also
        // makes subspan(2) valid.
        if (!current || parts.size() < 2) return std::nullopt;
        auto name = unescape(parts[1]);
        auto data = decodeData(parts[0], std::span(parts).subspan(2));
        if (!name || !data) return std::nullopt;
        current->values[asciiLower(*name)] = Value{*name, std::move(*data)};
    }
    return keys;
}

// Ends the process instead of starting with an empty registry, which the next change would save
// over the unreadable blob.
[[noreturn]] void failToLoad(const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "keltra-sim: the registry in %s cannot be read: %s\n",
                 sim::machine().state().path().c_str(), why.c_str());
    std::exit(sim::kMachineFailureExit);
}

// The registry of the machine, read from its state folder on first use.
Keys& keys() {
    Store& s = store();
    // Takes no lock itself; the public functions hold the mutex around it.
    if (!s.loaded) {
        const sim::BlobRead blob = sim::machine().state().load(kBlobName);
        if (blob.status == sim::BlobRead::Status::Failed) failToLoad(blob.error);
        if (blob.status == sim::BlobRead::Status::Found) {
            auto decoded =
                decode({reinterpret_cast<const char*>(blob.bytes.data()), blob.bytes.size()});
            if (!decoded) failToLoad("it is damaged");
            s.keys = std::move(*decoded);
        }
        // A blob that was neither found nor failed means a new machine: the keys stay empty and
        // the state folder is not asked again.
        s.loaded = true;
    }
    return s.keys;
}

// Applies `change` to a copy, stores the copy and only then makes it the registry. A change that
// leaves the registry as it was writes nothing.
template <class Change>
bool update(Change change) {
    // False here means that the change declined, having found nothing to do, or that the save
    // failed. The replacement at the end invalidates pointers from findKey().
    Keys changed = keys();
    if (!change(changed)) return false;
    const std::string text = encode(changed);
    if (text == encode(keys())) return true;
    std::string error;
    if (!sim::machine().state().store(
            kBlobName, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, error)) {
        return false;
    }
    store().keys = std::move(changed);
    return true;
}

// Adds the key and each missing one above it: "\A\B\C" visits "\A", "\A\B" and "\A\B\C". The
// search starts at 1 to skip the leading backslash, and the last round, with at == npos, takes the
// full path. Callers check validPath() first.
void addKey(Keys& all, std::string_view path) {
    const std::string full = trimmedPath(path);
    for (std::size_t at = full.find('\\', 1); ; at = full.find('\\', at + 1)) {
        const std::string prefix = full.substr(0, at);
        Key& key = all[asciiLower(prefix)];
        // Only a new entry has an empty path, so an existing key keeps its spelling.
        if (key.path.empty()) key.path = prefix;
        if (at == std::string::npos) break;
    }
}

// A full path: "\" and names, none of them empty.
bool validPath(std::string_view path) {
    // Trailing backslashes are dropped before the test, so "\A\" passes, while "\", "A\B" and
    // "\A\\B" do not.
    const std::string full = trimmedPath(path);
    return full.size() > 1 && full[0] == '\\' && full.find("\\\\") == std::string::npos;
}

// The pointer is usable only while the caller holds the mutex and until the next update().
const Key* findKey(std::string_view path) {
    const Keys& all = keys();
    auto it = all.find(asciiLower(trimmedPath(path)));
    return it == all.end() ? nullptr : &it->second;
}

}  // namespace

bool registryKeyExists(std::string_view key) {
    std::lock_guard lock(store().mutex);
    return findKey(key) != nullptr;
}

bool createRegistryKey(std::string_view key) {
    std::lock_guard lock(store().mutex);
    if (!validPath(key)) return false;
    if (findKey(key)) return true;
    return update([&](Keys& all) {
        addKey(all, key);
        return true;
    });
}

bool deleteRegistryKey(std::string_view key) {
    std::lock_guard lock(store().mutex);
    const std::string lower = asciiLower(trimmedPath(key));
    return update([&](Keys& all) {
        return std::erase_if(all, [&](const auto& entry) {
                   // The added backslash limits the match to keys below this one: deleting "\A\B"
                   // removes "\A\B\C" but leaves "\A\BC".
                   return entry.first == lower || entry.first.starts_with(lower + "\\");
               }) > 0;
    });
}

std::optional<RegistryValue> registryValue(std::string_view key, std::string_view name) {
    std::lock_guard lock(store().mutex);
    const Key* found = findKey(key);
    if (!found) return std::nullopt;
    auto value = found->values.find(asciiLower(name));
    if (value == found->values.end()) return std::nullopt;
    // Returned as a copy, so it stays valid after the lock is released.
    return value->second.data;
}

bool setRegistryValue(std::string_view key, std::string_view name, const RegistryValue& value) {
    std::lock_guard lock(store().mutex);
    if (!validPath(key)) return false;
    return update([&](Keys& all) {
        addKey(all, key);
        Value& slot = all[asciiLower(trimmedPath(key))].values[asciiLower(name)];
        // The first spelling of the name stays; setting "NAME" after "Name" replaces only the
        // data, whatever type it had.
        if (slot.name.empty()) slot.name = name;
        slot.data = value;
        return true;
    });
}

bool deleteRegistryValue(std::string_view key, std::string_view name) {
    std::lock_guard lock(store().mutex);
    return update([&](Keys& all) {
        auto it = all.find(asciiLower(trimmedPath(key)));
        // A missing key or value answers false, and update() then saves nothing.
        return it != all.end() && it->second.values.erase(asciiLower(name)) > 0;
    });
}

std::vector<std::string> registrySubkeys(std::string_view key) {
    std::lock_guard lock(store().mutex);
    const std::string prefix = asciiLower(trimmedPath(key)) + "\\";
    std::vector<std::string> names;
    for (const auto& [lower, found] : keys()) {
        // Matches keys exactly one level down, those with no further backslash after the prefix.
        // For "\A", the key "\A\B" gives "B" and "\A\B\C" is skipped.
        if (lower.starts_with(prefix) && lower.find('\\', prefix.size()) == std::string::npos) {
            // The prefix length also fits the original spelling, as lower-casing ASCII keeps the
            // length.
            names.push_back(found.path.substr(prefix.size()));
        }
    }
    return names;
}

std::vector<std::string> registryValueNames(std::string_view key) {
    std::lock_guard lock(store().mutex);
    std::vector<std::string> names;
    if (const Key* found = findKey(key)) {
        // A missing key gives an empty list, the same as a key without values.
        for (const auto& [lower, value] : found->values) names.push_back(value.name);
    }
    return names;
}

void resetRegistry() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    // Only memory is cleared; the saved blob stays, and the next use loads from the state folder
    // again.
    s.loaded = false;
    s.keys.clear();
}

}  // namespace kern
