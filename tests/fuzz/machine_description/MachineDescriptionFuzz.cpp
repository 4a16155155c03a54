// Machine descriptions are files the user writes: any text must give a machine or an error that
// names a line of the text, never a crash.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/Machine.h"
#include "sim/phy/PhySpec.h"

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
            // The PHY keys, as every section holding a PHY reads them: an error names one of
            // the section's own lines.
            sim::PhySpec phy;
            sim::IniError phyError;
            if (!sim::parsePhySpec(section, phy, phyError)) {
                const bool ownLine = std::any_of(section.entries.begin(), section.entries.end(),
                                                 [&](const sim::IniEntry& e) { return e.line == phyError.line; });
                if (!ownLine || phyError.message.empty()) std::abort();
            } else if (phy.model > 63 || phy.revision > 15 || phy.address > 31 || phy.oui > 0xFFFFFF ||
                       (phy.oui & 0x030000) != 0 || phy.cable != ((phy.partner & sim::kPartnerSpeeds) != 0)) {
                std::abort();
            }
        }
    }
    return 0;
}
