#pragma once
// The private control channel between the tools and the two Ethernet drivers: one control device
// per driver, one buffered device I/O control code, and one buffer that carries a command in and
// the answer out. The tools build requests with it and both drivers parse them with it, so this
// file is the single definition of the format; it needs nothing beyond the language.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>

static_assert(std::endian::native == std::endian::little,
              "the control channel is little-endian and is laid over memory as it stands");

// Control devices. Only the local system and administrators may open them.
inline constexpr const char* LAN_QE1377_DEVICE_NAME = "\\Device\\QE1377_IOCTL";
inline constexpr const char* LAN_QE1377_LINK_NAME = "\\DosDevices\\QE1377_IOCTL";
inline constexpr const char* LAN_QE1377_OPEN_NAME = "\\\\.\\QE1377_IOCTL";
inline constexpr const char* LAN_QE1677_DEVICE_NAME = "\\Device\\QE1677_IOCTL";
inline constexpr const char* LAN_QE1677_LINK_NAME = "\\DosDevices\\QE1677_IOCTL";
inline constexpr const char* LAN_QE1677_OPEN_NAME = "\\\\.\\QE1677_IOCTL";
inline constexpr const char* LAN_CONTROL_DEVICE_SDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Device type 0x12 (network), function 0x900, buffered, any access.
inline constexpr std::uint32_t IOCTL_LAN_CONTROL = 0x00122400;

// Major version in the upper 16 bits, minor in the lower 16.
inline constexpr std::uint32_t LAN_IOCTL_VERSION = 0x00020001;         // 2.1, what the tools send
inline constexpr std::uint32_t LAN_IOCTL_VERSION_1_2 = 0x00010002;     // the oldest still served
inline constexpr std::uint32_t LAN_IOCTL_VERSION_2_0 = 0x00020000;
inline constexpr std::uint32_t LAN_IOCTL_VERSION_REFUSED = 0x00020002; // and above: failed whole

inline constexpr std::size_t LAN_IOCTL_HEADER_SIZE = 16;
inline constexpr std::size_t LAN_IOCTL_MIN_ANSWER = 17;  // header and one data byte
inline constexpr std::size_t LAN_IOCTL_BUFFER_SIZE = 4096;  // the tools' request buffer
inline constexpr std::size_t LAN_IOCTL_DATA_SIZE = LAN_IOCTL_BUFFER_SIZE - LAN_IOCTL_HEADER_SIZE;

enum LanIoctlCommand : std::uint32_t {
    LAN_CMD_NOP = 0,
    LAN_CMD_EEPROM_READ_BYTE = 1,
    LAN_CMD_EEPROM_WRITE_BYTE = 2,
    LAN_CMD_EEPROM_READ_BLOCK = 3,
    LAN_CMD_EEPROM_WRITE_BLOCK = 4,
    LAN_CMD_EEPROM_COMMAND = 5,
    LAN_CMD_EEPROM_RELOAD = 6,
    LAN_CMD_DRIVER_VERSION = 7,
    LAN_CMD_REG_READ = 8,
    LAN_CMD_REG_WRITE = 9,
    LAN_CMD_PHY_READ = 10,
    LAN_CMD_PHY_WRITE = 11,
    LAN_CMD_STATISTICS = 12,
    LAN_CMD_ADAPTER_DUMP = 13,
    LAN_CMD_ADAPTER_FLAGS = 14,
    LAN_CMD_SET_LINK_MODE = 15,
    LAN_CMD_ADAPTER_MASK = 16,
    LAN_CMD_LOCATION = 17,
    LAN_CMD_DRIVER_KEY = 18,
    LAN_CMD_PDO_NAME = 19,
    LAN_CMD_ADDRESS = 20,
    LAN_CMD_OTP_READ_BYTE = 21,
    LAN_CMD_OTP_WRITE_BYTE = 22,
    LAN_CMD_OTP_READ_BLOCK = 23,
    LAN_CMD_OTP_WRITE_BLOCK = 24,
    LAN_CMD_OTP_COMMAND = 25,
    LAN_CMD_SET_LINK_STATE = 26,
    LAN_CMD_CABLE_TEST = 27,
    LAN_CMD_BUS_READ = 28,
    LAN_CMD_BUS_WRITE = 29,
    LAN_CMD_PHY_INDIRECT_READ = 30,
    LAN_CMD_PHY_INDIRECT_WRITE = 31,
};
inline constexpr std::uint32_t LAN_CMD_COUNT = 32;  // 32 and above: status 1 from both drivers

