/*
 * Finds the bridge adapters of a USB and a PCIe family, lists them, and prints one piece of
 * information about a chosen adapter. The finders fill a list and, when it is empty, turn the last
 * error kept in adapter record 0 into a message and a result code. Information requests for both
 * families go through one switch on a letter, which asks the driver layer first and prints after
 * success. The combined listing searches USB before PCIe and closes what each search found once it
 * is printed.
 */
#include "main/LanAdapters.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "QE1377/L3QE1377Services.h"
#include "QE1677/L3QE1677Services.h"
#include "hub/access/UsbQueries.h"
#include "lan/LanErrors.h"
#include "lan/LanRegisterClient.h"
#include "main/ConsoleOutput.h"

// Set to 1 when FindPcieLanAdapters finds an adapter and not set back to 0 here. ListLanAdapters
// searches the PCIe family directly and leaves it unchanged.
int g_pcieFamilyInUse = 0;

namespace {

// The information texts carry their own line end, and ConsolePrint adds one.
void notice(const std::string& text) { ConsolePrint(text, g_silentMode, kColourNotice); }

// How each family tells that nothing was found.
struct FinderTexts {
    // Printed ahead of the reason, unless the silent mode is on.
    const char* none;
    LanLastError notFound;
    LanLastError accessDenied;
    const char* accessText;
    // Indexed by the error code itself, so an entry's position is its meaning. It is a reference,
    // so the table must outlive the texts.
    const LanErrorNameTable& names;
};

constexpr FinderTexts kUsbTexts{
    "\nNo QE13XX Ethernet Bridging Devices Found\n", QE1377_ERROR_FAIL, QE1377_ERROR_ACCESS_DENIED,
    "Open File QE1377_IOCTL Failed! Application does not have enough access right, try to run this "
    "application as Administrator\n",
    kQE1377ErrorNameTable};
constexpr FinderTexts kPcieTexts{
    "\nNo QE16XX Ethernet Bridging Devices Found\n", QE1677_ERROR_DEVICE_NOT_FOUND,
    QE1677_ERROR_ACCESS_DENIED,
    "Open File QE1677_IOCTL Failed! Application does not have enough access right, try to run this "
    "application as Administrator\n",
    kQE1677ErrorNameTable};

constexpr const char* kDeviceNotFound = "CreateFile failed!  Device Not Found\n";

// Must run after a search, because it reports the last error that the search left in record 0. It
// returns that code, so a finder's result is a count when its list is filled and an error code
// when it is empty; the list tells which.
int reportNoneFound(const FinderTexts& texts) {
    if (g_silentMode == 0) std::cout << texts.none << std::endl;
    const LanLastError code = lan_record(0).lastError;
    std::string line;
    // The two codes with texts of their own are tested before the name table, which would
    // otherwise give them the general "ERROR" form. The size test keeps a code beyond the table
    // from being used as an index.
    if (code == texts.notFound) {
        line = kDeviceNotFound;
    } else if (code == texts.accessDenied) {
        line = texts.accessText;
    } else if (code < texts.names.size()) {
        line = FormatText("ERROR : %s\n", texts.names[code]);
    } else {
        // A reason the name table has no entry for is shown by its number.
        line = FormatText("ERROR : 0x%04x\n", code);
    }
    ConsolePrint(line, g_silentMode, kColourError);
    return static_cast<int>(code);
}

void printList(const char* heading, const std::vector<std::string>& list) {
    if (g_silentMode == 0) std::cout << heading << std::endl;
    for (const std::string& text : list) {
        // "{ABC}" is printed as "|->ABC". Texts shorter than two characters become empty, because
        // size() - 2 would wrap round to a huge length.
        if (g_silentMode == 0) std::cout << "|->";
        // Without its braces.
        ConsolePrint(text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string(), g_silentMode,
                     kColourSuccess);
    }
}

// UTF-16LE as the driver answered it (`length` bytes), up to its terminating zero, as UTF-8.
std::string utf8Of(const std::uint8_t* bytes, std::size_t length) {
    // An odd last byte is dropped by the division, so no unit reads past `length`.
    std::vector<char16_t> units(length / 2);
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The low byte comes first: 0x41 0x00 gives 0x0041, the letter A. Building units from
        // single bytes needs no alignment of the buffer.
        units[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
    return usb_query::utf8(units.data(), units.size());
}

// The order is that of the counters in the USB driver's answer, since a name is found by its
// position alone.
constexpr std::string_view kStatisticsNames[] = {
    "RxCrcErrors", "RxAlignmentErrors", "RxFragmentErrors", "RxJabberErrors",
    "RxRuntFrameErrors", "RxFrameTooLongErrors", "RxDroppedFrames", "RxGoodUnicastBytes",
    "RxGoodBroadcastBytes", "RxGoodMulticastBytes", "RxGoodUnicastFrames",
    "RxGoodBroadcastFrames", "RxGoodMulticastFrames", "RxPauseFrames", "RxGood64ByteFrames",
    "RxGood65To127ByteFrames", "RxGood128To255ByteFrames", "RxGood256To511ByteFrames",
    "RxGood512To1023ByteFrames", "RxGood1024To1518ByteFrames", "RxGoodGreater1518ByteFrames",
    "EeeRxLpiTransitions", "EeeRxLpiTime", "TxCrcErrors", "TxExcessiveDeferralErrors",
    "TxCarrierErrors", "TxBadBytes", "TxSingleCollisions", "TxMultipleCollisions",
    "TxExcessiveCollisionErrors", "TxLateCollisionErrors", "TxGoodUnicastBytes",
    "TxGoodBroadcastBytes", "TxGoodMulticastBytes", "TxGoodUnicastFrames",
    "TxGoodBroadcastFrames", "TxGoodMulticastFrames", "TxPauseFrames", "TxGood64ByteFrames",
    "TxGood65To127ByteFrames", "TxGood128To255ByteFrames", "TxGood256To511ByteFrames",
    "TxGood512To1023ByteFrames", "TxGood1024To1518ByteFrames", "TxGoodGreater1518ByteFrames",
    "EeeTxLpiTransitions", "EeeTxLpiTime",
};
// Guards the count that printStatistics relies on; a swapped pair of names would still pass.
static_assert(std::size(kStatisticsNames) == 47);

constexpr std::string_view kLinkCounterNames[] = {
    "LtssmU0U1Count", "LtssmU0U2Count", "LtssmU0U3Count", "LtssmWResetCount",
    "LtssmHResetCount", "LtssmU0RecovFailCount", "LtssmU1RecovFailCount",
    "LtssmU2RecovFailCount", "LtssmU3RecovFailCount", "LtssmPollFailCount",
    "LtssmU0RecovOkCount", "RxValidZeroCount", "RxStatus4Count", "RxStatus5Count",
    "RxStatus6Count", "RxStatus7Count",
};
// One name per 32-bit counter of the structure, which keeps the loop in printLinkCounters inside
// it.
static_assert(std::size(kLinkCounterNames) * sizeof(std::uint32_t) == sizeof(LanUsb3LinkStats));

void printCounter(std::string_view name, int width, std::uint32_t value) {
    // The first number pads the name to the column width and the second limits how much is read,
    // because a string_view need not end with a zero. "RxCrcErrors" with width 28 gets 17 blanks
    // before the "=".
    std::printf("   %-*.*s= 0x%08lx\n", width, static_cast<int>(name.size()), name.data(),
                static_cast<unsigned long>(value));
}

// The PCIe driver's record has 49 counters: 21 and 46 are not shown, the rest under the USB
// driver's 47 names.
void printStatistics(const std::vector<std::uint32_t>& counters, bool pcie) {
    std::printf("********* ETHERNET RX & TX STATISTICS *********\n\n");
    // Counts names apart from counters, so a skipped counter uses up no name. For PCIe, counters 0
    // to 20 take names 0 to 20, 22 to 45 take 21 to 44, and 47 and 48 take the last two. A shorter
    // answer prints fewer lines.
    std::size_t name = 0;
    for (std::size_t i = 0; i < counters.size() && name < std::size(kStatisticsNames); ++i) {
        if (pcie && (i == 21 || i == 46)) continue;
        printCounter(kStatisticsNames[name++], 28, counters[i]);
    }
    std::printf("\n***********************************************\n");
    std::fflush(stdout);
}

void printLinkCounters(const LanUsb3LinkStats& stats) {
    std::printf("*********** USB PHY STATISTICS ***********\n\n");
    // Reads the structure as a plain row of 32-bit counters, so the order of its fields must match
    // kLinkCounterNames.
    const auto* counters = reinterpret_cast<const std::uint32_t*>(&stats);
    for (std::size_t i = 0; i < std::size(kLinkCounterNames); ++i) {
        printCounter(kLinkCounterNames[i], 22, counters[i]);
    }
    std::printf("\n******************************************\n");
    std::fflush(stdout);
}

// Two flag bits are spelled out independently: 0x02 gives "ASIC, Normal Mode" and 0x01 gives
// "FPGA, Simulation Mode". Each line brings its own line end.
std::array<std::string, 4> mcuLines(const LanMcuInfo& info) {
    return {FormatText("MCU Device Version:            %04X\n", info.deviceVersion),
            FormatText("MCU FPGA Version:              %d.%d.%d\n", info.fpgaMajor, info.fpgaMinor,
                   info.fpgaBuild),
            FormatText("8051 Firmware Version:         %d.%d\n", info.firmwareMajor, info.firmwareMinor),
            FormatText("8051 Firmware's PlatformFlags: 0x%02X (%s, %s Mode)\n", info.platformFlags,
                   (info.platformFlags & 0x02) != 0 ? "ASIC" : "FPGA",
                   (info.platformFlags & 0x01) != 0 ? "Simulation" : "Normal")};
}

// Result for a letter without a case, and for 'u' with the PCIe family.
constexpr int kUnknownLetter = 2;

// Returns 0 after printing, or the driver layer's error code with nothing printed, so reporting
// the error is left to the caller. The letters 'b' and 'v' ask about the family as a whole and
// ignore `index`.
int showInfo(const LanFamilyRow& family, char letter, int index) {
    // The family is recognised by its address, so callers must pass the shared table object and
    // not a copy of it.
    const bool pcie = &family == &kQE1677Family;
    switch (letter) {
    case 'b': {
        std::array<std::uint32_t, LAN_SLOT_MASKS> masks{};
        if (const LanLastError code = lan_adapter_masks(family, masks)) return static_cast<int>(code);
        // Each word covers 32 adapters and is printed in hexadecimal: 5 in the first word means
        // bits 0 and 2, and bit 0 of the second word is adapter bit 32.
        notice(FormatText("Adapter Bits 00 to 31 %x\n", masks[0]));
        notice(FormatText("Adapter Bits 32 to 63 %x\n", masks[1]));
        notice(FormatText("Adapter Bits 64 to 95 %x\n", masks[2]));
        return 0;
    }
    case 'e': {
        std::vector<std::uint32_t> counters;
        if (const LanLastError code = lan_statistics(family, index, counters)) return static_cast<int>(code);
        printStatistics(counters, pcie);
        return 0;
    }
    case 'i': {
        LanMcuInfo info;
        if (const LanLastError code = lan_mcu_info(family, index, info)) return static_cast<int>(code);
        for (const std::string& line : mcuLines(info)) {
            // The PCIe lines go through notice and get a second line end there, while the USB
            // lines are written with just their own.
            if (pcie) {
                notice(line);
            } else {
                std::cout << line << std::flush;
            }
        }
        return 0;
    }
    case 'k':
    case 'l':
    case 'o': {
        // The three text requests differ in command and label only. Both choices test the same
        // letters, so a new letter has to be added to each of them and to the cases above.
        const LanIoctlCommand command = letter == 'k'   ? LAN_CMD_DRIVER_KEY
                                        : letter == 'l' ? LAN_CMD_LOCATION
                                                        : LAN_CMD_PDO_NAME;
        std::array<std::uint8_t, LAN_TEXT_ANSWER_SIZE> text{};
        // Receives the number of bytes answered, so the conversion stops there and does not run
        // through the whole buffer.
        std::size_t length = 0;
        if (const LanLastError code = lan_read_text(family, index, command, text, &length)) {
            return static_cast<int>(code);
        }
        const char* label = letter == 'k'   ? "Adapter registry key: "
                            : letter == 'l' ? "Adapter location: "
                                            : "Adapter PDO: ";
        notice(label + utf8Of(text.data(), length) + "\n");
        return 0;
    }
    case 'p': {
        std::uint32_t port = 0;
        if (const LanLastError code = lan_adapter_port(family, index, port)) return static_cast<int>(code);
        notice(FormatText("Adapter port: %d\n", static_cast<int>(port)));
        return 0;
    }
    case 'u': {
        // Tested before any driver request, so the PCIe driver is not asked for USB link counters.
        if (pcie) return kUnknownLetter;
        LanUsb3LinkStats stats{};
        if (const LanLastError code = lan_usb3_link_stats(family, index, stats)) return static_cast<int>(code);
        printLinkCounters(stats);
        return 0;
    }
    case 'v': {
        LanDriverVersion version{};
        if (const LanLastError code = lan_driver_version(family, version)) return static_cast<int>(code);
        notice(FormatText("Driver Major Version %d\n", static_cast<int>(version.major)));
        notice(FormatText("Driver Minor Version %d\n", static_cast<int>(version.minor)));
        notice(FormatText("Driver Build Version %d\n", static_cast<int>(version.build)));
        notice(FormatText("Driver QFE Version %d\n", static_cast<int>(version.qfe)));
        return 0;
    }
    default:
        return kUnknownLetter;
    }
}

}  // namespace

int FindUsbLanAdapters(std::vector<std::string>& list) {
    list = get_qe1377_devices();
    if (!list.empty()) return static_cast<int>(list.size());
    return reportNoneFound(kUsbTexts);
}

int FindPcieLanAdapters(std::vector<std::string>& list) {
    list = get_QE1677_devices(0);
    if (!list.empty()) {
        // Set only after a successful search, so a failed one leaves the earlier value standing.
        g_pcieFamilyInUse = 1;
        return static_cast<int>(list.size());
    }
    return reportNoneFound(kPcieTexts);
}

int ListLanAdapters() {
    std::vector<std::string> usb;
    // Needed at the end only if neither family is found; it is then the USB error code and not a
    // count. A missing USB family has already been reported by this call, even when PCIe adapters
    // follow.
    const int usbResult = FindUsbLanAdapters(usb);
    if (!usb.empty()) {
        printList("\nList of Connected QE13XX Ethernet Bridging Devices\n", usb);
        // The texts are already copied into the list, so the adapters can be closed before the
        // PCIe search starts.
        OrvLANCloseAll();
    }
    // The PCIe search is given the number of USB adapters found, whereas FindPcieLanAdapters
    // passes 0.
    const std::vector<std::string> pcie = get_QE1677_devices(static_cast<int>(usb.size()));
    if (!pcie.empty()) {
        printList("\nList of Connected QE16XX Ethernet Controller Devices\n", pcie);
        OrvPCIECloseAll();
    }
    // One family is enough for success, whatever the search for the other one returned.
    if (!usb.empty() || !pcie.empty()) return 0;
    if (g_silentMode == 0) {
        std::cout << "\nNo QE16XX Ethernet Bridging Devices Found\n" << std::endl;
        ConsolePrint(kDeviceNotFound, g_silentMode, kColourError);
    }
    // With nothing found, the USB search decides the result; the PCIe search adds its fixed
    // message but no code of its own.
    return usbResult;
}

// Both wrappers hand over the family object itself, which showInfo needs to tell PCIe from USB.
int ShowUsbLanAdapterInfo(char letter, int index) { return showInfo(kQE1377Family, letter, index); }
int ShowPcieLanAdapterInfo(char letter, int index) { return showInfo(kQE1677Family, letter, index); }
