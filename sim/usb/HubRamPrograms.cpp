// Programs a host loads into a 16-bit hub's RAM at XDATA 0x4800 and runs with request 0x05 out
// (wIndex 0, no data), wValue the code address the program runs at. The firmware runs only the
// programs it knows, byte for byte, and only while XDATA 0x0844 maps its RAM where the program
// runs:
//   program A  (QH9207)  10 02 -> 0x8000: write enable, wait, JEDEC ID (the ID at XDATA 0x2411)
//   program B  (QH21XX)  5E 82 -> 0xF400: JEDEC ID (at XDATA 0x2411)
//   read       (QH9207)  10 02 -> 0x8000: 1024 bytes of the flash through a code bank to 0x4C00
//   invalidate (QH9207)  10 02 -> 0x8000: unprotect, then erase the 4 KB sector at 0xF000
//   I2C clock  (QH9207)  14 02 -> 0xA000: the I2C master's clock reload from the fragment
// The programs drive the hub's own SPI controller, not the pass-through: the bytes to send at
// XDATA 0x2408, the count at 0x2401, the start bit 0 of 0x2400; the bytes clocked in land from
// 0x2410 on, the whole cycle. A program whose wait for the chip runs out stalls the request.

#include <algorithm>
#include <functional>

#include "hub/ramprograms/RamPrograms.h"
#include "sim/usb/HubFirmware.h"