enum LanIoctlStatus : std::uint32_t {
    LAN_STATUS_SUCCESS = 0,
    LAN_STATUS_FAILED = 1,          // also the starting value of every processed request
    LAN_STATUS_NOT_ALLOWED = 2,     // DrvCmdMode 1 (W commands) or MdioDisable bit 1 (PHY commands)
    LAN_STATUS_BUFFER_TOO_SMALL = 3,
    LAN_STATUS_BUSY = 4,
    LAN_STATUS_BAD_VERSION = 5,
    LAN_STATUS_BAD_ADAPTER = 6,     // only ever in the driver's copy: the request fails whole
};

// The request and its answer share one buffer. The drivers see as many bytes as the caller
// passed, so a driver touches `data` only within the lengths of the call.
struct LanIoctlRequest {
    std::uint32_t version;
    std::uint32_t command;
    std::uint32_t slot;      // the adapter slot on the way in, the LanIoctlStatus on the way out
    std::uint32_t argument;  // u16 offset and u16 length, or one u32 (commands 5, 8-11, 25)
    std::uint8_t data[LAN_IOCTL_DATA_SIZE];

    constexpr std::uint16_t offset() const { return static_cast<std::uint16_t>(argument); }
    constexpr std::uint16_t length() const { return static_cast<std::uint16_t>(argument >> 16); }
    constexpr void setBlock(std::uint16_t blockOffset, std::uint16_t blockLength) {
        argument = blockOffset | static_cast<std::uint32_t>(blockLength) << 16;
    }
    constexpr std::uint32_t status() const { return slot; }
    constexpr void setStatus(LanIoctlStatus status) { slot = status; }
};
static_assert(sizeof(LanIoctlRequest) == LAN_IOCTL_BUFFER_SIZE);
static_assert(offsetof(LanIoctlRequest, slot) == 0x08);
static_assert(offsetof(LanIoctlRequest, argument) == 0x0C);
static_assert(offsetof(LanIoctlRequest, data) == 0x10);

// Adapter slots: 96 per driver, and three presence masks (bit n of mask k: slot 32k + n).
inline constexpr std::uint32_t LAN_MAX_SLOTS = 96;
inline constexpr std::uint32_t LAN_SLOT_MASKS = 3;

// Registry keyword DrvCmdMode: how an adapter takes part in the channel.
enum LanDrvCmdMode : std::uint32_t {
    LAN_DRV_CMD_NONE = 0,
    LAN_DRV_CMD_READ_ONLY = 1,  // commands marked write are refused with status 2
    LAN_DRV_CMD_ALL = 2,
};
inline constexpr std::uint32_t LAN_MDIO_DISABLE_PHY_COMMANDS = 0x2;  // MdioDisable bit 1

// Command words.
inline constexpr std::uint32_t LAN_EEPROM_COMMAND_FIELD = 0x70000000;  // any other bit: status 1
inline constexpr std::uint32_t LAN_EEPROM_WRITE_ENABLE = 0x20000000;
inline constexpr std::uint32_t LAN_EEPROM_WRITE_DISABLE = 0x10000000;
inline constexpr std::uint32_t LAN_EEPROM_ERASE_ALL = 0x60000000;
inline constexpr std::uint32_t LAN_OTP_POWER_DOWN = 0x01000000;
inline constexpr std::uint32_t LAN_OTP_BEFORE_READ = 0x02000000;
inline constexpr std::uint32_t LAN_OTP_BEFORE_PROGRAM = 0x06000002;

