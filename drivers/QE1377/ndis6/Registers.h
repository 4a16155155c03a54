/*
 * Gives the driver's source files one shared set of 16-bit register offsets, two sizes and one way
 * to wait. An offset here goes to a register helper such as ReadMacRegister, and when the hardware
 * needs time the caller sleeps between two reads, as StopTransmit does with Sleep(10 * kMs).
 * Offsets and bit masks that just one part needs can stay in that part, as the transmit control
 * registers do in Send.cpp.
 */
#pragma once
// Registers of the bridge that more than one part of the driver addresses by name, and the waits
// every hardware poll is made of.

#include <cstdint>

#include "kernel/Status.h"
#include "kernel/ndis/Ndis.h"

namespace qe1377 {

namespace reg {
constexpr std::uint16_t kIdRev = 0x00;
constexpr std::uint16_t kHwConfig4 = 0x04;  // selects the OTP controller, the lite reset, GMII
constexpr std::uint16_t kInterruptStatus = 0x0C;
constexpr std::uint16_t kHwConfig = 0x10;
constexpr std::uint16_t kPowerControl = 0x14;
constexpr std::uint16_t kPortSelect = 0x24;
constexpr std::uint16_t kPortCommand = 0x28;
constexpr std::uint16_t kPortAddress = 0x2C;
constexpr std::uint16_t kPortData = 0x30;
constexpr std::uint16_t kEepromCommand = 0x40;
constexpr std::uint16_t kEepromData = 0x44;
constexpr std::uint16_t kScratch = 0x70;
constexpr std::uint16_t kUsbConfig0 = 0x80;
constexpr std::uint16_t kUsbConfig1 = 0x84;
constexpr std::uint16_t kBurstCap = 0x90;
constexpr std::uint16_t kBulkInDelay = 0x94;
constexpr std::uint16_t kReceiveMode = 0x98;
constexpr std::uint16_t kU1ExitLatency = 0xA0;
constexpr std::uint16_t kU2ExitLatency = 0xA4;
constexpr std::uint16_t kLinkPower = 0xA8;
constexpr std::uint16_t kUsbConfig2 = 0xAC;
constexpr std::uint16_t kReceiveFilter = 0xB0;
constexpr std::uint16_t kVlanType = 0xB4;
constexpr std::uint16_t kFifoControl = 0xC0;
constexpr std::uint16_t kFlowThresholds = 0xD0;
constexpr std::uint16_t kLtmFirst = 0xE0;  // six values, 0xE0 to 0xF4
constexpr std::uint16_t kMacControl = 0x100;
constexpr std::uint16_t kMacReceive = 0x104;
constexpr std::uint16_t kFlowControl = 0x10C;
constexpr std::uint16_t kAddressHigh = 0x118;
constexpr std::uint16_t kAddressLow = 0x11C;
constexpr std::uint16_t kMiiAccess = 0x120;
constexpr std::uint16_t kMiiData = 0x124;
constexpr std::uint16_t kRgmiiControl = 0x128;
constexpr std::uint16_t kEeeTxLpiRequestDelay = 0x130;
constexpr std::uint16_t kEeeTimeWaitTx = 0x134;
constexpr std::uint16_t kEeeTxLpiAutoExitDelay = 0x138;
constexpr std::uint16_t kWakeFilterCommand = 0x150;
constexpr std::uint16_t kWakeFilterMask = 0x200;
constexpr std::uint16_t kPerfectFilterHigh = 0x400;
constexpr std::uint16_t kPerfectFilterLow = 0x404;
constexpr std::uint16_t kRgmiiTxDelay = 0x708;
constexpr std::uint16_t kRgmiiRxDelay = 0x70C;
constexpr std::uint16_t kOtpControl = 0x900;
constexpr std::uint16_t kOtpStatus = 0x904;
// The offset means different things to the two controllers, so the one in use must be known before
// it is read or written.
constexpr std::uint16_t kOtpWindow = 0x1000;  // word controller: data; byte controller: power
constexpr std::uint16_t kOtpAddressHigh = 0x1004;
constexpr std::uint16_t kOtpAddressLow = 0x1008;
constexpr std::uint16_t kOtpProgramData = 0x1010;
constexpr std::uint16_t kOtpCommand = 0x1014;
constexpr std::uint16_t kOtpReadData = 0x1018;
constexpr std::uint16_t kOtpFunction = 0x1020;
constexpr std::uint16_t kOtpProgramMode = 0x1024;
constexpr std::uint16_t kOtpGo = 0x1028;
constexpr std::uint16_t kOtpProgramResult = 0x102C;
constexpr std::uint16_t kOtpByteStatus = 0x1030;
}  // namespace reg

inline constexpr std::uint32_t kNvmSize = 512;  // EEPROM and OTP bytes
// 128 words of 32 bits make 4096 bits, as many as there are 12-bit VLAN ids.
inline constexpr std::uint32_t kVlanTableWords = 128;
// A factor for Sleep: 10 * kMs is 10,000 microseconds, or 10 ms.
inline constexpr std::uint32_t kMs = 1000;  // microseconds, as NdisMSleep counts

// NdisMSleep may block, so callers must run at PASSIVE_LEVEL and hold no spin lock, such as the
// send lock.
inline void Sleep(std::uint32_t microseconds) { kern::ndis::mSleep(microseconds); }

}  // namespace qe1377
