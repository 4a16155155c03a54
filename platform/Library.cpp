/*
 * Offers a fixed table of system libraries through load, look-up and release calls. A module
 * handle is the address of a table entry, and loads() counts the open loads of each entry.
 * loadLibrary raises that count, freeLibrary lowers it, and getProcAddress and freeLibrary accept
 * a handle only while its count is above zero.
 */
#include "platform/Library.h"

#include <algorithm>
#include <map>

#include "kernel/AsciiCase.h"
#include "platform/Faults.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Net.h"
#include "platform/System.h"

namespace plat {

namespace {

struct Export {
    const char* name;
    FarProc function;
};

struct SystemLibrary {
    const char* fileName;
    std::vector<Export> exports;
};

// The ICMP echo functions under their exported names, the same in both libraries.
const std::vector<Export> kIcmpExports = {
    {"IcmpCreateFile", reinterpret_cast<FarProc>(&net::icmpCreateFile)},
    {"IcmpSendEcho", reinterpret_cast<FarProc>(&net::icmpSendEcho)},
    {"IcmpCloseHandle", reinterpret_cast<FarProc>(&net::icmpCloseHandle)},
};

const std::vector<SystemLibrary>& systemLibraries() {
    // Built once and then left unchanged, because the entries' addresses serve as module handles
    // and as keys of loads().
    static const std::vector<SystemLibrary> libraries = {
        {"Iphlpapi.dll", kIcmpExports},
        {"ICMP.DLL", kIcmpExports},
    };
    return libraries;
}

// Loads by library, a count each.
std::map<const SystemLibrary*, int>& loads() {
    static std::map<const SystemLibrary*, int> counts;
    return counts;
}

const SystemLibrary* loaded(ModuleHandle module) {
    const auto* library = static_cast<const SystemLibrary*>(module);
    // The pointer is only compared with the keys here, so a foreign or null handle is refused
    // without being dereferenced.
    const auto found = loads().find(library);
    return found != loads().end() && found->second > 0 ? library : nullptr;
}

}  // namespace

std::string systemDirectory() { return joinPath(windowsDirectory(), "System32"); }

ModuleHandle loadLibrary(const std::string& path) {
    if (failsByInjection("LoadLibrary")) return nullptr;
    for (const SystemLibrary& library : systemLibraries()) {
        // Both sides are lowered in full, folder included, so the case of the whole path is
        // ignored while the separators must match joinPath's.
        if (kern::asciiLower(path) == kern::asciiLower(joinPath(systemDirectory(), library.fileName))) {
            ++loads()[&library];
            return const_cast<SystemLibrary*>(&library);
        }
    }
    setLastError(kErrorModNotFound);
    return nullptr;
}

FarProc getProcAddress(ModuleHandle module, const std::string& name) {
    if (failsByInjection("GetProcAddress")) return nullptr;
    const SystemLibrary* library = loaded(module);
    if (!library) {
        setLastError(err::kInvalidHandle);
        return nullptr;
    }
    for (const Export& entry : library->exports) {
        if (name == entry.name) return entry.function;
    }
    setLastError(kErrorProcNotFound);
    return nullptr;
}

bool freeLibrary(ModuleHandle module) {
    if (failsByInjection("FreeLibrary")) return false;
    const SystemLibrary* library = loaded(module);
    if (!library) {
        setLastError(err::kInvalidHandle);
        return false;
    }
    // The entry stays in the map at zero, which loaded() treats as not loaded: after two loads,
    // the third release fails.
    --loads()[library];
    return true;
}

std::vector<std::string> loadedLibraries() {
    std::vector<std::string> names;
    // A library loaded twice is listed twice, and one whose count fell to zero adds nothing.
    for (const auto& [library, count] : loads()) names.insert(names.end(), static_cast<std::size_t>(count), library->fileName);
    std::ranges::sort(names);
    return names;
}

void resetLibraries() { loads().clear(); }

}  // namespace plat
