/*
 * Answers a simulated hub's vendor requests from a table that pairs request number and direction
 * with a handler. The handlers share the register memory, the selected window, the OTP and the SPI
 * flash. boot() rebuilds the volatile state and settles whether the hub runs from ROM or flash,
 * which decides the straps, what code reads return and where the configuration area lies. XDATA
 * transfers go byte by byte through readByte and writeByte, where special registers act. A reset
 * is only announced to the handler; boot() has to follow.
 */
#include "sim/usb/HubFirmware.h"

#include <algorithm>

#include "sim/usb/ConfigArea.h"

namespace sim {

namespace {

constexpr TransferResult kStall{TransferStatus::Stall, 0};
constexpr std::size_t kOtpPieceLimit = 1024;
constexpr std::uint32_t kResetRegister = 0x080A;
constexpr std::uint8_t kResetBit = 0x40;
constexpr std::uint32_t kCodeWindowSize = 0x10000;
// The early firmware revision of the first generation that keeps short index records.
constexpr std::uint16_t kShortIndexFirmware = 0x0108;
constexpr std::uint8_t kPortRole16 = 0x08;
constexpr std::uint8_t kPortRole32 = 0x90;
// The 32-bit chips: the flash as memory while they run from it; a boot from ROM asked for by
// "DSPI" at the key address, then 8 at the command address.
constexpr std::uint32_t kFlashWindow = 0xBFE00000, kFlashWindowSize = 0x200000;
constexpr std::uint32_t kForceRomKey = 0xBFD227EC, kForceRomCommand = 0xBFD1DA1C;
constexpr std::uint8_t kForceRomKeyBytes[] = {'D', 'S', 'P', 'I'};
constexpr std::uint8_t kForceRom = 8;
constexpr std::uint32_t kSignatureSectorSize = 0x1000;

TransferResult ok(std::size_t length) { return {TransferStatus::Ok, static_cast<std::uint32_t>(length)}; }

std::uint32_t addressOf(const SetupPacket& s) { return std::uint32_t{s.wIndex} << 16 | s.wValue; }

// Layers the factory contents, later ones winning: blank cells, the straps' bytes, those of the
// ROM straps, then the stated contents. The offsets given must lie within otpSize.
std::vector<std::uint8_t> factoryOtp(const HubGeneration& generation, const HubFirmwareSettings& settings) {
    std::vector<std::uint8_t> cells(generation.otpSize, 0x00);
    for (const auto& [offset, value] : settings.straps.otp) cells[offset] = value;
    if (settings.romStraps) {
        for (const auto& [offset, value] : settings.romStraps->otp) cells[offset] = value;
    }
    for (const auto& [offset, bytes] : settings.otp) {
        std::copy(bytes.begin(), bytes.end(), cells.begin() + offset);
    }
    return cells;
}

// The multiplication alone repeats every 256 bytes; adding the upper address bits makes
// neighbouring pages differ. Address 0x102 gives 0x1D3A + 1, cut to 0x3B.
std::uint8_t factoryImageByte(std::uint32_t address) {
    return static_cast<std::uint8_t>(address * 0x1D + (address >> 8));
}

// The flash as the hub leaves the factory: booting from the flash without stated contents, an
// image below the configuration area; else erased, with the stated bytes.
SpiFlashStore::Delivered deliveredFlash(const HubGeneration& generation, const HubFirmwareSettings& settings) {
    const std::uint32_t size = hubFlashPart(settings).size;
    if (settings.spiBoot && settings.spi.empty()) {
        const std::uint32_t end = std::min(generation.spiConfigArea, size);
        return [end](std::size_t offset, std::span<std::uint8_t> out) {
            for (std::size_t i = 0; i < out.size(); ++i) {
                const std::size_t a = offset + i;
                out[i] = a < end ? factoryImageByte(static_cast<std::uint32_t>(a)) : std::uint8_t{0xFF};
            }
        };
    }
    return [stated = settings.spi](std::size_t offset, std::span<std::uint8_t> out) {
        std::fill(out.begin(), out.end(), std::uint8_t{0xFF});
        for (const auto& [at, bytes] : stated) {
            // The stated bytes that fall into [offset, offset + out.size()).
            const std::size_t from = std::max<std::size_t>(at, offset);
            // With 4 bytes stated at 0x10 and 8 asked for from 0x12, this copies 0x12 and 0x13
            // into out[0] and out[1]. For an entry outside the range, from is not below to and the
            // loop does nothing.
            const std::size_t to = std::min(std::size_t{at} + bytes.size(), offset + out.size());
            for (std::size_t a = from; a < to; ++a) out[a - offset] = bytes[a - at];
        }
    };
}

}  // namespace

// Must stay in step with deliveredFlash, which hands out the same pattern up to the same end piece
// by piece.
std::vector<std::uint8_t> factoryFlashImage(const HubGeneration& generation, std::uint32_t partSize) {
    std::vector<std::uint8_t> cells(partSize, 0xFF);
    const std::uint32_t end = std::min(generation.spiConfigArea, partSize);
    for (std::uint32_t a = 0; a < end; ++a) cells[a] = factoryImageByte(a);
    return cells;
}

SpiNorFlashPart hubFlashPart(const HubFirmwareSettings& settings) {
    return spiFlashPartFor(settings.spiFlash.value_or(std::array<std::uint8_t, 3>{0xEF, 0x30, 0x14}));
}

struct HubFirmware::Request {
    std::uint8_t bRequest;
    bool in;
    TransferResult (HubFirmware::*handle)(const SetupPacket&, std::span<std::uint8_t>);
};

// The direction is part of the key, as 0x04 has two handlers. The table is the same for all
// generations, so handlers such as writeRegister04 and resetRequest check for themselves whether
// theirs has the request.
const HubFirmware::Request HubFirmware::kRequests[] = {
    {0x00, false, &HubFirmware::writeOtp},
    {0x01, true, &HubFirmware::readOtp},
    {0x03, false, &HubFirmware::writeMemory},
    {0x04, true, &HubFirmware::readMemory},
    {0x04, false, &HubFirmware::writeRegister04},
    {0x05, false, &HubFirmware::prepareOtpOrRunProgram},
    {kPortRole16, false, &HubFirmware::setPortRole},
    {kPortRole32, false, &HubFirmware::setPortRole},
    {0x09, true, &HubFirmware::readInformation},
    {0x0A, false, &HubFirmware::selectWindow},
    {0x29, false, &HubFirmware::resetRequest},
    {0x2A, false, &HubFirmware::bridgeUart},
    {0x2B, false, &HubFirmware::bridgeUart},
    {0x40, false, &HubFirmware::configureUart},
    {0x41, false, &HubFirmware::sendUart},
    {0x42, true, &HubFirmware::receiveUart},
    {0x60, false, &HubFirmware::enterSpiPassThrough},
    {0x61, false, &HubFirmware::clockSpi},
    {0x62, false, &HubFirmware::leaveSpiPassThrough},
    {0x63, false, &HubFirmware::eraseSpiSector},
    {0x64, false, &HubFirmware::writeSpiAai},
    {0x65, true, &HubFirmware::readCodeAbove64k},
    {0x70, false, &HubFirmware::enterI2c},
    {0x71, false, &HubFirmware::writeI2c},
    {0x72, true, &HubFirmware::readI2c},
    {0x73, false, &HubFirmware::leaveI2c},
    {0x91, false, &HubFirmware::setDcpMode},
};

// Members are built in declaration order; the OTP, flash and I2C read settings_ because the
// parameter has been moved from by then. The generation is held by reference and must outlive the
// hub. boot() comes last, as it needs the flash's presence set.
HubFirmware::HubFirmware(const HubGeneration& generation, HubFirmwareSettings settings,
                         std::optional<std::vector<std::uint8_t>> storedOtp, OtpMemory::Persist persist,
                         std::optional<std::vector<std::uint8_t>> storedFlash, SpiFlashStore::Persist flashPersist)
    : generation_(generation),
      settings_(std::move(settings)),
      memory_(generation.space32 ? 0xFFFFFFFFu : 0xFFFFu),
      otp_(storedOtp ? std::move(*storedOtp) : factoryOtp(generation, settings_), std::move(persist)),
      flash_(hubFlashPart(settings_), std::move(storedFlash), std::move(flashPersist), deliveredFlash(generation, settings_)),
      i2c_(settings_.i2cEeproms, earlyI2cFirmware(generation.asicType, settings_.deviceRevision, settings_.firmwareRevision)) {
    if (familyHasUart(generation.family)) uart_.emplace(settings_.uartLoopback);
    if (const PinLayout* layout = pinLayoutOf(generation.family)) pins_.emplace(*layout, settings_.pinStraps);
    flash_.setPresent(settings_.spiFlash.has_value());
    if (settings_.spiStaysBusy) flash_.staysBusyFromNextErase();
    boot();
}

HubFirmware::~HubFirmware() = default;

// Rebuilds memory in layers, each overriding the one before: cleared cells, identities, the
// straps' values, the settings' values, then the stored blocks. The boot source has to be settled
// before straps() and configArea() are used, since both depend on it.
void HubFirmware::boot() {
    memory_.clear();
    bank3_.fill(0);
    window_ = kXdataWindow;
    resetPending_ = false;
    restartRequested_ = false;
    portRole_.reset();
    uartBridging_.reset();
    dcpMode_.reset();
    i2cClockReload_.reset();
    spiPassThrough_ = false;
    i2c_.reset();
    if (uart_) uart_->reset();
    writeIdentity(generation_.hubIdentity, settings_.hub);
    writeIdentity(generation_.superSpeedIdentity, settings_.superSpeed);
    writeIdentity(generation_.controllerIdentity, settings_.controller);
    bootedFromSpi_ = settings_.spiBoot && !forceRomBoot_ && flashHoldsImage();
    forceRomBoot_ = false;
    configInFlash_ = bootedFromSpi_;
    // The lock is read from the OTP at boot: the programming that sets it completes.
    otpLocked_ = generation_.otpLock && (otp_.bytes()[generation_.dataStart - 2u] & 0x80) != 0;
    for (const auto& [address, value] : straps().memory) memory_.write(address, value);
    controllerOn_ = settings_.controllerEnabled;
    for (const auto& [address, bytes] : settings_.memory) memory_.write(address, bytes);
    const bool shortRecords = generation_.asicType == 2 && settings_.firmwareRevision == kShortIndexFirmware;
    blocksApplied_ = applyConfigArea(configArea(), generation_.dataStart,
                                     shortRecords ? IndexRecordForm::Short : IndexRecordForm::Full,
                                     generation_.space32, memory_);
    // A choice waiting to be applied replaces the power-on value for this boot alone; clearing it
    // lets the next reset return to the settings.
    if (appliedController_) controllerOn_ = *appliedController_;
    appliedController_.reset();
    chosenController_.reset();
}

TransferResult HubFirmware::vendorRequest(const SetupPacket& setup, std::span<std::uint8_t> data) {
    for (const Request& r : kRequests) {
        if (r.bRequest == setup.bRequest && r.in == setup.deviceToHost()) return (this->*r.handle)(setup, data);
    }
    return kStall;
}

std::array<std::uint8_t, 6> HubFirmware::information() const {
    return {static_cast<std::uint8_t>(settings_.firmwareRevision), static_cast<std::uint8_t>(settings_.firmwareRevision >> 8),
            settings_.deviceRevision, generation_.asicType, 0x00, static_cast<std::uint8_t>(bootedFromSpi_ ? 1 : 0)};
}

bool HubFirmware::flashHoldsImage() const {
    if (!flash_.present()) return false;
    // Read cell by cell: a boot looks at the signature sector only.
    const SpiFlashStore& cells = flash_.store();
    // The remainder brings the generation's offset into a smaller part: 0x1FF000 would become
    // 0xFF000 on one of 0x100000 bytes.
    const std::size_t sector = generation_.spiSignatureSector % cells.size();
    for (std::size_t a = sector; a < sector + kSignatureSectorSize; ++a) {
        if (cells.byte(a) != 0xFF) return true;
    }
    return false;
}

// The separate ROM straps apply only if given and after a boot from ROM. The answer follows
// bootedFromSpi_, so boot() must set that first.
const SkuStraps& HubFirmware::straps() const {
    return !bootedFromSpi_ && settings_.romStraps ? *settings_.romStraps : settings_.straps;
}

std::span<const std::uint8_t> HubFirmware::configArea() const {
    if (!configInFlash_) return otp_.bytes();
    return flash_.bytes().subspan(generation_.spiConfigArea, generation_.otpSize);
}

// Programs whichever store configArea() would show. The lock concerns the OTP alone; the flash
// area has a bound of its own, without which a write could run on into the cells behind it.
TransferResult HubFirmware::writeOtp(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (s.wIndex != 0 || data.size() > kOtpPieceLimit) return kStall;
    if (!configInFlash_) return programOtp(s.wValue, data) ? ok(data.size()) : kStall;
    if (s.wValue + data.size() > generation_.otpSize) return kStall;
    return flash_.store().program(generation_.spiConfigArea + s.wValue, data) ? ok(data.size()) : kStall;
}

bool HubFirmware::programOtp(std::size_t offset, std::span<const std::uint8_t> data) {
    return !otpLocked_ && otp_.program(offset, data);
}

TransferResult HubFirmware::readOtp(const SetupPacket& s, std::span<std::uint8_t> data) {
    const std::span<const std::uint8_t> area = configArea();
    if (s.wIndex != 0 || data.size() > kOtpPieceLimit || s.wValue + data.size() > area.size()) return kStall;
    std::copy_n(area.begin() + s.wValue, data.size(), data.begin());
    return ok(data.size());
}

// The selected window decides what an address means. In XDATA each byte goes through readByte, so
// special registers can answer; the code window ends at the code size or 64 KiB, whichever is
// lower. selectWindow admits three values, so the default case is bank 3.
TransferResult HubFirmware::readMemory(const SetupPacket& s, std::span<std::uint8_t> data) {
    const std::uint32_t address = addressOf(s);
    switch (window_) {
        case kXdataWindow:
            if (!memory_.contains(address, data.size())) return kStall;
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = readByte(address + static_cast<std::uint32_t>(i));
            return ok(data.size());
        case kCodeWindow:
            if (address + data.size() > std::min(generation_.codeSize, kCodeWindowSize)) return kStall;
            readCode(address, data);
            return ok(data.size());
        default:
            if (address + data.size() > bank3_.size()) return kStall;
            std::copy_n(bank3_.begin() + address, data.size(), data.begin());
            return ok(data.size());
    }
}

// The whole range is checked before the first byte, so a refused transfer changes nothing. Bytes
// are written in ascending order.
TransferResult HubFirmware::writeMemory(const SetupPacket& s, std::span<std::uint8_t> data) {
    const std::uint32_t address = addressOf(s);
    switch (window_) {
        case kXdataWindow:
            if (!memory_.contains(address, data.size())) return kStall;
            for (std::size_t i = 0; i < data.size(); ++i) writeByte(address + static_cast<std::uint32_t>(i), data[i]);
            // Done after the loop, so the bytes behind the reset register in the same transfer are
            // still stored.
            if (resetPending_) requestReset();
            return ok(data.size());
        case kCodeWindow:
            return kStall;
        default:
            if (address + data.size() > bank3_.size()) return kStall;
            std::copy(data.begin(), data.end(), bank3_.begin() + address);
            return ok(data.size());
    }
}

TransferResult HubFirmware::writeRegister04(const SetupPacket& s, std::span<std::uint8_t> data) {
    return generation_.registerWrite04 ? writeMemory(s, data) : kStall;
}

// One request number serves two purposes. The preparation value is compared first, so it is never
// taken for a run address; it is acknowledged and changes nothing. An otpPrepare of 0 means the
// generation has none.
TransferResult HubFirmware::prepareOtpOrRunProgram(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (s.wIndex != 0 || !data.empty()) return kStall;
    if (generation_.otpPrepare != 0 && s.wValue == generation_.otpPrepare) return ok(0);
    return generation_.runsRamProgram ? runRamProgram(s.wValue) : kStall;
}

// Both request numbers lead here; a generation answers its own and stalls the other. A refused
// value leaves the last role in place.
TransferResult HubFirmware::setPortRole(const SetupPacket& s, std::span<std::uint8_t> data) {
    const std::uint8_t own = generation_.space32 ? kPortRole32 : kPortRole16;
    if (s.bRequest != own || s.wIndex != 0 || !data.empty() || portRoleRefused(s.wValue)) return kStall;
    portRole_ = s.wValue;
    return ok(0);
}

TransferResult HubFirmware::readInformation(const SetupPacket&, std::span<std::uint8_t> data) {
    const auto info = information();
    const std::size_t n = std::min(data.size(), info.size());
    std::copy_n(info.begin(), n, data.begin());
    return ok(n);
}

// Compares the full 16-bit wValue before narrowing it, so 0x0102 is refused and not read as 2. The
// choice holds until another selection or boot.
TransferResult HubFirmware::selectWindow(const SetupPacket& s, std::span<std::uint8_t> data) {
    const bool known = s.wValue == kXdataWindow || s.wValue == kCodeWindow || (s.wValue == kBank3Window && generation_.bank3);
    if (!generation_.memoryWindows || !known || s.wIndex != 0 || !data.empty()) return kStall;
    window_ = static_cast<std::uint8_t>(s.wValue);
    return ok(0);
}

TransferResult HubFirmware::resetRequest(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (generation_.reset != HubResetTrigger::Request29 || s.wValue != 1 || s.wIndex != 0 || !data.empty()) return kStall;
    requestReset();
    return ok(0);
}

// Reaches code beyond the 64 KiB window, whatever window is selected: wValue 0x0010 reads from
// 0x10010.
TransferResult HubFirmware::readCodeAbove64k(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (s.wIndex != 0 || kCodeWindowSize + s.wValue + data.size() > generation_.codeSize) return kStall;
    readCode(kCodeWindowSize + s.wValue, data);
    return ok(data.size());
}

// Code memory: the flash while the hub runs from it; the model carries no ROM image, so code
// memory reads zeros after a boot from ROM.
void HubFirmware::readCode(std::uint32_t address, std::span<std::uint8_t> data) const {
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = bootedFromSpi_ ? flashCodeByte(address + static_cast<std::uint32_t>(i)) : 0x00;
    }
}

