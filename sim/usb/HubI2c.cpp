/*
 * Models an I2C master that passes a host's requests on to simulated EEPROMs. Pass-through must be
 * entered before a transfer; each piece then checks the address, opens or continues a transfer,
 * moves the data and closes on a stop. The open transfer's address and direction carry over
 * between pieces, while each EEPROM holds back written bytes until its stop.
 */
#include "sim/usb/HubI2c.h"

#include <algorithm>

namespace sim {

namespace {

constexpr TransferResult kStall{TransferStatus::Stall, 0};
constexpr std::uint8_t kStop = 0x01, kStart = 0x02;

}  // namespace

bool earlyI2cFirmware(std::uint8_t asicType, std::uint8_t deviceRevision, std::uint16_t firmwareRevision) {
    return asicType == 4 && deviceRevision == 1 && firmwareRevision <= 0x0113;
}

void I2cEeprom::start(bool read) {
    pending_.clear();  // a repeated start: the data never reached a stop
    expectingAddress_ = !read;
}

void I2cEeprom::write(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        if (expectingAddress_) {
            pointer_ = b;
            expectingAddress_ = false;
        } else {
            pending_.push_back(b);
        }
    }
}

void I2cEeprom::read(std::span<std::uint8_t> out) {
    // The 8-bit pointer spans exactly the 256 cells, so the increment wraps from 0xFF to 0 and
    // needs no bounds check.
    for (std::uint8_t& b : out) b = cells_[pointer_++];
}

void I2cEeprom::stop() {
    expectingAddress_ = false;
    // Setting only the pointer, or reading, starts no write cycle, so the slave answers again at
    // once.
    if (pending_.empty()) return;
    // With the pointer at 0x1E the page is 0x10 and the offset 14: three bytes land in 0x1E, 0x1F
    // and 0x10, and the pointer ends at 0x11.
    const std::size_t page = pointer_ - pointer_ % kPage;
    std::size_t offset = pointer_ % kPage;
    for (std::uint8_t b : pending_) {
        cells_[page + offset] = b;
        offset = (offset + 1) % kPage;
    }
    pointer_ = static_cast<std::uint8_t>(page + offset);
    pending_.clear();
    busyUntil_ = clock().now() + kWriteCycle;
}

HubI2c::HubI2c(const std::vector<std::uint8_t>& eeproms, bool earlyFirmware) : early_(earlyFirmware) {
    for (std::uint8_t a : eeproms) eeproms_.try_emplace(a);
}

void HubI2c::reset() {
    passThrough_ = false;
    clock_ = 0;
    open_.reset();
}

I2cEeprom* HubI2c::eeprom(std::uint8_t address) {
    auto it = eeproms_.find(address);
    return it == eeproms_.end() ? nullptr : &it->second;
}

TransferResult HubI2c::enter(std::uint16_t clockSetting) {
    passThrough_ = true;
    clock_ = clockSetting;
    return {TransferStatus::Ok, 0};
}

TransferResult HubI2c::leave() {
    passThrough_ = false;
    open_.reset();
    return {TransferStatus::Ok, 0};
}

TransferResult HubI2c::transfer(bool read, std::uint16_t wValue, std::span<std::uint8_t> data) {
    if (!passThrough_) return kStall;
    const std::uint8_t addressByte = static_cast<std::uint8_t>(wValue);
    std::uint8_t control = static_cast<std::uint8_t>(wValue >> 8);
    std::uint8_t address = 0;
    // The same slave 0x50 is addressed here as 0x50, but below as 0xA0 to write and 0xA1 to read.
    if (early_) {
        if (addressByte & 0x80) return kStall;
        address = addressByte;
        control = kStart | kStop;
    } else {
        if ((addressByte & 1) != (read ? 1 : 0)) return kStall;
        address = addressByte >> 1;
    }
    if (control & kStart) {
        if (open_ && open_->address != address) open_.reset();  // the other slave lets go
        I2cEeprom* slave = eeprom(address);
        if (!slave || slave->busy()) {
            open_.reset();
            return kStall;
        }
        slave->start(read);
        open_ = Open{address, read};
    } else if (!open_ || open_->read != read) {
        return kStall;
    }
    // Never null: open_ is set only after a lookup succeeded, and slaves are added only in the
    // constructor.
    I2cEeprom& slave = *eeprom(open_->address);
    if (read) slave.read(data);
    else slave.write(data);
    if (control & kStop) {
        slave.stop();
        open_.reset();
    }
    return {TransferStatus::Ok, static_cast<std::uint32_t>(data.size())};
}

}  // namespace sim
