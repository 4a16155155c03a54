/*
 * Turns the sections of a description into a UsbSpec of host controllers, hubs and Ethernet
 * adapters, and stops at the first error. parseUsbSpec() reads the sections in order, and
 * readHub() passes one reader and one HubSpec through the readers for firmware or mailbox and for
 * the controller function, where later steps use what earlier ones stored. Once the sections are
 * read, checkTopology() tests the port chains against each other, so a device may be described
 * before the hub it hangs on. Adapters without a given speed get theirs last, when the tree is
 * known to hold together.
 */
#include "sim/usb/UsbDescription.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "sim/SectionReader.h"

namespace sim {

namespace {

// The trailing blank belongs to the prefix, so what follows it in the section name is the number
// of the controller, or for a hub its name, with nothing left to trim.
constexpr std::string_view kControllerSection = "host controller ";
constexpr std::string_view kHubSection = "hub ";
constexpr std::string_view kWinUsbInterfaceClass = "{b35924d6-3e16-4a9e-9782-5524a4b79bac}";
constexpr int kMaxPorts = 15;

// Needs the hub's ports, identity and generation, so readHub() calls it after those are settled.
// Without a `controller` key a hub with a generation gets a plain function and another hub gets
// none.
bool readController(SectionReader& r, HubSpec& hub) {
    const IniEntry* kindEntry = r.find("controller");
    const std::string kind = kindEntry ? kindEntry->value : hub.generation ? "plain" : "none";
    ControllerFunctionSpec& c = hub.controller;
    if (equalsIgnoringCase(kind, "none")) c.kind = ControllerFunctionSpec::Kind::None;
    else if (equalsIgnoringCase(kind, "plain")) c.kind = ControllerFunctionSpec::Kind::Plain;
    else if (equalsIgnoringCase(kind, "composite")) c.kind = ControllerFunctionSpec::Kind::Composite;
    else return r.fail(kindEntry, "controller must be plain, composite or none");
    // kindEntry cannot be null here: without the key and without a generation the kind is "none",
    // which does not enter this branch.
    if (c.kind != ControllerFunctionSpec::Kind::None && !hub.generation) {
        return r.fail(kindEntry, "only a hub of the maker's families has a controller function");
    }
    if (c.kind == ControllerFunctionSpec::Kind::None) return true;

    // The function sits on the hub's last port unless the description moves it, and takes vendor
    // and release from the hub. These defaults must be in place before the keys are read over
    // them.
    c.port = hub.ports;
    c.identity = {hub.identity.vendor, hub.generation->controllerPid, hub.identity.release};
    std::uint64_t delayMs = 0;
    c.interfaceGuid = kWinUsbInterfaceClass;
    if (!r.number("controller_port", c.port, false, static_cast<unsigned>(hub.ports)) ||
        !r.number("controller_pid", c.identity.product, false) ||
        !r.number("controller_driver_delay_ms", 3'600'000, delayMs, false) ||
        !r.text("controller_interface_guid", c.interfaceGuid)) {
        return false;
    }
    if (c.port == 0) return r.fail(r.find("controller_port"), "controller_port must be a port of the hub");
    // The firmware keeps its own copy of the identity, so it is taken only after controller_pid
    // has had its chance to change the product.
    hub.firmware.controller = c.identity;
    c.driverDelay = static_cast<Nanos>(delayMs) * kMillisecond;

    const IniEntry* interfacesEntry = r.find("controller_interfaces");
    // A composite function without the key gets a ports interface followed by a winusb one. The
    // list keeps the order in which it is written.
    std::string_view rest = interfacesEntry ? std::string_view(interfacesEntry->value)
                            : c.kind == ControllerFunctionSpec::Kind::Composite ? "ports, winusb" : "";
    if (interfacesEntry && c.kind != ControllerFunctionSpec::Kind::Composite) {
        return r.fail(interfacesEntry, "only a composite controller function has controller_interfaces");
    }
    // An empty list skips splitList() and leaves the function without interfaces, which is also
    // the way a plain function passes through here.
    for (std::string_view item : rest.empty() ? std::vector<std::string_view>{} : splitList(rest)) {
        if (equalsIgnoringCase(item, "winusb")) c.interfaces.push_back(InterfaceKind::WinUsb);
        else if (equalsIgnoringCase(item, "ports")) c.interfaces.push_back(InterfaceKind::Ports);
        else if (equalsIgnoringCase(item, "hid")) c.interfaces.push_back(InterfaceKind::Hid);
        else return r.fail(interfacesEntry, "controller_interfaces lists winusb, ports or hid");
    }
    return true;
}

// A device reached only through the filter: no SKU, no controller function, a flash of its own.
bool readMailbox(SectionReader& r, bool qh2201, HubSpec& hub) {
    MailboxSettings m;
    m.qh2201 = qh2201;
    if (!r.flag("spi_boot", m.spiBoot)) return false;
    // The limits are the last offsets of the memories, hence the size less one.
    if (!r.contents("memory.", 0xFFFF, m.memory) || !r.contents("otp.", MailboxDevice::kOtpSize - 1, m.otp) ||
        !r.contents("spi.", MailboxDevice::kFlashSize - 1, m.spi)) {
        return false;
    }
    hub.mailbox = std::move(m);
    return true;
}

// The flash beside a hub: its part, contents and fault. A QH23XX has an SPI port only in the
// SKUs whose name ends in 8.
bool readSpiFlash(SectionReader& r, const HubGeneration& g, std::string_view sku, HubFirmwareSettings& f) {
    f.spiPort = g.family != "QH23XX" || (!sku.empty() && sku.back() == '8');
    if (const IniEntry* part = r.find("spi_flash")) {
        if (!f.spiPort) return r.fail(part, "this QH23XX has no SPI port: only SKUs ending in 8 have one");
        const auto id = parseHexBytes(part->value);
        if (equalsIgnoringCase(part->value, "none")) f.spiFlash.reset();
        else if (id && id->size() == 3) f.spiFlash = std::array<std::uint8_t, 3>{(*id)[0], (*id)[1], (*id)[2]};
        else return r.fail(part, "spi_flash must be a JEDEC ID of three bytes (EF 30 14) or none");
    }
    // Drops a flash the settings may already hold when the hub has no SPI port. The checks below
    // can then ask about spiFlash alone.
    if (!f.spiPort) f.spiFlash.reset();
    if (f.spiBoot && !f.spiFlash) return r.fail(r.find("spi_boot"), "spi_boot needs an SPI flash");
    if (const IniEntry* fault = r.find("spi_fault")) {
        if (!equalsIgnoringCase(fault->value, "stays_busy")) return r.fail(fault, "spi_fault must be stays_busy");
        if (!f.spiFlash) return r.fail(fault, "spi_fault needs an SPI flash");
        f.spiStaysBusy = true;
    }
    // The highest offset depends on the part, so the contents can be read only after spi_flash has
    // been settled.
    if (!r.contents("spi.", hubFlashPart(f).size - 1u, f.spi)) return false;
    if (!f.spi.empty() && !f.spiFlash) return r.fail(r.find("spi_flash"), "spi.OFFSET needs an SPI flash");
    return true;
}

// A key naming the same slave or pin as one before it is an error.
template <typename Key>
bool onlyOnce(SectionReader& r, const IniEntry* e, std::vector<Key>& seen, Key key) {
    // The parsed values are compared, not the key texts, so two spellings of one number also count
    // as the same slave or pin.
    if (std::ranges::find(seen, key) != seen.end()) return r.fail(e, e->key + " is given twice");
    seen.push_back(key);
    return true;
}

// The I2C bus, the UART's loop and what the board wires to the pins.
bool readSerialAndPins(SectionReader& r, const HubGeneration& g, HubFirmwareSettings& f) {
    for (const IniEntry* e : r.prefixed("i2c.")) {
        // Four characters are skipped for "i2c.", as five are for "gpio." further down; the rest
        // of the key must be the number.
        const auto address = parseIniNumber(std::string_view(e->key).substr(4));
        if (!address || *address < 0x08 || *address > 0x77) {
            return r.fail(e, "i2c.ADDRESS takes a 7-bit slave address, 0x08 to 0x77");
        }
        const std::string_view value = e->value;
        // The search starts behind the six letters of "eeprom", and a result above 6 proves that a
        // blank follows them: "eeprom 256" gives 7 and passes, "eeprom256" gives 6 and is refused.
        // A value shorter than six characters gives npos.
        const std::size_t size = value.find_first_not_of(" \t", 6);
        const bool eeprom = startsWithIgnoringCase(value, "eeprom") && size != std::string_view::npos && size > 6 &&
                            parseIniNumber(value.substr(size)) == 256u;
        if (!eeprom) return r.fail(e, "an I2C slave must be eeprom 256");
        // The list of slaves found so far doubles as the record of addresses already seen; pins
        // need a separate one because their straps are stored by pin number.
        if (!onlyOnce(r, e, f.i2cEeproms, static_cast<std::uint8_t>(*address))) return false;
    }
    if (const IniEntry* uart = r.find("uart")) {
        if (!familyHasUart(g.family)) return r.fail(uart, "only QH9207 and QH21XX have a UART");
        if (equalsIgnoringCase(uart->value, "loopback")) f.uartLoopback = true;
        else if (equalsIgnoringCase(uart->value, "none")) f.uartLoopback = false;
        else return r.fail(uart, "uart must be loopback or none");
    }
    // A family that gets this far must have a pin layout, since the result is dereferenced at
    // once.
    const PinLayout& pins = *pinLayoutOf(g.family);
    std::vector<int> seen;
    for (const IniEntry* e : r.prefixed("gpio.")) {
        const auto pin = parseIniNumber(std::string_view(e->key).substr(5));
        // A bank has 32 pins, so two banks allow pins 0 to 63.
        if (!pin || *pin >= static_cast<std::uint64_t>(pins.bankCount) * 32) {
            return r.fail(e, "gpio.N takes a pin number, 0 to " + std::to_string(pins.bankCount * 32 - 1));
        }
        std::string name = e->value;
        // The cast matters because tolower() is undefined for the negative values a plain char may
        // hold.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto strap = pinStrapNamed(name);
        if (!strap) return r.fail(e, "gpio.N must be none, weak-up, strong-up, strong-down, low or high");
        if (!onlyOnce(r, e, seen, static_cast<int>(*pin))) return false;
        f.pinStraps[static_cast<int>(*pin)] = *strap;
    }
    return true;
}

// Works in the order of dependence: the family gives the default revisions, the keys may replace
// them, and only then can the SKU be turned into straps, which depend on the device revision and
// on spi_boot. The identities are copied from the hub, so readHub() must have filled them before.
bool readFirmware(SectionReader& r, const IniEntry* familyEntry, HubSpec& hub) {
    hub.generation = findHubGeneration(familyEntry->value);
    if (!hub.generation) {
        return r.fail(familyEntry, "family must be QH9207, QH21XX, QH23XX, QH65XX, QH17XX, QH2201 or mailbox");
    }
    const HubGeneration& g = *hub.generation;
    HubFirmwareSettings& f = hub.firmware;
    f.firmwareRevision = g.firmwareRevision;
    f.deviceRevision = g.deviceRevision;
    if (!r.number("firmware", f.firmwareRevision, false) || !r.number("revision", f.deviceRevision, false) ||
        !r.flag("spi_boot", f.spiBoot)) {
        return false;
    }
    const IniEntry* skuEntry = r.find("sku");
    if (!skuEntry) return r.fail(familyEntry, "a hub of a family needs its sku");
    hub.sku = skuEntry->value;
    std::string why;
    auto straps = skuStraps(g, hub.sku, f.deviceRevision, f.spiBoot, why);
    if (!straps) return r.fail(skuEntry, why);
    f.straps = std::move(*straps);
    if (f.spiBoot) {  // a flash without an image: the hub boots from ROM after all
        // The second set is worked out for the same SKU and revision with SPI boot off. A SKU that
        // has no such straps is an error even though the first set was found.
        f.romStraps = skuStraps(g, hub.sku, f.deviceRevision, false, why);
        if (!f.romStraps) return r.fail(skuEntry, why);
    }
    f.hub = hub.identity;
    f.superSpeed = hub.superSpeedIdentity;
    // The chain stops at the first reader that fails, so the error it reported is the one the
    // caller sees.
    return r.contents("memory.", g.space32 ? 0xFFFFFFFFu : 0xFFFFu, f.memory) &&
           r.contents("otp.", g.otpSize - 1u, f.otp) && readSpiFlash(r, g, hub.sku, f) &&
           readSerialAndPins(r, g, f);
}

// The order of the steps matters: the USB identity is copied for the SuperSpeed half and the
// firmware, the family decides which controller functions are allowed, and controller_enabled can
// be judged only once the function is known.
bool readHub(const IniSection& section, std::string name, HubSpec& hub, IniError& error) {
    SectionReader r(section, error);
    hub.name = std::move(name);
    hub.line = section.line;
    if (!validDeviceName(hub.name)) return r.fail(nullptr, "a hub name is made of letters, digits, '-' and '_'");
    const IniEntry* at = r.find("at");
    if (!at) return r.fail(nullptr, "[" + section.name + "] needs at");
    const auto chain = parsePortChain(at->value);
    // The shortest chain names a host controller and one of its root ports. 1-3-2 means controller
    // 1, root port 3, then port 2 of the hub plugged in there.
    if (!chain || chain->size() < 2) return r.fail(at, "at must be a port chain such as 1-3-2");
    hub.at = *chain;

    hub.identity.release = 0x0100;
    hub.description = "USB Hub";
    if (!r.number("ports", hub.ports, true, kMaxPorts) || !r.number("vid", hub.identity.vendor, true) ||
        !r.number("pid", hub.identity.product, true) || !r.number("did", hub.identity.release, false) ||
        !r.text("description", hub.description)) {
        return false;
    }
    if (hub.ports == 0) return r.fail(r.find("ports"), "ports must be 1 to 15");

    if (const IniEntry* ss = r.find("superspeed_at")) {
        const auto ssChain = parsePortChain(ss->value);
        if (!ssChain || ssChain->size() < 2) return r.fail(ss, "superspeed_at must be a port chain such as 1-7");
        hub.superSpeedAt = *ssChain;
    }
    // Both halves share vendor and release; only the product ID can be set apart. Copying after
    // the keys above are read lets the SuperSpeed half follow them.
    hub.superSpeedIdentity = hub.identity;
    if (!r.number("superspeed_pid", hub.superSpeedIdentity.product, false)) return false;
    if (r.find("superspeed_pid") && hub.superSpeedAt.empty()) {
        return r.fail(r.find("superspeed_pid"), "superspeed_pid needs superspeed_at");
    }

    if (const IniEntry* power = r.find("power_state")) {
        const std::string& p = power->value;
        // The length is tested first, so both characters exist when they are looked at. "D2" or
        // "d2" is stored as 2.
        if (p.size() != 2 || (p[0] != 'D' && p[0] != 'd') || p[1] < '0' || p[1] > '3') {
            return r.fail(power, "power_state must be D0, D1, D2 or D3");
        }
        hub.powerState = p[1] - '0';
    }
    if (const IniEntry* family = r.find("family")) {
        const bool qh2201 = equalsIgnoringCase(family->value, "QH2201");
        // A mailbox device takes no generation from the family table, and readController() goes by
        // the generation when it picks the default kind and refuses a function.
        if (qh2201 || equalsIgnoringCase(family->value, "mailbox")) {
            if (!readMailbox(r, qh2201, hub)) return false;
        } else if (!readFirmware(r, family, hub)) {
            return false;
        }
    }
    if (!readController(r, hub)) return false;
    if (const IniEntry* enabled = r.find("controller_enabled")) {
        if (hub.controller.kind == ControllerFunctionSpec::Kind::None) {
            return r.fail(enabled, "controller_enabled needs a controller function");
        }
        if (!r.flag("controller_enabled", hub.firmware.controllerEnabled)) return false;
    }
    // Has to come last, after the readers above have asked for the keys they know.
    return r.allUsed();
}

// Every device's place: what sits on each port, so the tree can be checked before it is built.
struct Place {
    int line;         // of the device's section
    bool superSpeed;  // the USB 3 half
    int ports;
    // Points into the spec's own adapter list, so that list must not grow or move while the places
    // are in use.
    const UsbEthernetSpec* ethernet = nullptr;  // an adapter: on either half, at a speed that half has
};

// Works in two passes. The first claims a place for each hub half, controller function and
// adapter; the second looks up the parent of each place, which works whatever the order of the
// sections because the map is complete by then.
bool checkTopology(const UsbSpec& spec, IniError& error) {
    std::map<std::vector<int>, Place> places;
    auto fail = [&](const Place& place, std::string message) {
        error = IniError{place.line, std::move(message)};
        return false;
    };
    auto claim = [&](const std::vector<int>& chain, Place place) {
        // The error carries the line of the later claimant, the one that found the chain occupied.
        if (!places.emplace(chain, place).second) return fail(place, "port chain " + chainText(chain) + " is taken twice");
        return true;
    };
    for (const HubSpec& hub : spec.hubs) {
        if (!claim(hub.at, {hub.line, false, hub.ports})) return false;
        // A hub with a USB 3 half holds two chains with the same number of ports, and devices are
        // attached to one half or the other by the chain they give.
        if (!hub.superSpeedAt.empty() && !claim(hub.superSpeedAt, {hub.line, true, hub.ports})) return false;
        if (hub.controller.kind != ControllerFunctionSpec::Kind::None) {
            std::vector<int> function = hub.at;
            // The function uses up a port of its hub's USB 2 half. For a hub at 1-3 with the
            // function on port 4 it claims 1-3-4, and a second device described there is refused.
            // Its zero ports keep others from being plugged into it.
            function.push_back(hub.controller.port);
            if (!claim(function, {hub.line, false, 0})) return false;
        }
    }
    for (const UsbEthernetSpec& adapter : spec.ethernet) {
        // The false for superSpeed says nothing about an adapter: the second pass judges adapters
        // by their own speed and leaves before it compares the halves.
        if (!claim(adapter.at, {adapter.line, false, 0, &adapter})) return false;
    }
    for (const auto& [chain, place] : places) {
        const std::vector<int> parent(chain.begin(), chain.end() - 1);
        const int port = chain.back();
        const std::string where = chainText(chain);
        // A parent of one number is a host controller, counted from 1, so its index in the list is
        // one less. Root ports take devices of both kinds, which is why the speed tests below are
        // skipped.
        if (parent.size() == 1) {
            if (parent[0] > static_cast<int>(spec.controllers.size())) {
                return fail(place, where + ": there is no host controller " + std::to_string(parent[0]));
            }
            if (port > spec.controllers[parent[0] - 1].ports) return fail(place, where + ": the root hub has no such port");
            continue;
        }
        auto up = places.find(parent);
        // Zero ports marks a place that exists but is no hub, such as an adapter or a controller
        // function.
        if (up == places.end() || up->second.ports == 0) return fail(place, where + ": no hub sits at " + chainText(parent));
        if (port > up->second.ports) return fail(place, where + ": the hub at " + chainText(parent) + " has no such port");
        if (place.ethernet) {
            const UsbEthernetSpec& adapter = *place.ethernet;
            const bool super = adapter.speed == LinkSpeed::Super;
            // Only a speed written in the description can clash with the hub half; one left open
            // is chosen later to fit.
            if (adapter.speedGiven && super != up->second.superSpeed) {
                return fail(place, where + ": " + (super ? "only a USB 3 hub half has a SuperSpeed port"
                                                         : "a USB 3 hub half has only SuperSpeed ports"));
            }
            continue;
        }
        // Reached by hub halves and controller functions. A USB 3 half must hang on another USB 3
        // half, and a USB 2 device on a USB 2 half.
        if (up->second.superSpeed != place.superSpeed) {
            return fail(place, where + ": a USB 2 device and a USB 3 hub half do not connect");
        }
    }
    return true;
}

}  // namespace

// Takes one number per round. "1-3-2" gives 1, 3 and 2, while "1-0" and "1-256" are refused
// because a number must be 1 to 255. A chain that is returned has at least one number.
std::optional<std::vector<int>> parsePortChain(std::string_view text) {
    std::vector<int> chain;
    while (true) {
        const std::size_t dash = text.find('-');
        // Without a dash left the length is npos, which makes substr() take the rest of the text.
        const auto n = parseIniNumber(text.substr(0, dash));
        if (!n || *n == 0 || *n > 255) return std::nullopt;
        chain.push_back(static_cast<int>(*n));
        if (dash == std::string_view::npos) return chain;
        text.remove_prefix(dash + 1);
    }
}

// The reverse of parsePortChain(): 1, 3 and 2 become "1-3-2". An empty chain gives an empty text.
std::string chainText(const std::vector<int>& chain) {
    std::string text;
    for (int n : chain) text += (text.empty() ? "" : "-") + std::to_string(n);
    return text;
}

// The old contents of spec are cleared first. When this returns false, spec may hold the sections
// read before the error and should not be used. Sections with other names are passed over without
// an error.
bool parseUsbSpec(const IniDocument& description, UsbSpec& spec, IniError& error) {
    spec = {};
    for (const IniSection& section : description.sections()) {
        if (startsWithIgnoringCase(section.name, kControllerSection)) {
            SectionReader r(section, error);
            HostControllerSpec c;
            // The number follows from the controllers stored so far, so the second such section
            // must be called "host controller 2". checkTopology() relies on this when it uses the
            // number as a position in the list.
            c.number = static_cast<int>(spec.controllers.size()) + 1;
            c.description = "USB eXtensible Host Controller";
            const auto number = parseIniNumber(std::string_view(section.name).substr(kControllerSection.size()));
            if (!number || *number != static_cast<std::uint64_t>(c.number)) {
                return r.fail(nullptr, "host controllers are numbered 1, 2, ... in order; this one is " +
                                           std::to_string(c.number));
            }
            if (!r.number("ports", c.ports, true, kMaxPorts) || !r.text("description", c.description) || !r.allUsed()) {
                return false;
            }
            if (c.ports == 0) return r.fail(r.find("ports"), "ports must be 1 to 15");
            spec.controllers.push_back(std::move(c));
        } else if (startsWithIgnoringCase(section.name, kHubSection)) {
            HubSpec hub;
            if (!readHub(section, section.name.substr(kHubSection.size()), hub, error)) return false;
            spec.hubs.push_back(std::move(hub));
        } else if (startsWithIgnoringCase(section.name, kUsbEthernetSection)) {
            UsbEthernetSpec adapter;
            if (!parseUsbEthernetSpec(section, adapter, error)) return false;
            spec.ethernet.push_back(std::move(adapter));
        }
    }
    if (!checkTopology(spec, error)) return false;
    // An adapter without a speed of its own runs at the best speed of the hub half it is on.
    for (UsbEthernetSpec& adapter : spec.ethernet) {
        if (adapter.speedGiven) continue;
        const std::vector<int> parent(adapter.at.begin(), adapter.at.end() - 1);
        // Only the USB 3 chains of hubs are compared. An adapter directly on a root port has a
        // one-number parent, which no such chain matches because they have at least two, so it
        // runs at High speed unless the description says otherwise.
        const bool onSuperSpeedHalf = std::ranges::any_of(spec.hubs, [&](const HubSpec& h) { return h.superSpeedAt == parent; });
        adapter.speed = onSuperSpeedHalf ? LinkSpeed::Super : LinkSpeed::High;
    }
    return true;
}

}  // namespace sim
