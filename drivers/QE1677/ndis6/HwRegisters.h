#pragma once
// Registers of the controller's window that the access routines, the PHY bring-up, the hardware
// bring-up and the control device address by name.

#include <cstdint>

#include "drivers/QE1677/ndis6/Image.h"
#include "kernel/Context.h"

namespace qe1677::inline QE1677_IMAGE {

// Register offsets this file and the bring-up share.
namespace reg {
constexpr std::uint32_t kIdRev = 0x000;
constexpr std::uint32_t kFpgaRev = 0x004;
constexpr std::uint32_t kHwConfig = 0x010;
constexpr std::uint32_t kPhyControl = 0x014;
constexpr std::uint32_t kPortSelect = 0x024;
constexpr std::uint32_t kPortCommand = 0x028;
constexpr std::uint32_t kPortAddress = 0x02C;
constexpr std::uint32_t kPortData = 0x030;
constexpr std::uint32_t kEepromCommand = 0x040;
constexpr std::uint32_t kEepromData = 0x044;
constexpr std::uint32_t kMacControl = 0x100;
constexpr std::uint32_t kMiiAccess = 0x120;
constexpr std::uint32_t kMiiData = 0x124;
constexpr std::uint32_t kIndirectData = 0x904;
constexpr std::uint32_t kIndirectCommand = 0x908;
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
// The DMA channels' error status (write-one-to-clear): receive channels 0-3, the transmit channel.
constexpr std::uint32_t kRxChannelErrorStatus[] = {0xC60, 0xCA0, 0xCE0, 0xD20};
constexpr std::uint32_t kTxChannelErrorStatus = 0xD60;
constexpr std::uint32_t kRxCounterBlock = 0x1200;
constexpr std::uint32_t kTxCounterBlock = 0x1280;
}  // namespace reg

// A sleep of virtual time at PASSIVE level, as NdisMSleep takes it.
inline void SleepMicroseconds(std::uint32_t microseconds) {
    kern::sleepFor(static_cast<sim::Nanos>(microseconds) * sim::kMicrosecond);
}

constexpr std::uint16_t kNvmSize = 512;  // EEPROM and OTP bytes
constexpr std::uint32_t kVlanTableWords = 128;

}  // namespace qe1677
