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
#include <string>
#include <string_view>
#include <vector>

#include "sim/usb/HubFirmware.h"

namespace sim {

namespace {

constexpr TransferResult kStall{TransferStatus::Stall, 0};
constexpr std::uint32_t kLoadAddress = 0x4800;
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
// The I2C clock fragment's reload value: any byte.
constexpr std::size_t kI2cClockReloadOffset = 2;

// The model's own copy of each program, as the programs are written down (the tools' copies are
// theirs: a wrong byte in what the tools send must not be recognised).
constexpr std::string_view kProgramA =
    "02 80 91 AF F9 90 08 0A E0 44 04 F0 75 F9 10 E0 54 FB F0 90 24 08 74 06 F0 90 24 01 74 01 F0 90 "
    "24 00 E0 44 01 F0 90 24 00 E0 20 E0 F9 12 80 4D 90 24 08 74 9F F0 90 24 01 74 04 F0 90 24 00 E0 "
    "44 01 F0 90 24 00 E0 20 E0 F9 8F F9 22 90 24 08 74 05 F0 E4 A3 F0 90 24 01 74 02 F0 90 24 00 E0 "
    "44 01 F0 90 24 00 E0 20 E0 F9 90 24 11 E0 30 E0 1F 90 24 08 74 05 F0 E4 A3 F0 90 24 01 74 02 F0 "
    "90 24 00 E0 44 01 F0 90 24 00 E0 30 E0 DC 80 F7 22 02 80 03";
constexpr std::string_view kProgramB =
    "90 08 0A E0 44 04 F0 E4 FF E0 54 FB F0 90 24 00 E0 30 E1 06 E0 54 FD F0 7F 01 90 24 08 74 9F F0 "
    "90 24 01 74 04 F0 90 24 00 E0 44 01 F0 90 24 00 E0 20 E0 F9 EF 60 07 90 24 00 E0 44 02 F0 22 75 "
    "81 F6 02 F4 00";
constexpr std::string_view kReadProgram =
    "02 80 B6 A2 AF E4 33 78 F7 F6 C2 AF 90 40 3A E0 F5 F9 90 40 32 E0 FC A3 E0 FD A3 E0 FE A3 E0 FF "
    "90 40 3B E0 F8 A3 E0 F9 A3 E0 FA A3 E0 FB C3 EF 9B FF EE 9A FE ED 99 FD EC 98 FC 90 40 32 12 80 "
    "AA 90 40 32 A3 A3 E0 FE A3 E0 FB AA 06 90 40 32 A3 A3 E0 FE A3 E0 FF 90 40 39 E0 2F FF 90 40 38 "
    "E0 3E FE C3 EB 9F EA 9E 50 1F 8B 82 8A 83 E4 93 FF 90 40 36 E4 75 F0 01 12 80 94 85 F0 82 F5 83 "
    "EF F0 0B BB 00 01 0A 80 C4 75 F9 98 78 F7 E6 24 FF 92 AF 22 A3 F8 E0 C5 F0 25 F0 F0 E5 82 15 82 "
    "70 02 15 83 E0 C8 38 F0 E8 22 EC F0 A3 ED F0 A3 EE F0 A3 EF F0 22 02 80 03";
// The QH9207 invalidation: 130 bytes of code, zeros, and at 471 the jump to 0x8003 that the
// entry's jump leads to; 474 bytes.
constexpr std::string_view kInvalidationCode =
    "02 81 D7 AF F9 90 08 0A E0 44 04 F0 75 F9 10 E0 54 FB F0 12 80 4D 90 24 08 74 01 F0 E4 A3 "
    "F0 90 24 01 74 02 F0 12 80 59 12 80 68 12 80 4D 90 24 08 74 20 F0 E4 A3 F0 74 F0 A3 F0 E4 "
    "A3 F0 90 24 01 74 04 F0 12 80 59 12 80 68 8F F9 22 90 24 08 74 06 F0 90 24 01 74 01 F0 90 "
    "24 00 E0 44 01 F0 90 24 00 E0 20 E0 F9 22 90 24 08 74 05 F0 E4 A3 F0 90 24 01 74 02 F0 12 "
    "80 59 90 24 11 E0 20 E0 E7 22";
constexpr std::size_t kInvalidationSize = 474;
constexpr std::string_view kInvalidationEnd = "02 80 03";
// The I2C clock fragment, its reload byte (here 00) left out of the comparison.
constexpr std::string_view kI2cClockFragment = "75 8D 00 A2 AF C2 AF C2 8E 75 89 20 85 8D 8B C2 8F D2 8E 92 AF 22";

// Bytes written as two hexadecimal digits each, a blank after each.
std::vector<std::uint8_t> hexBytes(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

std::vector<std::uint8_t> invalidationProgram() {
    std::vector<std::uint8_t> bytes = hexBytes(kInvalidationCode);
    const std::vector<std::uint8_t> end = hexBytes(kInvalidationEnd);
    bytes.resize(kInvalidationSize - end.size(), 0x00);
    bytes.insert(bytes.end(), end.begin(), end.end());
    return bytes;
}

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
    static const std::vector<RamProgram> kPrograms = {
        {2, 0x8000, {0x10, 0x02}, hexBytes(kProgramA), std::nullopt, &HubFirmware::runProgramA},
        {4, 0xF400, {0x5E, 0x82}, hexBytes(kProgramB), std::nullopt, &HubFirmware::runProgramB},
        {2, 0x8000, {0x10, 0x02}, hexBytes(kReadProgram), std::nullopt, &HubFirmware::runReadProgram},
        {2, 0x8000, {0x10, 0x02}, invalidationProgram(), std::nullopt, &HubFirmware::runInvalidateProgram},
        {2, 0xA000, {0x14, 0x02}, hexBytes(kI2cClockFragment), kI2cClockReloadOffset, &HubFirmware::runI2cClockFragment},
    };
    return kPrograms;
}

const HubFirmware::RamProgram* HubFirmware::loadedProgram(std::uint16_t runAddress) const {
    for (const RamProgram& p : ramPrograms()) {
        if (p.asicType != generation_.asicType || p.runAddress != runAddress) continue;
        if (memory_.read(kOverlay) != p.overlay[0] || memory_.read(kOverlay + 1) != p.overlay[1]) continue;
        bool same = true;
        for (std::size_t i = 0; same && i < p.bytes.size(); ++i) {
            same = i == p.parameterByte || memory_.read(kLoadAddress + static_cast<std::uint32_t>(i)) == p.bytes[i];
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
    i2cClockReload_ = memory_.read(kLoadAddress + kI2cClockReloadOffset);
    return true;
}

// Code space as a program in RAM sees it: below 0x8000 the 32 KB bank of the flash that bits 5
// and 6 of the bank register select; from 0x8000 the RAM the overlay maps there.
std::uint8_t HubFirmware::bankedCodeByte(std::uint8_t bank, std::uint16_t address) const {
    if (address >= kOverlaidCode) return memory_.read(kLoadAddress + (address - kOverlaidCode));
    return flashCodeByte(((bank >> 5) & 3u) * kBankSize + address);
}

std::uint8_t HubFirmware::flashCodeByte(std::uint32_t address) const {
    if (!flash_.present()) return 0x00;
    return flash_.bytes()[address % flash_.bytes().size()];
}

}  // namespace sim