namespace sim {

namespace {

constexpr TransferResult kStall{TransferStatus::Stall, 0};
constexpr std::uint32_t kOverlay = 0x0844;
constexpr std::uint32_t kClockControl = 0x080A;
constexpr std::uint8_t kClockBit = 0x04;
constexpr std::uint32_t kControllerOut = 0x2408, kControllerCount = 0x2401, kControllerIn = 0x2410;
// The read program's parameter block: flash address (4 bytes, most significant first), the
// destination (2, most significant first), the count (2), the code bank register's value, then
// the flash address of the bank's start (4 bytes, most significant first).
constexpr std::uint32_t kReadBlock = 0x4032;
constexpr std::uint32_t kReadBlockDestination = kReadBlock + 4, kReadBlockCount = kReadBlock + 6,
                        kReadBlockBank = kReadBlock + 8;
constexpr std::uint32_t kBankSize = 0x8000;
constexpr std::uint32_t kOverlaidCode = 0x8000;
constexpr std::uint16_t kInvalidatedSector = 0xF000;

TransferResult ok() { return {TransferStatus::Ok, 0}; }

}  // namespace

struct HubFirmware::RamProgram {
    std::uint8_t asicType;
    std::uint16_t runAddress;
    std::uint8_t overlay[2];
    std::vector<std::uint8_t> bytes;
    std::optional<std::size_t> parameterByte;  // a byte the caller fills in
    bool (HubFirmware::*run)();
};

const std::vector<HubFirmware::RamProgram>& HubFirmware::ramPrograms() {
    using namespace ram_program;
    auto bytesOf = [](const auto& program) { return std::vector<std::uint8_t>(program.begin(), program.end()); };
    static const std::vector<RamProgram> kPrograms = {
        {2, 0x8000, {0x10, 0x02}, bytesOf(ProgramA()), std::nullopt, &HubFirmware::runProgramA},
        {4, 0xF400, {0x5E, 0x82}, bytesOf(ProgramB()), std::nullopt, &HubFirmware::runProgramB},
        {2, 0x8000, {0x10, 0x02}, bytesOf(ReadProgram()), std::nullopt, &HubFirmware::runReadProgram},
        {2, 0x8000, {0x10, 0x02}, bytesOf(QH9207InvalidateProgram()), std::nullopt, &HubFirmware::runInvalidateProgram},
        {2, 0xA000, {0x14, 0x02}, bytesOf(I2cClockFragment(0)), kI2cClockReloadOffset, &HubFirmware::runI2cClockFragment},
    };
    return kPrograms;
}

const HubFirmware::RamProgram* HubFirmware::loadedProgram(std::uint16_t runAddress) const {
    for (const RamProgram& p : ramPrograms()) {
        if (p.asicType != generation_.asicType || p.runAddress != runAddress) continue;
        if (memory_.read(kOverlay) != p.overlay[0] || memory_.read(kOverlay + 1) != p.overlay[1]) continue;
        bool same = true;
        for (std::size_t i = 0; same && i < p.bytes.size(); ++i) {
            same = i == p.parameterByte || memory_.read(ram_program::kLoadAddress + static_cast<std::uint32_t>(i)) == p.bytes[i];
        }
        if (same) return &p;
    }
    return nullptr;
}

TransferResult HubFirmware::runRamProgram(std::uint16_t runAddress) {
    const RamProgram* program = loadedProgram(runAddress);
    if (program == nullptr) return kStall;
    return (this->*program->run)() ? ok() : kStall;
}

std::vector<std::uint8_t> HubFirmware::controllerCycle(std::span<const std::uint8_t> out, std::uint8_t total) {
    memory_.write(kControllerOut, out);
    memory_.write(kControllerCount, total);
    const std::vector<std::uint8_t> in = clockChip(out, total);
    memory_.write(kControllerIn, in);
    return in;
}

bool HubFirmware::controllerWaitReady() {
    const std::uint8_t readStatus[] = {0x05, 0x00};
    return waitForChip(SpiNorFlash::kBusy, [&] { return controllerCycle(readStatus, 2)[1]; });
}

// Programs A, B and ours start with the same pulse on XDATA 0x080A: bit 2 set, then cleared.
void HubFirmware::pulseClockControl() {
    memory_.write(kClockControl, static_cast<std::uint8_t>(memory_.read(kClockControl) & ~kClockBit));
}

bool HubFirmware::runProgramA() {
    pulseClockControl();
    const std::uint8_t writeEnable[] = {0x06}, readId[] = {0x9F};
    controllerCycle(writeEnable, 1);
    if (!controllerWaitReady()) return false;
    controllerCycle(readId, 4);
    return true;
}

bool HubFirmware::runProgramB() {
    pulseClockControl();
    const std::uint8_t readId[] = {0x9F};
    controllerCycle(readId, 4);
    return true;
}

bool HubFirmware::runInvalidateProgram() {
    pulseClockControl();
    const std::uint8_t writeEnable[] = {0x06}, unprotect[] = {0x01, 0x00};
    const std::uint8_t erase[] = {0x20, 0x00, kInvalidatedSector >> 8, kInvalidatedSector & 0xFF};
    controllerCycle(writeEnable, 1);
    controllerCycle(unprotect, 2);
    if (!controllerWaitReady()) return false;
    controllerCycle(writeEnable, 1);
    controllerCycle(erase, 4);
    return controllerWaitReady();
}

// The read program stores the address less the bank's start back into the block, then copies
// `count` code bytes from that offset (16 bits) of the bank to the destination, which it advances.
bool HubFirmware::runReadProgram() {
    std::uint32_t address = 0, base = 0;
    for (std::uint32_t i = 0; i < 4; ++i) address = address << 8 | memory_.read(kReadBlock + i);
    for (std::uint32_t i = 1; i <= 4; ++i) base = base << 8 | memory_.read(kReadBlockBank + i);
    const std::uint8_t bank = memory_.read(kReadBlockBank);
    const std::uint32_t offset = address - base;
    for (std::uint32_t i = 0; i < 4; ++i) memory_.write(kReadBlock + i, static_cast<std::uint8_t>(offset >> (24 - 8 * i)));
    std::uint16_t from = static_cast<std::uint16_t>(offset);
    const auto end = static_cast<std::uint16_t>(from + (memory_.read(kReadBlockCount) << 8 | memory_.read(kReadBlockCount + 1)));
    std::uint16_t to = static_cast<std::uint16_t>(memory_.read(kReadBlockDestination) << 8 | memory_.read(kReadBlockDestination + 1));
    for (; from < end; ++from, ++to) memory_.write(to, bankedCodeByte(bank, from));
    memory_.write(kReadBlockDestination, static_cast<std::uint8_t>(to >> 8));
    memory_.write(kReadBlockDestination + 1, static_cast<std::uint8_t>(to));
    return true;
}

bool HubFirmware::runI2cClockFragment() {
    i2cClockReload_ = memory_.read(ram_program::kLoadAddress + ram_program::kI2cClockReloadOffset);
    return true;
}

// Code space as a program in RAM sees it: below 0x8000 the 32 KB bank of the flash that bits 5
// and 6 of the bank register select; from 0x8000 the RAM the overlay maps there.
std::uint8_t HubFirmware::bankedCodeByte(std::uint8_t bank, std::uint16_t address) const {
    if (address >= kOverlaidCode) return memory_.read(ram_program::kLoadAddress + (address - kOverlaidCode));
    return flashCodeByte(((bank >> 5) & 3u) * kBankSize + address);
}

std::uint8_t HubFirmware::flashCodeByte(std::uint32_t address) const {
    if (!flash_.present()) return 0x00;
    return flash_.bytes()[address % flash_.bytes().size()];
}

}  // namespace sim
