/*
 * Answers vendor requests by reading and writing registers_ and buffer_, and runs the commands
 * that a host starts through register 0. A write there with bit 15 set reaches start, which works
 * out a duration and schedules a closure; when that fires, run picks the handler and its status
 * replaces the command word. Handlers read their parameters from buffer_ at that moment, not when
 * the command was written, so a host fills the buffer first and leaves it alone until bit 15 of
 * register 0 is clear. boot resets the volatile state and advances generation_, which cuts off
 * commands still pending.
 */
#include "sim/usb/MailboxDevice.h"

#include <algorithm>

namespace sim {

namespace {

constexpr TransferResult kStall{TransferStatus::Stall, 0};

// Statuses stay below 0x8000: storing one in register 0 clears bit 15, which marks a running
// command in writeRegister.
constexpr std::uint16_t kDone = 1, kUnknownCommand = 2, kBadParameter = 3, kOtpNotProgrammed = 4,
                        kNoConfigBlock = 5, kOtpFull = 6;

constexpr std::uint16_t kProgramOtp = 0x8001, kReadOtp = 0x8002, kSpi = 0x8003, kXdata = 0x8004,
                        kShortAddress = 0x8005, kCodeRead = 0x8006, kByteRegister = 0x8007,
                        kLoadAndExecute = 0x8008, kRebootToDfu = 0x8009, kReset = 0x800A;

// How long each command runs: a fixed part and, for the commands that move bytes, a part per byte.
struct CommandTime {
    std::uint16_t command;
    Nanos fixed;
    Nanos perByte;
};
// The reboot and reset commands have no entry because start handles them before the lookup. A
// command missing here takes kUnknownCommandTime.
constexpr CommandTime kCommandTimes[] = {
    {kProgramOtp, 5 * kMillisecond, 20 * kMicrosecond},
    {kReadOtp, 2 * kMillisecond, 0},
    {kSpi, 200 * kMicrosecond, 1 * kMicrosecond},
    {kXdata, 100 * kMicrosecond, 0},
    {kShortAddress, 100 * kMicrosecond, 0},
    {kCodeRead, 100 * kMicrosecond, 0},
    {kByteRegister, 100 * kMicrosecond, 0},
    {kLoadAndExecute, 5 * kMillisecond, 0},
};
constexpr Nanos kUnknownCommandTime = 100 * kMicrosecond;

constexpr std::size_t kOtpBlockOffset = 30;
constexpr std::uint32_t kOtpStatus = 0x523A;
constexpr std::uint8_t kOtpFullBit = 0x20;
constexpr std::uint32_t kFamilyMarker = 0x3150;
constexpr std::uint8_t kRunStatusRegister = 0xF9, kRunningFromSpi = 0x88;
constexpr std::size_t kMaxSpiCommand = 8, kMaxSpiData = 1024, kSpiData = 12;
constexpr std::size_t kMaxAccess = 128;
constexpr std::size_t kMaxCode = 2048;

using Contents = std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>;

// Later entries overwrite earlier ones where they overlap. Each range must fit within `size`, as
// the copy does not check it.
std::vector<std::uint8_t> image(std::size_t size, std::uint8_t erased, const Contents& contents) {
    std::vector<std::uint8_t> cells(size, erased);
    for (const auto& [offset, bytes] : contents) std::copy(bytes.begin(), bytes.end(), cells.begin() + offset);
    return cells;
}

std::uint16_t bigEndian(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The length of the "CFGB" block at `block`, as this firmware reads it: the marker, the entry
// count n, n entries of a kind byte and an 11-bit length, then the entries' data. Nothing when
// there is no marker or the block runs past `available`.
std::optional<std::size_t> configBlockLength(std::span<const std::uint8_t> block) {
    constexpr std::uint8_t kMarker[] = {'C', 'F', 'G', 'B'};
    if (block.size() < 5 || !std::equal(std::begin(kMarker), std::end(kMarker), block.begin())) return std::nullopt;
    const std::size_t entries = block[4];
    std::size_t length = 5 + 3 * entries;
    // The entry table must fit before the loop reads it; the second check below then covers the
    // data that the entries announce.
    if (length > block.size()) return std::nullopt;
    for (std::size_t k = 0; k < entries; ++k) {
        const std::uint8_t* entry = &block[5 + 3 * k];
        // Only the low three bits of the second byte belong to the length: an entry 01 02 10 (hex)
        // adds 0x210, or 528 bytes.
        length += std::size_t{entry[1] & 7u} << 8 | entry[2];
    }
    if (length > block.size()) return std::nullopt;
    return length;
}

}  // namespace

const SpiNorFlashPart MailboxDevice::kFlashPart{
    .jedecId = {0xEF, 0x30, 0x10}, .kind = SpiFlashClass::Generic, .size = kFlashSize,
    .pageProgramTime = 1 * kMillisecond, .sectorEraseTime = 45 * kMillisecond, .blockEraseTime = 500 * kMillisecond,
    .chipEraseTime = 500 * kMillisecond, .statusWriteTime = 15 * kMillisecond, .protectionBits = 0x1C,
    .protectedAtPowerOn = true};

// Stored contents replace the factory image entirely, they are not merged with it. settings_ is
// declared before otp_ and flash_ and so is initialised first, which lets both build their images
// from it after the parameter was moved away.
MailboxDevice::MailboxDevice(MailboxSettings settings, std::optional<std::vector<std::uint8_t>> storedOtp,
                             OtpMemory::Persist otpPersist, std::optional<std::vector<std::uint8_t>> storedFlash,
                             SpiFlashStore::Persist flashPersist)
    : settings_(std::move(settings)),
      xdata_(0xFFFF),
      otp_(storedOtp ? std::move(*storedOtp) : image(kOtpSize, 0x00, settings_.otp), std::move(otpPersist)),
      flash_(kFlashPart, storedFlash ? std::move(*storedFlash) : image(kFlashSize, 0xFF, settings_.spi),
             std::move(flashPersist)) {
    boot();
}

void MailboxDevice::boot() {
    // A command scheduled before this boot carries the old number, so its closure does nothing
    // when it fires.
    ++generation_;
    xdata_.clear();
    if (settings_.qh2201) xdata_.write(kFamilyMarker, 0x01);
    // Written after the marker, so a configured value for the same address wins.
    for (const auto& [address, bytes] : settings_.memory) xdata_.write(address, bytes);
    buffer_.fill(0);
    registers_.fill(0);
    byteRegisters_.fill(0);
    flash_.powerOn();
    // The request for ROM holds for one boot only: it is used here and then dropped, so the next
    // boot follows spiBoot again.
    fromSpi_ = settings_.spiBoot && !nextBootFromRom_;
    nextBootFromRom_ = false;
}

TransferResult MailboxDevice::vendorRequest(const SetupPacket& s, std::span<std::uint8_t> data) {
    // A buffer transfer in pieces: wIndex counts the bytes of the call moved before this piece.
    const std::size_t offset = std::size_t{s.wValue} + s.wIndex;
    // The sum is made in std::size_t and cannot wrap at 16 bits. An access may end exactly at 4096
    // but not beyond it.
    const auto inBuffer = [&] { return offset + data.size() <= kBufferSize; };
    if (s.bmRequestType == 0x40 && s.bRequest == 0x00 && data.empty()) return writeRegister(s);
    if (s.bmRequestType == 0xC0 && s.bRequest == 0x01 && data.size() == 2 && s.wIndex % 2 == 0 &&
        s.wIndex / 2u < registers_.size()) {
        const std::uint16_t value = registers_[s.wIndex / 2u];
        data[0] = static_cast<std::uint8_t>(value >> 8);
        data[1] = static_cast<std::uint8_t>(value);
        return {TransferStatus::Ok, 2};
    }
    if (s.bmRequestType == 0x40 && s.bRequest == 0x02 && inBuffer()) {
        std::copy(data.begin(), data.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
        return {TransferStatus::Ok, static_cast<std::uint32_t>(data.size())};
    }
    if (s.bmRequestType == 0xC0 && s.bRequest == 0x03 && inBuffer()) {
        std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(offset), data.size(), data.begin());
        return {TransferStatus::Ok, static_cast<std::uint32_t>(data.size())};
    }
    return kStall;
}

TransferResult MailboxDevice::writeRegister(const SetupPacket& s) {
    if (s.wIndex % 2 != 0 || s.wIndex / 2u >= registers_.size()) return kStall;
    // Swaps the two bytes of wValue: 0x0180 on the wire becomes command 0x8001.
    const std::uint16_t value = static_cast<std::uint16_t>((s.wValue & 0xFF) << 8 | s.wValue >> 8);
    const std::size_t number = s.wIndex / 2u;
    if (number == 0 && (registers_[0] & 0x8000)) return kStall;  // a command still runs
    // Stored before start is called, because without a scheduler the command finishes inside start
    // and its status must be what remains in register 0.
    registers_[number] = value;
    if (number == 0 && (value & 0x8000)) start(value);
    return {TransferStatus::Ok, 0};
}

void MailboxDevice::start(std::uint16_t command) {
    if (command == kRebootToDfu || command == kReset) {
        // Set before the restart so that the boot which follows finds it. A plain reset sets it to
        // false.
        nextBootFromRom_ = command == kRebootToDfu;
        if (bus_.restart) bus_.restart();
        return;
    }
    Nanos time = kUnknownCommandTime;
    for (const CommandTime& t : kCommandTimes) {
        if (t.command != command) continue;
        std::size_t bytes = 0;
        if (command == kProgramOtp) {
            // Without a valid block only the fixed time counts, and programOtp reports the error
            // when the command ends. One entry with 16 data bytes makes a block of 5 + 3 + 16 = 24
            // bytes, which takes 5 ms + 24 x 20 us = 5.48 ms.
            bytes = configBlockLength(std::span(buffer_).subspan(kOtpBlockOffset)).value_or(0);
        } else if (command == kSpi) {
            bytes = bigEndian(&buffer_[10]);
        }
        time = t.fixed + t.perByte * static_cast<Nanos>(bytes);
    }
    // Copied into the closure so that it can tell whether a boot came in between. The closure also
    // holds `this`, so the device must stay alive and in place while work is scheduled.
    const std::uint64_t generation = generation_;
    auto finish = [this, command, generation] {
        if (generation == generation_) registers_[0] = run(command);
    };
    if (bus_.schedule) {
        bus_.schedule(time, std::move(finish));
    } else {
        finish();
    }
}

std::uint16_t MailboxDevice::run(std::uint16_t command) {
    switch (command) {
        case kProgramOtp: return programOtp();
        case kReadOtp:
            std::copy(otp_.bytes().begin(), otp_.bytes().end(), buffer_.begin());
            return kDone;
        case kSpi: return spi();
        case kXdata: return xdataAccess();
        case kShortAddress: return byteRegisterAccess(false);
        case kCodeRead: return codeRead();
        case kByteRegister: return byteRegisterAccess(true);
        case kLoadAndExecute: {
            // The code is taken, not run: nothing the tools load changes what this model shows.
            const std::uint16_t length = registers_[2];
            return length >= 1 && length <= kMaxCode ? kDone : kBadParameter;
        }
        default: return kUnknownCommand;
    }
}

std::uint16_t MailboxDevice::programOtp() {
    const std::optional<std::size_t> length = configBlockLength(std::span(buffer_).subspan(kOtpBlockOffset));
    if (!length) return kNoConfigBlock;
    const auto cells = otp_.bytes();
    const auto last = std::find_if(cells.rbegin(), cells.rend(), [](std::uint8_t b) { return b != 0; });
    // The distance from the found byte to rend is its index plus one: a last non-zero byte at 99
    // gives 100, and an OTP of zeros gives 0.
    const std::size_t at = static_cast<std::size_t>(cells.rend() - last);  // behind the last programmed byte
    if (at + *length > otp_.size()) {
        // ORed in so that the other bits of the status byte survive.
        xdata_.write(kOtpStatus, static_cast<std::uint8_t>(xdata_.read(kOtpStatus) | kOtpFullBit));
        return kOtpFull;
    }
    return otp_.program(at, std::span(buffer_).subspan(kOtpBlockOffset, *length)) ? kDone : kOtpNotProgrammed;
}

std::uint16_t MailboxDevice::spi() {
    const bool read = buffer_[0] != 0;
    const std::size_t commandLength = buffer_[1];
    const std::size_t dataLength = bigEndian(&buffer_[10]);
    // Zero data bytes are allowed, for flash commands that consist of the command bytes alone.
    // These limits also keep the spans inside the buffer, as the data ends at 12 + 1024 = 1036 at
    // the latest.
    if (commandLength < 1 || commandLength > kMaxSpiCommand || dataLength > kMaxSpiData) return kBadParameter;
    const std::span<std::uint8_t> data(&buffer_[kSpiData], dataLength);
    if (read) {
        flash_.transaction(std::span(&buffer_[2], commandLength), data);
    } else {
        // Command and data are not adjacent in the buffer when the command is shorter than 8
        // bytes, so a write joins them into one run of output bytes.
        std::vector<std::uint8_t> out(&buffer_[2], &buffer_[2] + commandLength);
        out.insert(out.end(), data.begin(), data.end());
        flash_.transaction(out, {});
    }
    return kDone;
}

std::uint16_t MailboxDevice::xdataAccess() {
    const bool read = buffer_[0] != 0;
    const std::size_t length = buffer_[1];
    const std::uint32_t address = bigEndian(&buffer_[2]);
    // The length byte could say up to 255, so the limit of 128 is a real check and not implied by
    // the field.
    if (length < 1 || length > kMaxAccess || !xdata_.contains(address, length)) return kBadParameter;
    std::span<std::uint8_t> data(&buffer_[4], length);
    if (read) {
        xdata_.read(address, data);
    } else {
        xdata_.write(address, data);
    }
    return kDone;
}

std::uint8_t MailboxDevice::byteRegister(std::size_t address) const {
    if (address == kRunStatusRegister) return fromSpi_ ? kRunningFromSpi : 0x00;
    return byteRegisters_[address];
}

std::uint16_t MailboxDevice::byteRegisterAccess(bool single) {
    const bool read = buffer_[0] != 0;
    const std::size_t length = single ? 1 : buffer_[1];
    // The single form has no length byte, so its address and value each sit one byte earlier than
    // in the block form.
    const std::size_t address = single ? buffer_[1] : buffer_[2];
    std::uint8_t* data = &buffer_[single ? 2 : 3];
    if (length < 1 || length > kMaxAccess || address + length > byteRegisters_.size()) return kBadParameter;
    for (std::size_t i = 0; i < length; ++i) {
        if (read) {
            data[i] = byteRegister(address + i);
        } else if (address + i != kRunStatusRegister) {  // the run status is read-only
            // A block write across 0xF9 skips that register, stores the others and still reports
            // done.
            byteRegisters_[address + i] = data[i];
        }
    }
    return kDone;
}

std::uint16_t MailboxDevice::codeRead() {
    const std::size_t length = buffer_[1];
    const std::uint32_t address = bigEndian(&buffer_[2]);
    // The length is bounded by its byte alone, not by kMaxAccess; 255 bytes from offset 4 still
    // fit the buffer. A read may end at 0x10000, so address 0xFFFF with length 1 is accepted.
    if (buffer_[0] != 0 || length < 1 || address + length > kFlashSize) return kBadParameter;
    for (std::size_t i = 0; i < length; ++i) buffer_[4 + i] = fromSpi_ ? flash_.bytes()[address + i] : 0x00;
    return kDone;
}

}  // namespace sim
