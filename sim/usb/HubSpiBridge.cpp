// The hub's SPI bridge: the host drives the flash beside the hub through vendor requests on the
// controller function (bmRequestType 0x41 or 0x40, no data unless said):
//   0x60 out  enter SPI pass-through           0x62 out  leave it
//   0x61 out  one chip-select cycle of wValue bytes, the data first (MOSI high after them); the
//             bytes clocked in wait at the capture address (XDATA 0x4A10, 0xBFD22310 on the
//             32-bit chips), all of them in the full-duplex layout, else those after the data
//   0x61 out  wIndex 0x0400, data "SPID", busy mask, 0x05, quad flag, duplex flag, command: the
//             headed form: the cycle of wValue - 8 bytes, then the hub polls the status until the
//             busy mask clears before it completes (QH65XX revision 0xB1; QH17XX once bit 5 of
//             0xBFD23409 is set; others clock the data as it is)
//   0x63 out  data: address, 4 bytes, most significant first: the hub lifts the part's
//             protection and erases that 4 KB sector itself (write enable, 0x20), waiting for each
//   0x64 out  data: 0xAD, address, words: the hub programs them with auto-address-increment,
//             waiting after each word, and ends with write disable
// A request that needs the pass-through is stalled outside it, as is every one of them on a hub
// without an SPI port, and a request whose wait for the chip runs out.

#include <algorithm>

#include "sim/usb/HubFirmware.h"