// LanPhyRegSpec, the u32 argument of the PHY commands.
using LanPhyRegSpec = std::uint32_t;
inline constexpr LanPhyRegSpec LAN_PHY_REGISTER_MASK = 0x0000001F;
inline constexpr LanPhyRegSpec LAN_PHY_PAGE_MASK = 0x001F0000;      // or the MMD device
inline constexpr LanPhyRegSpec LAN_PHY_ADDRESS_MASK = 0x1F000000;   // 0: the adapter's own PHY
inline constexpr LanPhyRegSpec LAN_PHY_EXTENDED = 0x20000000;
inline constexpr LanPhyRegSpec LAN_PHY_MMD = 0x40000000;
inline constexpr LanPhyRegSpec LAN_PHY_32BIT = 0x80000000;

// Bytes of the value behind a PHY command: 4 when bit 31 differs from (bit 29 and not bit 30).
// Tools and both drivers must agree on it for reads and writes.
constexpr std::uint32_t lan_phy_value_size(LanPhyRegSpec phyRegister) {
    const bool wide = (phyRegister & LAN_PHY_32BIT) != 0;
    const bool extendedOnly = (phyRegister & LAN_PHY_EXTENDED) != 0 && (phyRegister & LAN_PHY_MMD) == 0;
    return wide != extendedOnly ? 4 : 2;
}

// LanLinkMode, the u32 at 0x10 of LAN_CMD_SET_LINK_MODE.
enum LanLinkMode : std::uint32_t {
    LAN_LINK_MODE_NONE = 0,  // in an adapter record: no forced mode set
    LAN_LINK_10_HALF = 1,
    LAN_LINK_10_FULL = 2,
    LAN_LINK_100_HALF = 3,
    LAN_LINK_100_FULL = 4,
    LAN_LINK_1000_FULL = 5,
};

// How a driver checks the lengths of a call before it carries a command out. A rule that is not
// met answers status 1 with 17 bytes.
enum class LanLengthRule : std::uint8_t {
    None,              // no rule (a driver still reads no argument beyond the input)
    OutputAtLeast,     // output >= size
    InputExactly,      // input == size
    OutputBlock,       // output >= 16 + the length field
    InputBlock,        // input == 16 + the length field
    InputEepromBlock,  // as InputBlock, and 1 <= length, offset + length <= 512
    OutputPhyValue,    // output >= 16 + lan_phy_value_size
    InputPhyValue,     // input == 16 + lan_phy_value_size
    OutputDump,        // output >= size + the driver's dump size, else status 3
    OutputProperty,    // output >= 16 + the property text's length
    NotServed,         // this driver has no such command: status 1
};

struct LanCommandRule {
    LanIoctlCommand command;
    LanLengthRule pcieRule;  // the PCIe driver (both builds)
    std::uint16_t pcieSize;
    LanLengthRule usbRule;   // the USB driver
    std::uint16_t usbSize;
    bool write;              // refused under DrvCmdMode 1
    bool phy;                // refused with MdioDisable bit 1
    bool tools;              // the tools send it
};

