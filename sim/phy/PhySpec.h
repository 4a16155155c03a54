#pragma once
// What a machine description says about an Ethernet controller's PHY and the link partner at the
// other end of its cable. The keys are the same in every section that holds a PHY ([pcie NAME],
// [usb ethernet NAME]); the section's own parser hands its section here and skips these keys:
//
//   phy_oui = 00-80-0F       the maker's OUI, as three bytes (or one number, 0x00800F)
//   phy_model = 0x13         6 bits: the model number of the identifier registers
//   phy_revision = 0         4 bits: the revision number
//   phy_address = 1          0 to 31: the address the PHY answers at on the management bus
//   partner = 1000fd, pause  what the partner offers: 10hd, 10fd, 100hd, 100fd, 1000fd, pause,
//                            asym_pause, eee; or none: no cable
//                            (with forced: one speed and duplex, without auto-negotiation)
//   mcu.0x0950 = 04 01 02    bytes of the controller's microcontroller data memory (XDATA, 64 KB)
//                            from that address on, as the PHY's page-4 window shows them
// and the traffic of the partner on the wire (sim/phy/Wire.h):
//   traffic = none           none (absorbs every frame), loopback (a loopback plug) or host (a
//                            small IPv4 host answering ARP and ICMP echo requests)
//   host_ip = 192.168.1.10   the host's address (traffic = host only, and required there)
//   host_mac = 02-00-00-00-00-0A   the partner's MAC address (source of what it sends)
//   script = FILE            frames the partner sends at given times (the format is in
//                            docs/simulated-machine.md); read when the description is
//   capture = FILE           every frame of the wire, both ways, written as a pcap file
// and the machine's own side of the cable:
//   ip = 192.0.2.10/24       the address and prefix length the host's IP stand-in gives the
//                            adapter's interface (N from 1 to 30), or none (the default)
// Numbers are decimal or 0x-prefixed hexadecimal. The full text is in docs/simulated-machine.md.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/Clock.h"

#include "sim/Ini.h"

namespace sim {

// Abilities of a link partner, one bit per `partner` token.
constexpr std::uint32_t kPartner10Half = 1u << 0;
constexpr std::uint32_t kPartner10Full = 1u << 1;
constexpr std::uint32_t kPartner100Half = 1u << 2;
constexpr std::uint32_t kPartner100Full = 1u << 3;
constexpr std::uint32_t kPartner1000Full = 1u << 4;
constexpr std::uint32_t kPartnerPause = 1u << 5;
constexpr std::uint32_t kPartnerAsymPause = 1u << 6;
constexpr std::uint32_t kPartnerEee = 1u << 7;
// The partner does not negotiate: it runs at its one speed and duplex.
constexpr std::uint32_t kPartnerForced = 1u << 8;
constexpr std::uint32_t kPartnerSpeeds =
    kPartner10Half | kPartner10Full | kPartner100Half | kPartner100Full | kPartner1000Full;

// What the partner does with the frames it receives.
enum class PartnerTraffic {
    None,      // absorbs them
    Loopback,  // a loopback plug: sends each back unchanged
    Host,      // an IPv4 host: answers ARP and ICMP echo requests for its address, absorbs the rest
};

using MacAddress = std::array<std::uint8_t, 6>;

// One step of the partner's script: at `at` (machine time since power-on) it sends `frame`
// (without FCS), or, when `frame` is empty, drops the link for `linkDown` and negotiates again.
struct ScriptStep {
    Nanos at = 0;
    std::vector<std::uint8_t> frame;
    Nanos linkDown = 0;
    bool operator==(const ScriptStep&) const = default;
};

struct WireSpec {
    PartnerTraffic traffic = PartnerTraffic::None;
    std::array<std::uint8_t, 4> hostIp{};  // traffic = host only
    MacAddress hostMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
    std::vector<ScriptStep> script;
    std::string capture;  // a pcap file; empty: none
    bool operator==(const WireSpec&) const = default;
};

// An interface's IPv4 address with its prefix length.
struct InterfaceAddress {
    std::array<std::uint8_t, 4> address{};
    std::uint8_t prefixLength = 0;
    bool operator==(const InterfaceAddress&) const = default;
};

struct PhySpec {
    // The OUI in the order it is written: 00-80-0F is 0x00800F. The two lowest bits of its first
    // byte are not part of the PHY identifier and are always 0 here.
    std::uint32_t oui = 0x00800F;
    std::uint8_t model = 0x13;
    std::uint8_t revision = 0;
    std::uint8_t address = 1;
    bool cable = true;  // false: `partner = none`, nothing plugged in
    // A gigabit switch port: every speed, no pause, no EEE.
    std::uint32_t partner = kPartnerSpeeds;
    // The microcontroller's data memory by address; 0x00 where nothing is given.
    std::map<std::uint16_t, std::uint8_t> mcu;
    WireSpec wire;
    std::optional<InterfaceAddress> ip;  // none: the interface has no address

    bool operator==(const PhySpec&) const = default;
};

// Whether `key` is one of the keys above (without regard to case), so a section's own parser can
// leave them to parsePhySpec.
bool isPhyKey(std::string_view key);

// Reads the keys above from `section` into `spec`. A key that is absent leaves its field as the
// caller set it (the defaults above, or the host's own). False with `error` set (the line of the
// faulty entry and what is wrong) on a bad value; `spec` may then be partly filled.
bool parsePhySpec(const IniSection& section, PhySpec& spec, IniError& error);

}  // namespace sim
