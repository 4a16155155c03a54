/*
 * Turns one adapter section into a UsbEthernetSpec, keeping defaults for optional keys that are
 * absent. One SectionReader serves the whole parse: the speed and endpoint helpers look up their
 * keys through it, and the closing allUsed() check relies on the known keys having been looked up
 * before it. The first step that fails ends the parse with false, so the spec may then be partly
 * filled.
 */
#include "sim/usb/UsbEthernetDescription.h"

#include <algorithm>

#include "sim/usb/UsbDescription.h"

namespace sim {

namespace {

bool readSpeed(SectionReader& r, UsbEthernetSpec& spec) {
    const IniEntry* e = r.find("speed");
    if (!e) return true;
    constexpr std::pair<std::string_view, LinkSpeed> kSpeeds[] = {
        {"full", LinkSpeed::Full}, {"high", LinkSpeed::High}, {"super", LinkSpeed::Super}};
    for (const auto& [word, speed] : kSpeeds) {
        if (equalsIgnoringCase(word, e->value)) {
            spec.speed = speed;
            // Noting that the key was given tells an explicit high from the same value left as the
            // default.
            spec.speedGiven = true;
            return true;
        }
    }
    return r.fail(e, "speed must be full, high or super");
}

bool readEndpoints(SectionReader& r, UsbEthernetSpec& spec) {
    const IniEntry* e = r.find("endpoints");
    if (!e) return true;
    constexpr std::pair<std::string_view, EndpointKind> kKinds[] = {
        {"bulk_in", EndpointKind::BulkIn}, {"bulk_out", EndpointKind::BulkOut},
        {"interrupt_in", EndpointKind::InterruptIn}};
    // A given list replaces the three default endpoints; its order is kept and repeated kinds are
    // accepted.
    spec.endpoints.clear();
    for (std::string_view item : splitList(e->value)) {
        const auto* kind = std::ranges::find_if(kKinds, [&](const auto& k) { return equalsIgnoringCase(k.first, item); });
        if (kind == std::end(kKinds)) return r.fail(e, "endpoints lists bulk_in, bulk_out and interrupt_in");
        spec.endpoints.push_back(kind->second);
    }
    if (spec.endpoints.size() > 15) return r.fail(e, "an interface has at most 15 endpoints");
    return true;
}

}  // namespace

bool parseUsbEthernetSpec(const IniSection& section, UsbEthernetSpec& spec, IniError& error) {
    SectionReader r(section, error);
    // The section name must begin with the prefix: "usb ethernet lan0" leaves "lan0".
    spec.name = section.name.substr(kUsbEthernetSection.size());
    spec.line = section.line;
    if (!validDeviceName(spec.name)) return r.fail(nullptr, "an adapter name is made of letters, digits, '-' and '_'");
    const IniEntry* at = r.find("at");
    if (!at) return r.fail(nullptr, "[" + section.name + "] needs at");
    const auto chain = parsePortChain(at->value);
    if (!chain || chain->size() < 3) return r.fail(at, "at must be a port of a hub, such as 1-8-1");
    spec.at = *chain;
    if (!r.number("chip", spec.chip, false)) return false;
    // Set between the chip and pid reads so that pid falls back to the chip just read: chip =
    // 0x1234 alone gives product 0x1234.
    spec.product = spec.chip;
    if (!r.number("vid", spec.vendor, false) || !r.number("pid", spec.product, false) ||
        !r.number("did", spec.release, false) || !r.number("revision", spec.revision, false) ||
        !r.number("register4", spec.register4, false) || !r.text("description", spec.description) ||
        !r.flag("remote_wake", spec.remoteWake) || !r.flag("multi_frame", spec.multiFrame) || !readSpeed(r, spec) ||
        !readEndpoints(r, spec)) {
        return false;
    }
    // Looking these keys up marks them as used, or allUsed() would reject them.
    for (const IniEntry& e : section.entries) {
        if (isPhyKey(e.key)) r.find(e.key);  // the PHY's own parser reads them
    }
    return r.eeprom({512, 256, 128}, spec.eepromSize, spec.eeprom) &&
           r.contents("otp.", kUsbEthernetOtpSize - 1u, spec.otp) && r.keywords(spec.keywords) && r.allUsed() &&
           parsePhySpec(section, spec.phy, error);
}

}  // namespace sim