// One row per command, in command order. The set-link commands read their argument at 0x10 and
// need an input of 20 and 17 bytes; the tools send them to the PCIe family only. The adapter
// mask row holds for versions 2.0 and 2.1, which are answered before any adapter is chosen (a
// shorter output fails the request whole); a request of an older version gets status 1.
inline constexpr LanCommandRule kLanCommandRules[LAN_CMD_COUNT] = {
    {LAN_CMD_NOP,                LanLengthRule::None,             0,   LanLengthRule::None,             0,  false, false, false},
    {LAN_CMD_EEPROM_READ_BYTE,   LanLengthRule::OutputAtLeast,    17,  LanLengthRule::OutputAtLeast,    17, false, false, true},
    {LAN_CMD_EEPROM_WRITE_BYTE,  LanLengthRule::InputExactly,     17,  LanLengthRule::InputExactly,     17, true,  false, true},
    {LAN_CMD_EEPROM_READ_BLOCK,  LanLengthRule::OutputBlock,      0,   LanLengthRule::OutputBlock,      0,  false, false, true},
    {LAN_CMD_EEPROM_WRITE_BLOCK, LanLengthRule::InputBlock,       0,   LanLengthRule::InputEepromBlock, 0,  true,  false, true},
    {LAN_CMD_EEPROM_COMMAND,     LanLengthRule::InputExactly,     17,  LanLengthRule::InputExactly,     17, true,  false, true},
    {LAN_CMD_EEPROM_RELOAD,      LanLengthRule::InputExactly,     17,  LanLengthRule::InputExactly,     17, true,  false, false},
    {LAN_CMD_DRIVER_VERSION,     LanLengthRule::OutputAtLeast,    32,  LanLengthRule::OutputAtLeast,    32, false, false, true},
    {LAN_CMD_REG_READ,           LanLengthRule::OutputAtLeast,    20,  LanLengthRule::OutputAtLeast,    20, false, false, true},
    {LAN_CMD_REG_WRITE,          LanLengthRule::InputExactly,     20,  LanLengthRule::InputExactly,     20, true,  false, true},
    {LAN_CMD_PHY_READ,           LanLengthRule::OutputPhyValue,   0,   LanLengthRule::OutputPhyValue,   0,  false, true,  true},
    {LAN_CMD_PHY_WRITE,          LanLengthRule::InputPhyValue,    0,   LanLengthRule::InputPhyValue,    0,  true,  true,  true},
    {LAN_CMD_STATISTICS,         LanLengthRule::OutputAtLeast,    212, LanLengthRule::OutputAtLeast,    204, false, false, true},
    {LAN_CMD_ADAPTER_DUMP,       LanLengthRule::OutputDump,       20,  LanLengthRule::OutputDump,       20, false, false, false},
    {LAN_CMD_ADAPTER_FLAGS,      LanLengthRule::OutputAtLeast,    20,  LanLengthRule::OutputAtLeast,    20, false, false, false},
    {LAN_CMD_SET_LINK_MODE,      LanLengthRule::None,             0,   LanLengthRule::None,             0,  true,  true,  true},
    {LAN_CMD_ADAPTER_MASK,       LanLengthRule::OutputAtLeast,    28,  LanLengthRule::OutputAtLeast,    28, false, false, true},
    {LAN_CMD_LOCATION,           LanLengthRule::OutputProperty,   0,   LanLengthRule::OutputProperty,   0,  false, false, true},
    {LAN_CMD_DRIVER_KEY,         LanLengthRule::OutputProperty,   0,   LanLengthRule::OutputProperty,   0,  false, false, true},
    {LAN_CMD_PDO_NAME,           LanLengthRule::OutputProperty,   0,   LanLengthRule::OutputProperty,   0,  false, false, true},
    {LAN_CMD_ADDRESS,            LanLengthRule::OutputAtLeast,    20,  LanLengthRule::OutputAtLeast,    20, false, false, true},
    {LAN_CMD_OTP_READ_BYTE,      LanLengthRule::OutputAtLeast,    17,  LanLengthRule::OutputAtLeast,    17, false, false, false},
    {LAN_CMD_OTP_WRITE_BYTE,     LanLengthRule::InputExactly,     17,  LanLengthRule::InputExactly,     17, true,  false, false},
    {LAN_CMD_OTP_READ_BLOCK,     LanLengthRule::OutputBlock,      0,   LanLengthRule::OutputBlock,      0,  false, false, true},
    {LAN_CMD_OTP_WRITE_BLOCK,    LanLengthRule::InputBlock,       0,   LanLengthRule::InputBlock,       0,  true,  false, true},
    {LAN_CMD_OTP_COMMAND,        LanLengthRule::InputExactly,     17,  LanLengthRule::InputExactly,     17, true,  false, true},
    {LAN_CMD_SET_LINK_STATE,     LanLengthRule::None,             0,   LanLengthRule::None,             0,  true,  false, true},
    {LAN_CMD_CABLE_TEST,         LanLengthRule::None,             0,   LanLengthRule::None,             0,  true,  true,  false},
    {LAN_CMD_BUS_READ,           LanLengthRule::OutputBlock,      0,   LanLengthRule::OutputAtLeast,    80, false, false, true},
    {LAN_CMD_BUS_WRITE,          LanLengthRule::InputBlock,       0,   LanLengthRule::NotServed,        0,  true,  false, true},
    {LAN_CMD_PHY_INDIRECT_READ,  LanLengthRule::OutputAtLeast,    18,  LanLengthRule::NotServed,        0,  false, false, false},
    {LAN_CMD_PHY_INDIRECT_WRITE, LanLengthRule::InputExactly,     18,  LanLengthRule::NotServed,        0,  true,  false, false},
};