// The order is the precedence: input pins, flash window, OTP status register, strap register, then
// the plain cell. The overrides shape the value returned and leave the stored cell as it is.
std::uint8_t HubFirmware::readByte(std::uint32_t address) const {
    if (pins_ && pins_->isInput(address)) return pins_->readInput(address, memory_);
    // One comparison covers both ends, as the subtraction is unsigned: 0xBFE00010 gives 0x10,
    // while 0xBFDFFFFF wraps to 0xFFFFFFFF and fails.
    if (generation_.space32 && bootedFromSpi_ && address - kFlashWindow < kFlashWindowSize) {
        return flashCodeByte(address - kFlashWindow);
    }
    if (configInFlash_ && address == generation_.otpStatusRegister) {
        return memory_.read(address) & static_cast<std::uint8_t>(~generation_.otpStatusBit);
    }
    const auto& view = straps().view;
    if (view && address == view->address) {
        return (memory_.read(view->selectAddress) & view->selectBit) ? view->whenSet : view->whenClear;
    }
    return memory_.read(address);
}

// Writes to inputs are dropped before any side effect; other bytes take effect first and are then
// stored.
void HubFirmware::writeByte(std::uint32_t address, std::uint8_t value) {
    const auto& view = straps().view;
    if (view && address == view->address) return;  // strap pins are inputs
    if (pins_ && pins_->isInput(address)) return;
    // Writing the OTP status bit clear hands the configuration requests to the flash's area, also
    // when it already read clear (as it does after a boot from ROM).
    if (address == generation_.otpStatusRegister && settings_.spiFlash && !(value & generation_.otpStatusBit)) {
        configInFlash_ = true;
    }
    // The key has to be in memory already when the command byte arrives; the flag then waits for
    // the next boot.
    if (generation_.space32 && address == kForceRomCommand && value == kForceRom) {
        std::array<std::uint8_t, 4> key{};
        memory_.read(kForceRomKey, key);
        if (std::ranges::equal(key, kForceRomKeyBytes)) forceRomBoot_ = true;
    }
    // Only marks the reset, since the transfer may have more bytes to come. Writing 0x41 stores
    // 0x01, so the bit reads back clear.
    if (generation_.reset == HubResetTrigger::Register080A && address == kResetRegister && (value & kResetBit)) {
        resetPending_ = true;
        value &= static_cast<std::uint8_t>(~kResetBit);  // self-clearing
    }
    memory_.write(address, value);
}

// Address 0 stands for an identity the generation does not have and gives zeros. The words are
// read from memory each time, so configuration blocks and host writes show.
UsbIdentity HubFirmware::identityAt(std::uint32_t address) const {
    if (address == 0) return {};
    return {memory_.read16(address), memory_.read16(address + 2), memory_.read16(address + 4)};
}

void HubFirmware::writeIdentity(std::uint32_t address, const UsbIdentity& identity) {
    if (address == 0) return;
    memory_.write16(address, identity.vendor);
    memory_.write16(address + 2, identity.product);
    memory_.write16(address + 4, identity.release);
}

// Does not boot by itself: it records the request and tells the handler, if one is set. The
// restart flag stays until boot() clears it.
void HubFirmware::requestReset() {
    resetPending_ = false;
    restartRequested_ = true;
    if (resetHandler_) resetHandler_();
}

}  // namespace sim