namespace sim {

namespace {

constexpr TransferResult kStall{TransferStatus::Stall, 0};
constexpr std::uint16_t kHeadedIndex = 0x0400;
constexpr std::uint8_t kHeadMark[] = {'S', 'P', 'I', 'D'};
constexpr std::size_t kHeadSize = 8, kMaxCycle = 1024;
// The longest the hub waits for the chip: longer than any erase of the parts it carries.
constexpr Nanos kChipWaitLimit = 10 * kSecond;
// How often the hub asks the chip again when the chip says busy with nothing under way (a part
// that does not hear the hub reads 0xFF).
constexpr Nanos kChipPollInterval = 100 * kMicrosecond;
constexpr std::uint32_t kQuadRegister = 0xBF802400;
constexpr std::uint8_t kQuadBit = 0x40;
constexpr std::uint32_t kDuplexRegister = 0xBF800814;
constexpr std::uint8_t kDuplexBit = 0x08;
constexpr std::uint32_t kSpiControl = 0xBFD23409;
constexpr std::uint8_t kHeadedBit = 0x20;
constexpr std::uint32_t kPinMode = 0xBF800C1B, kHoldPin = 0xBF80090B, kProtectPin = 0xBF80092B;
constexpr std::uint8_t kQh65xx = 6, kQh17xx = 7;
constexpr std::uint8_t kHeadedRevision = 0xB1, kHalfDuplexRevision = 0xA0;

TransferResult ok(std::size_t length) { return {TransferStatus::Ok, static_cast<std::uint32_t>(length)}; }

}  // namespace

bool HubFirmware::spiQuad() const { return generation_.space32 && (memory_.read(kQuadRegister) & kQuadBit); }

bool HubFirmware::spiFullDuplexLayout() const {
    if (spiQuad()) return false;
    switch (generation_.asicType) {
        case kQh65xx:
            return settings_.deviceRevision == kHeadedRevision && (memory_.read(kDuplexRegister) & kDuplexBit);
        case kQh17xx: return settings_.deviceRevision != kHalfDuplexRevision;
        default: return !generation_.space32;
    }
}

bool HubFirmware::spiHeadedForm() const {
    if (generation_.asicType == kQh65xx) return settings_.deviceRevision == kHeadedRevision;
    return generation_.asicType == kQh17xx && (memory_.read(kSpiControl) & kHeadedBit);
}

bool HubFirmware::spiChipReachable() const {
    if (generation_.asicType != kQh17xx) return true;
    // After a boot from ROM the hold and protect pins float until the host drives them, and
    // quad transfers need the data pins set to quad.
    if (!bootedFromSpi_ && ((memory_.read(kHoldPin) & 3) != 3 || (memory_.read(kProtectPin) & 3) != 3)) return false;
    return !spiQuad() || memory_.read16(kPinMode) == 0x0101;
}

std::vector<std::uint8_t> HubFirmware::clockChip(std::span<const std::uint8_t> command, std::size_t total) {
    std::vector<std::uint8_t> mosi(total, 0xFF), miso(total, 0xFF);
    std::copy_n(command.begin(), std::min(command.size(), total), mosi.begin());
    if (spiChipReachable()) flash_.clock(mosi, miso, spiQuad());
    return miso;
}

bool HubFirmware::waitForChip(std::uint8_t mask) {
    const std::uint8_t readStatus[] = {0x05};
    return waitForChip(mask, [&] { return clockChip(readStatus, 2)[1]; });
}

bool HubFirmware::waitForChip(std::uint8_t mask, const std::function<std::uint8_t()>& readStatus) {
    const Nanos deadline = clock().now() + kChipWaitLimit;
    while (readStatus() & mask) {
        if (clock().now() >= deadline) return false;
        // Straight to the end of what is under way; with nothing under way, the next question.
        const Nanos now = clock().now();
        clock().advanceTo(std::min(flash_.busyUntil() > now ? flash_.busyUntil() : now + kChipPollInterval, deadline));
    }
    return true;
}

TransferResult HubFirmware::enterSpiPassThrough(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (!settings_.spiPort || s.wValue != 0 || s.wIndex != 0 || !data.empty()) return kStall;
    // Running from the flash, a 16-bit hub cannot give it away; QH17XX can once told to.
    if (bootedFromSpi_ && (!generation_.space32 || (generation_.asicType == kQh17xx &&
                                                    !(memory_.read(kSpiControl) & kHeadedBit)))) {
        return kStall;
    }
    spiPassThrough_ = true;
    return ok(0);
}

TransferResult HubFirmware::leaveSpiPassThrough(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (!settings_.spiPort || s.wValue != 0 || s.wIndex != 0 || !data.empty()) return kStall;
    spiPassThrough_ = false;
    return ok(0);
}

TransferResult HubFirmware::clockSpi(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (!settings_.spiPort || !spiPassThrough_ || s.wValue > kMaxCycle + kHeadSize) return kStall;
    const bool headed = s.wIndex == kHeadedIndex && spiHeadedForm() && data.size() >= kHeadSize &&
                        s.wValue >= kHeadSize && std::equal(std::begin(kHeadMark), std::end(kHeadMark), data.begin());
    const std::span<const std::uint8_t> command = headed ? data.subspan(kHeadSize) : data;
    const std::size_t total = headed ? s.wValue - kHeadSize : s.wValue;
    if (total > kMaxCycle) return kStall;
    const std::vector<std::uint8_t> miso = clockChip(command, total);
    const std::size_t skip = spiFullDuplexLayout() ? 0 : std::min(command.size(), total);
    memory_.write(generation_.spiCapture, std::span(miso).subspan(skip));
    if (headed && !waitForChip(data[4])) return kStall;
    return ok(data.size());
}

// The firmware lifts the part's protection the way its class needs before it erases.
bool HubFirmware::unprotectChip() {
    const std::uint8_t writeEnable[] = {0x06}, clearStatus[] = {0x01, 0x00}, globalUnlock[] = {0x98};
    const std::uint8_t clearBlocks[] = {0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    clockChip(writeEnable, 1);
    if (flash_.part().kind != SpiFlashClass::BlockProtected) {
        clockChip(clearStatus, 2);
    } else if (flash_.part().globalUnlock) {
        clockChip(globalUnlock, 1);
    } else {
        clockChip(clearBlocks, 7);
    }
    return waitForChip(SpiNorFlash::kBusy);
}

TransferResult HubFirmware::eraseSpiSector(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (!settings_.spiPort || s.wValue != 0 || s.wIndex != 0 || data.size() != 4) return kStall;
    const std::uint8_t writeEnable[] = {0x06};
    const std::uint8_t erase[] = {0x20, data[1], data[2], data[3]};
    if (!unprotectChip()) return kStall;
    clockChip(writeEnable, 1);
    clockChip(erase, 4);
    return waitForChip(SpiNorFlash::kBusy) ? ok(data.size()) : kStall;
}

TransferResult HubFirmware::writeSpiAai(const SetupPacket& s, std::span<std::uint8_t> data) {
    const std::size_t length = std::min<std::size_t>(s.wValue, data.size());
    if (!settings_.spiPort || s.wIndex != 0 || length < 6 || data[0] != 0xAD) return kStall;
    clockChip(data.first(6), 6);
    bool ready = waitForChip(SpiNorFlash::kBusy);
    for (std::size_t i = 6; ready && i < length; i += 2) {
        const std::uint8_t word[] = {0xAD, data[i], i + 1 < length ? data[i + 1] : std::uint8_t{0xFF}};
        clockChip(word, 3);
        ready = waitForChip(SpiNorFlash::kBusy);
    }
    const std::uint8_t writeDisable[] = {0x04};
    clockChip(writeDisable, 1);
    return ready ? ok(data.size()) : kStall;
}

}  // namespace sim