// Whether a call meets `rule`. `extra` is what only the driver knows: the dump size for
// OutputDump, the property text's length for OutputProperty. The request's header must lie
// within the input.
constexpr bool lan_length_rule_met(LanLengthRule rule, std::uint32_t size, std::uint32_t inputLength,
                                   std::uint32_t outputLength, const LanIoctlRequest& request,
                                   std::uint32_t extra = 0) {
    const std::uint32_t block = LAN_IOCTL_HEADER_SIZE + request.length();
    const std::uint32_t phy = LAN_IOCTL_HEADER_SIZE + lan_phy_value_size(request.argument);
    switch (rule) {
    case LanLengthRule::None: return true;
    case LanLengthRule::OutputAtLeast: return outputLength >= size;
    case LanLengthRule::InputExactly: return inputLength == size;
    case LanLengthRule::OutputBlock: return outputLength >= block;
    case LanLengthRule::InputBlock: return inputLength == block;
    case LanLengthRule::InputEepromBlock:
        return inputLength == block && request.length() >= 1 &&
               static_cast<std::uint32_t>(request.offset()) + request.length() <= 512;
    case LanLengthRule::OutputPhyValue: return outputLength >= phy;
    case LanLengthRule::InputPhyValue: return inputLength == phy;
    case LanLengthRule::OutputDump: return outputLength >= size + extra;
    case LanLengthRule::OutputProperty: return outputLength >= LAN_IOCTL_HEADER_SIZE + extra;
    case LanLengthRule::NotServed: return false;
    }
    return false;
}

// Answer records, at 0x10 of the answer.

struct LanDriverVersion {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t build;
    std::uint32_t qfe;
};
static_assert(sizeof(LanDriverVersion) == 16);

// LanEthernetStats: u32 counters. The PCIe driver has two further counters that the USB driver's
// block lacks; each driver answers in its own layout. The named counters, with their positions in
// either layout and whether a driver keeps them from its own counts (UseRawStats 0).
inline constexpr std::uint32_t LAN_STATS_USB_COUNTERS = 47;
inline constexpr std::uint32_t LAN_STATS_PCIE_COUNTERS = 49;

struct LanStatsCounter {
    const char* name;
    std::uint8_t usbPosition;
    std::uint8_t pciePosition;
    bool kept;
};

