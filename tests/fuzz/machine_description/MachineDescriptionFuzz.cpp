// Machine descriptions are files the user writes: any text must give a machine or an error that
// names a line of the text, never a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/Machine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto machine = sim::Machine::fromText(text, "fuzz.ini", {}, error);
    if (!machine && error.rfind("fuzz.ini:", 0) != 0) std::abort();
    if (machine) {
        for (const sim::IniSection& section : machine->description().sections()) {
            if (machine->description().find(section.name) != &section) std::abort();  // names are unique
            for (const sim::IniEntry& entry : section.entries) {
                if (section.find(entry.key) != &entry) std::abort();
            }
        }
    }
    return 0;
}
