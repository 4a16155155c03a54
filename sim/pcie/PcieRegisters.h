#pragma once
// The controller's BAR0 registers whose bits are not plain storage: one row per register, in
// address order, with the kind of each bit. A register not listed is storage (reads what was
// written, 0 after reset). What writing a register sets off (the EEPROM, OTP and MDIO commands,
// the soft reset, the data port) is the controller's; this table says only how the bits keep
// their values.
//
//   readOnly          bits software cannot change (the device sets them)
//   writeOneToClear   bits a 1 clears and a 0 leaves
//   selfClearing      bits a 1 starts something and the device clears when it is done
//   set / clear pairs two addresses over one hidden word: a 1 written to the set register sets
//                     the bit, to the clear register clears it; both read the word

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sim {

enum class RegisterKind { Bits, SetOf, ClearOf };

struct RegisterRow {
    std::uint32_t offset;
    std::string_view name;
    RegisterKind kind = RegisterKind::Bits;
    std::uint32_t readOnly = 0;
    std::uint32_t writeOneToClear = 0;
    std::uint32_t selfClearing = 0;
    std::uint32_t resetValue = 0;
    std::uint32_t pair = 0;  // SetOf and ClearOf: the offset of the word's other register
};

namespace reg {
constexpr std::uint32_t kIdRev = 0x000;
constexpr std::uint32_t kFpgaRev = 0x004;
constexpr std::uint32_t kVlanType = 0x008;
constexpr std::uint32_t kHwConfig = 0x010;
constexpr std::uint32_t kPmtControl = 0x014;
constexpr std::uint32_t kPortSelect = 0x024;
constexpr std::uint32_t kPortCommand = 0x028;
constexpr std::uint32_t kPortAddress = 0x02C;
constexpr std::uint32_t kPortData = 0x030;
constexpr std::uint32_t kEepromCommand = 0x040;
constexpr std::uint32_t kEepromData = 0x044;
constexpr std::uint32_t kDmaStatus = 0x0A0;
constexpr std::uint32_t kRxDmaCommand = 0x0AC;
constexpr std::uint32_t kTxDmaCommand = 0x0C4;
constexpr std::uint32_t kMacControl = 0x100;
constexpr std::uint32_t kMacRxControl = 0x104;
constexpr std::uint32_t kMacTxControl = 0x108;
constexpr std::uint32_t kMacAddressHigh = 0x118;  // bytes 4-5
constexpr std::uint32_t kMacAddressLow = 0x11C;   // bytes 0-3
constexpr std::uint32_t kMiiAccess = 0x120;
constexpr std::uint32_t kMiiData = 0x124;
constexpr std::uint32_t kWakeControl = 0x140;
constexpr std::uint32_t kWakeStatus = 0x144;  // bits 6:0 rewritten by each frame wake
constexpr std::uint32_t kIntStatus = 0x780;
constexpr std::uint32_t kIntEnableSet = 0x788;
constexpr std::uint32_t kIntEnableClear = 0x78C;
constexpr std::uint32_t kVectorEnableSet = 0x794;
constexpr std::uint32_t kVectorEnableClear = 0x798;
constexpr std::uint32_t kVectorAutoMask = 0x79C;
constexpr std::uint32_t kRxVectorMap = 0x7A0;
constexpr std::uint32_t kTxVectorMap = 0x7A4;
constexpr std::uint32_t kOtherVectorMap = 0x7A8;
constexpr std::uint32_t kRxModerationMap = 0x7B0;
constexpr std::uint32_t kTxModerationMap = 0x7B4;
constexpr std::uint32_t kModerationTimer0 = 0x7C0;  // + 4 t
constexpr std::uint32_t kAddressFilter0 = 0x400;    // + 8 k: high word, then the low word
constexpr std::uint32_t kReceiveFilter = 0x508;
constexpr std::uint32_t kIndirectData = 0x904;
constexpr std::uint32_t kIndirectCommand = 0x908;
constexpr std::uint32_t kDmaConfig = 0xC00;
constexpr std::uint32_t kChannelEnable = 0xC0C;
constexpr std::uint32_t kChannelStatus = 0xC10;
constexpr std::uint32_t kChannelIntEnableSet = 0xC14;
constexpr std::uint32_t kChannelIntEnableClear = 0xC18;
constexpr std::uint32_t kRxChannelBase = 0xC40;  // + 0x40 n, ten registers each
constexpr std::uint32_t kTxChannelBase = 0xD40;
// Registers of a channel block, by offset from its base.
constexpr std::uint32_t kChannelRingSize = 0x04;
constexpr std::uint32_t kChannelRingHigh = 0x08;
constexpr std::uint32_t kChannelRingLow = 0x0C;
constexpr std::uint32_t kChannelWriteBackHigh = 0x10;
constexpr std::uint32_t kChannelWriteBackLow = 0x14;
constexpr std::uint32_t kChannelHead = 0x18;
constexpr std::uint32_t kChannelTail = 0x1C;
constexpr std::uint32_t kChannelErrorStatus = 0x20;  // the ninth register of a channel block
constexpr std::uint32_t kChannelControl = 0x24;      // the tenth
constexpr std::uint32_t kOtpPowerDown = 0x1000;
constexpr std::uint32_t kOtpAddressHigh = 0x1004;
constexpr std::uint32_t kOtpAddressLow = 0x1008;
constexpr std::uint32_t kOtpProgramData = 0x1010;
constexpr std::uint32_t kOtpCommand = 0x1014;
constexpr std::uint32_t kOtpReadData = 0x1018;
constexpr std::uint32_t kOtpFunction = 0x1020;
constexpr std::uint32_t kOtpProgramControl = 0x1024;
constexpr std::uint32_t kOtpGo = 0x1028;
constexpr std::uint32_t kOtpProgramResult = 0x102C;
constexpr std::uint32_t kOtpStatus = 0x1030;
constexpr std::uint32_t kRxCounters = 0x1200;  // 24 words
constexpr std::uint32_t kTxCounters = 0x1280;  // 25 words
}  // namespace reg

// Bits of the registers above.
namespace bit {
constexpr std::uint32_t kSoftReset = 1u << 1;         // 0x010
constexpr std::uint32_t kReload = 0xFD0;              // 0x010: any of them runs the loader again
constexpr std::uint32_t kAddressLoaded = 1u << 12;    // 0x010
constexpr std::uint32_t kDeviceReady = 1u << 7;       // 0x014
constexpr std::uint32_t kPhyReset = 1u << 4;          // 0x014
constexpr std::uint32_t kPortDone = 1u << 31;         // 0x024
constexpr std::uint32_t kEepromBusy = 1u << 31;       // 0x040
constexpr std::uint32_t kEepromTimedOut = 1u << 10;   // 0x040
constexpr std::uint32_t kEepromLoaded = 1u << 9;      // 0x040
constexpr std::uint32_t kCycleBusy = 1u << 0;         // 0x120, 0x908
constexpr std::uint32_t kCycleWrite = 1u << 1;        // 0x120, 0x908
constexpr std::uint32_t kMasterEnable = 1u << 0;      // 0x788 / 0x78C
constexpr std::uint32_t kIntPending = 1u << 0;        // 0x780
constexpr std::uint32_t kIntDmaEvent = 1u << 10;      // 0x780
constexpr std::uint32_t kIntTx = 1u << 16;            // 0x780
constexpr std::uint32_t kIntRx0 = 1u << 24;           // 0x780, + n
constexpr std::uint32_t kOtpDown = 1u << 0;           // 0x1000
constexpr std::uint32_t kOtpBusy = 1u << 0;           // 0x1030
constexpr std::uint32_t kOtpProgram = 1u << 3;        // 0x1024
}  // namespace bit

constexpr RegisterRow kRegisterRows[] = {
    {.offset = reg::kIdRev, .name = "ETH_ID_REV", .readOnly = ~0u},
    {.offset = reg::kFpgaRev, .name = "ETH_FPGA_REV", .readOnly = ~0u},
    {.offset = reg::kHwConfig, .name = "hardware configuration", .readOnly = bit::kAddressLoaded, .selfClearing = bit::kSoftReset | bit::kReload,
     .resetValue = 0x00F00000},
    {.offset = reg::kPmtControl, .name = "power management control", .readOnly = bit::kDeviceReady,
     .selfClearing = bit::kPhyReset, .resetValue = bit::kDeviceReady},
    {.offset = reg::kPortSelect, .name = "data port select", .readOnly = bit::kPortDone},
    {.offset = reg::kEepromCommand, .name = "EEPROM command", .readOnly = 0x0FFFF800,
     .writeOneToClear = bit::kEepromTimedOut | bit::kEepromLoaded, .selfClearing = bit::kEepromBusy},
    {.offset = reg::kEepromData, .name = "EEPROM data", .readOnly = 0xFFFFFF00},
    {.offset = reg::kDmaStatus, .name = "DMA status", .writeOneToClear = ~0u},
    {.offset = reg::kRxDmaCommand, .name = "receive DMA command", .selfClearing = 0x0FF00000},
    {.offset = reg::kTxDmaCommand, .name = "transmit DMA command", .selfClearing = 0x01100000},
    {.offset = reg::kMacControl, .name = "MAC control", .resetValue = 1u << 19},
    {.offset = reg::kMacRxControl, .name = "MAC receive control", .writeOneToClear = 1u << 1, .resetValue = 1u << 1},
    {.offset = reg::kMacTxControl, .name = "MAC transmit control", .writeOneToClear = 1u << 1, .resetValue = 1u << 1},
    {.offset = reg::kMiiAccess, .name = "MDIO access", .selfClearing = bit::kCycleBusy},
    {.offset = reg::kMiiData, .name = "MDIO data", .readOnly = 0xFFFF0000},
    {.offset = reg::kWakeStatus, .name = "wake status", .readOnly = 0x7F, .writeOneToClear = ~0x7Fu},
    {.offset = reg::kIntStatus, .name = "interrupt status", .readOnly = ~0u},
    {.offset = reg::kIntEnableSet, .name = "interrupt enable set", .kind = RegisterKind::SetOf, .pair = reg::kIntEnableClear},
    {.offset = reg::kIntEnableClear, .name = "interrupt enable clear", .kind = RegisterKind::ClearOf, .pair = reg::kIntEnableSet},
    {.offset = reg::kVectorEnableSet, .name = "vector unmask", .kind = RegisterKind::SetOf,
     .pair = reg::kVectorEnableClear},
    {.offset = reg::kVectorEnableClear, .name = "vector mask", .kind = RegisterKind::ClearOf,
     .pair = reg::kVectorEnableSet},
    {.offset = reg::kVectorAutoMask, .name = "vector auto-mask", .readOnly = 0xFFFFFF00},
    {.offset = reg::kIndirectData, .name = "indirect data", .readOnly = 0xFFFF0000},
    {.offset = reg::kIndirectCommand, .name = "indirect command", .selfClearing = bit::kCycleBusy},
    {.offset = reg::kChannelEnable, .name = "channel enable", .selfClearing = 0x01010F0F},
    {.offset = reg::kChannelStatus, .name = "channel status", .writeOneToClear = ~0u, .resetValue = 0x0000F100},
    {.offset = reg::kChannelIntEnableSet, .name = "channel interrupt enable set", .kind = RegisterKind::SetOf,
     .pair = reg::kChannelIntEnableClear},
    {.offset = reg::kChannelIntEnableClear, .name = "channel interrupt enable clear", .kind = RegisterKind::ClearOf,
     .pair = reg::kChannelIntEnableSet},
    {.offset = reg::kRxChannelBase + reg::kChannelErrorStatus, .name = "receive channel 0 error status",
     .writeOneToClear = ~0u},
    {.offset = reg::kRxChannelBase + 0x40 + reg::kChannelErrorStatus, .name = "receive channel 1 error status",
     .writeOneToClear = ~0u},
    {.offset = reg::kRxChannelBase + 0x80 + reg::kChannelErrorStatus, .name = "receive channel 2 error status",
     .writeOneToClear = ~0u},
    {.offset = reg::kRxChannelBase + 0xC0 + reg::kChannelErrorStatus, .name = "receive channel 3 error status",
     .writeOneToClear = ~0u},
    {.offset = reg::kTxChannelBase + reg::kChannelErrorStatus, .name = "transmit channel error status",
     .writeOneToClear = ~0u},
    {.offset = reg::kOtpPowerDown, .name = "OTP power-down", .resetValue = bit::kOtpDown},
    {.offset = reg::kOtpReadData, .name = "OTP read data", .readOnly = ~0u},
    {.offset = reg::kOtpProgramControl, .name = "OTP program control", .selfClearing = bit::kOtpProgram},
    {.offset = reg::kOtpGo, .name = "OTP go", .selfClearing = 1},
    {.offset = reg::kOtpProgramResult, .name = "OTP program result", .readOnly = ~0u},
    {.offset = reg::kOtpStatus, .name = "OTP status", .readOnly = ~0u},
};

// The row of a register, or nothing for plain storage. Statistics counters (0x1200 to 0x12E0)
// are read-only without a row of their own.
const RegisterRow* registerRow(std::uint32_t offset);

}  // namespace sim