inline constexpr LanStatsCounter kLanStatsCounters[] = {
    {"RxCrcErrors",                  0,  0,  true},
    {"RxAlignmentErrors",            1,  1,  true},
    {"RxFragmentErrors",             2,  2,  true},
    {"RxJabberErrors",               3,  3,  true},
    {"RxRuntFrameErrors",            4,  4,  true},
    {"RxFrameTooLongErrors",         5,  5,  false},
    {"RxDroppedFrames",              6,  6,  true},
    {"RxGoodUnicastBytes",           7,  7,  false},
    {"RxGoodBroadcastBytes",         8,  8,  false},
    {"RxGoodMulticastBytes",         9,  9,  false},
    {"RxGoodUnicastFrames",          10, 10, true},
    {"RxGoodBroadcastFrames",        11, 11, true},
    {"RxGoodMulticastFrames",        12, 12, true},
    {"RxPauseFrames",                13, 13, false},
    {"RxGood64ByteFrames",           14, 14, false},
    {"RxGood65To127ByteFrames",      15, 15, false},
    {"RxGood128To255ByteFrames",     16, 16, false},
    {"RxGood256To511ByteFrames",     17, 17, false},
    {"RxGood512To1023ByteFrames",    18, 18, false},
    {"RxGood1024To1518ByteFrames",   19, 19, false},
    {"RxGoodGreater1518ByteFrames",  20, 20, false},
    {"EeeRxLpiTransitions",          21, 22, true},
    {"EeeRxLpiTime",                 22, 23, true},
    {"TxCrcErrors",                  23, 24, false},
    {"TxExcessiveDeferralErrors",    24, 25, true},
    {"TxCarrierErrors",              25, 26, true},
    {"TxBadBytes",                   26, 27, false},
    {"TxSingleCollisions",           27, 28, true},
    {"TxMultipleCollisions",         28, 29, true},
    {"TxExcessiveCollisionErrors",   29, 30, true},
    {"TxLateCollisionErrors",        30, 31, true},
    {"TxGoodUnicastBytes",           31, 32, false},
    {"TxGoodBroadcastBytes",         32, 33, false},
    {"TxGoodMulticastBytes",         33, 34, false},
    {"TxGoodUnicastFrames",          34, 35, true},
    {"TxGoodBroadcastFrames",        35, 36, true},
    {"TxGoodMulticastFrames",        36, 37, true},
    {"TxPauseFrames",                37, 38, true},
    {"TxGood64ByteFrames",           38, 39, false},
    {"TxGood65To127ByteFrames",      39, 40, false},
    {"TxGood128To255ByteFrames",     40, 41, false},
    {"TxGood256To511ByteFrames",     41, 42, false},
    {"TxGood512To1023ByteFrames",    42, 43, false},
    {"TxGood1024To1518ByteFrames",   43, 44, false},
    {"TxGoodGreater1518ByteFrames",  44, 45, false},
    {"EeeTxLpiTransitions",          45, 47, true},
    {"EeeTxLpiTime",                 46, 48, true},
};
static_assert(std::size(kLanStatsCounters) == LAN_STATS_USB_COUNTERS);

// LanUsb3LinkStats: the USB driver's answer to LAN_CMD_BUS_READ, read from the bridge with one
// vendor IN request.
struct LanUsb3LinkStats {
    std::uint32_t LtssmU0U1Count;
    std::uint32_t LtssmU0U2Count;
    std::uint32_t LtssmU0U3Count;
    std::uint32_t LtssmWResetCount;
    std::uint32_t LtssmHResetCount;
    std::uint32_t LtssmU0RecovFailCount;
    std::uint32_t LtssmU1RecovFailCount;
    std::uint32_t LtssmU2RecovFailCount;
    std::uint32_t LtssmU3RecovFailCount;
    std::uint32_t LtssmPollFailCount;
    std::uint32_t LtssmU0RecovOkCount;
    std::uint32_t RxValidZeroCount;
    std::uint32_t RxStatus4Count;
    std::uint32_t RxStatus5Count;
    std::uint32_t RxStatus6Count;
    std::uint32_t RxStatus7Count;
};
static_assert(sizeof(LanUsb3LinkStats) == 64);
inline constexpr std::uint8_t LAN_USB3_LINK_STATS_REQUEST = 0xA3;  // vendor IN, type 0xC0

// LanCableTestResult: PHY page 1 registers 24, 25 and 26 after the test.
struct LanCableTestResult {
    std::uint16_t register24;
    std::uint16_t register25;
    std::uint16_t register26;
};
static_assert(sizeof(LanCableTestResult) == 6);
inline constexpr LanPhyRegSpec LAN_CABLE_TEST_CONTROL = 0x0004001D;  // write 0x8000, poll bit 15
inline constexpr LanPhyRegSpec LAN_CABLE_TEST_RESULTS[3] = {0x00010018, 0x00010019, 0x0001001A};

// The adapter dump: a u32 size, then that many bytes of the driver's own adapter state.
struct LanAdapterDumpHeader {
    std::uint32_t size;
};
