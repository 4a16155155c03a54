/*
 * Turns the "pcie " sections of a parsed machine description into a list of PcieSpec values.
 * parsePcieSpecs walks the sections in order and hands each matching one to readController, which
 * takes keys through a SectionReader and fills one spec, with parsePciAddress and readPme decoding
 * the address and the PME list. A false return passes straight up with the shared IniError, so
 * parsing ends at the first fault. The output list is emptied at the start, and after a failure it
 * still holds the controllers read before the fault.
 */
#include "sim/pcie/PcieDescription.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace sim {

namespace {

// The trailing space belongs to the prefix, so what follows it is the bare name: "pcie lan0" gives
// "lan0".
constexpr std::string_view kPcieSection = "pcie ";

std::optional<PciAddress> parsePciAddress(std::string_view text) {
    const std::size_t colon = text.find(':');
    // Searching from the colon rejects a dot that comes before it: "1.0:0" finds none and fails.
    // In "1:0.0" the colon is at 1 and the dot at 3, so the device is the single character between
    // them.
    const std::size_t dot = text.find('.', colon == std::string_view::npos ? 0 : colon);
    if (colon == std::string_view::npos || dot == std::string_view::npos) return std::nullopt;
    const auto bus = parseIniNumber(text.substr(0, colon));
    const auto device = parseIniNumber(text.substr(colon + 1, dot - colon - 1));
    const auto function = parseIniNumber(text.substr(dot + 1));
    // The ranges are checked before the casts to eight bits, which would otherwise wrap a bus of
    // 256 to 0.
    if (!bus || !device || !function || *bus > 255 || *device > 31 || *function > 7) return std::nullopt;
    return PciAddress{static_cast<std::uint8_t>(*bus), static_cast<std::uint8_t>(*device),
                      static_cast<std::uint8_t>(*function)};
}

bool readPme(SectionReader& r, PcieSpec& spec) {
    const IniEntry* e = r.find("pme");
    if (!e) return true;
    // Without the key the spec keeps its default states. Once the key is present the mask starts
    // from zero, so the list replaces the default: d0 with d3cold gives 0x01 | 0x10 = 0x11, and
    // none leaves 0.
    spec.pmeSupport = 0;
    if (equalsIgnoringCase(e->value, "none")) return true;
    static constexpr std::pair<std::string_view, std::uint8_t> kStates[] = {
        {"d0", kPmeFromD0}, {"d3hot", kPmeFromD3Hot}, {"d3cold", kPmeFromD3Cold}};
    for (std::string_view item : splitList(e->value)) {
        auto it = std::ranges::find_if(kStates, [&](const auto& s) { return equalsIgnoringCase(s.first, item); });
        if (it == std::end(kStates)) return r.fail(e, "pme lists d0, d3hot and d3cold, or is none");
        spec.pmeSupport |= it->second;
    }
    return true;
}

bool readController(const IniSection& section, PcieSpec& spec, IniError& error) {
    SectionReader r(section, error);
    // Relies on the caller having matched the prefix, because substr throws when the name is
    // shorter than the offset.
    spec.name = section.name.substr(kPcieSection.size());
    spec.line = section.line;
    if (!validDeviceName(spec.name)) return r.fail(nullptr, "a controller name is made of letters, digits, '-' and '_'");
    const IniEntry* at = r.find("at");
    if (!at) return r.fail(nullptr, "[" + section.name + "] needs at");
    const auto address = parsePciAddress(at->value);
    if (!address) return r.fail(at, "at must be BUS:DEVICE.FUNCTION such as 1:0.0 (device up to 31, function up to 7)");
    spec.at = *address;
    if (!r.number("device_id", spec.deviceId, false) || !r.number("revision", spec.revision, false) ||
        !r.number("subsystem_vendor_id", spec.subsystemVendorId, false) ||
        !r.number("subsystem_id", spec.subsystemId, false) || !r.number("fpga_revision", spec.fpgaRevision, false) ||
        !r.number("msix_entries", spec.msixEntries, false, kPcieMaxMsixEntries) ||
        !r.flag("no_soft_reset", spec.noSoftReset)) {
        return false;
    }
    // With the key absent interruptLine stays 0, which stands for the default, so the lower bound
    // is checked only inside this branch. The number call is given just the upper limit.
    if (const IniEntry* line = section.find("interrupt_line")) {
        const std::string range = "interrupt_line must be " + std::to_string(kPcieFirstInterruptLine) + " to " +
                                  std::to_string(kPcieLastInterruptLine);
        if (!r.number("interrupt_line", spec.interruptLine, false, kPcieLastInterruptLine)) return r.fail(line, range);
        if (spec.interruptLine < kPcieFirstInterruptLine) return r.fail(line, range);
    }
    for (const IniEntry& e : section.entries) {
        if (isPhyKey(e.key)) r.find(e.key);  // the PHY's own parser reads them
    }
    // The order matters: allUsed has to follow every lookup made through the reader, the PHY keys
    // above included. The chain stops at the first failure, so the PHY parser runs only on a
    // section that passed the rest.
    return r.eeprom({512, 256}, spec.eepromSize, spec.eeprom) && r.contents("otp.", kPcieOtpSize - 1u, spec.otp) &&
           readPme(r, spec) && r.keywords(spec.keywords) && r.allUsed() && parsePhySpec(section, spec.phy, error);
}

}  // namespace

std::string pciAddressText(PciAddress address) {
    char out[16];
    // Bus and device print in hexadecimal, so a description's decimal 16:0.0 appears in messages
    // as 10:00.0.
    std::snprintf(out, sizeof out, "%02X:%02X.%u", address.bus, address.device, address.function);
    return out;
}

bool parsePcieSpecs(const IniDocument& description, std::vector<PcieSpec>& specs, IniError& error) {
    specs.clear();
    std::map<PciAddress, std::string> taken;
    for (const IniSection& section : description.sections()) {
        if (!startsWithIgnoringCase(section.name, kPcieSection)) continue;
        PcieSpec spec;
        if (!readController(section, spec, error)) return false;
        // emplace leaves an existing entry alone, so on a clash the iterator gives the name of the
        // earlier controller. The map keeps its own copy of the name, which lets the spec be moved
        // away below.
        auto [it, fresh] = taken.emplace(spec.at, spec.name);
        if (!fresh) {
            error = IniError{section.line, "PCI address " + pciAddressText(spec.at) + " is taken by " + it->second};
            return false;
        }
        specs.push_back(std::move(spec));
    }
    return true;
}

}  // namespace sim
