#pragma once
// The programs the tools load into a 16-bit hub's RAM at XDATA 0x4800 and run with vendor
// request 5 once the RAM is overlaid on the microcontroller's code space (XDATA 0x0844). One copy
// of each, shared by the hub services that send them and the simulated hub that recognises them.

#include <array>
#include <cstddef>
#include <cstdint>

namespace ram_program {

inline constexpr std::uint16_t kLoadAddress = 0x4800;

// Program A (ASIC type 2, run at code 0x8000): write enable, then the JEDEC ID into the SPI
// controller's receive buffer, ID bytes at XDATA 0x2411.
const std::array<std::uint8_t, 148>& ProgramA();

// Program B (ASIC type 4, run at code 0xF400): the JEDEC ID at XDATA 0x2411, the controller's
// mode bit 1 of XDATA 0x2400 cleared around the command and put back.
const std::array<std::uint8_t, 69>& ProgramB();

// The read program (ASIC type 2, run at code 0x8000): copies 1024 bytes of the flash, seen
// through the code bank its 13-byte parameter block at XDATA 0x4032 names, to XDATA 0x4C00.
const std::array<std::uint8_t, 185>& ReadProgram();

// Our QH9207 invalidation program (run at code 0x8000), in program A's style: write enable,
// status register cleared (the part unprotected), write enable, the 4 KB sector erase of the
// image signature at flash address 0xF000, each step waiting until the part is ready.
const std::array<std::uint8_t, 474>& QH9207InvalidateProgram();

// Our QH9207 I2C clock fragment (run at code 0xA000): timer 1, which clocks the I2C master,
// restarted in 8-bit auto-reload mode with the reload value at byte kI2cClockReloadOffset.
inline constexpr std::size_t kI2cClockFragmentSize = 22;
inline constexpr std::size_t kI2cClockReloadOffset = 2;
std::array<std::uint8_t, kI2cClockFragmentSize> I2cClockFragment(std::uint8_t reload);

}  // namespace ram_program
