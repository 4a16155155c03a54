// Register, EEPROM, OTP, configuration space, data port and PHY access of the controller.

#include <atomic>

#include "drivers/QE1677/ndis6/HwRegisters.h"
#include "drivers/QE1677/ndis6/Qe1677.h"
#include "drivers/common/LanIoctl.h"
#include "kernel/ndis/Hardware.h"

namespace qe1677::inline QE1677_IMAGE {

namespace {

// Reaches the controller's EEPROM, OTP memory, tables and PHY through its mapped registers. Most
// operations write a command register and then poll it a bounded number of times, sleeping between
// reads, and return 0 for success or 1 for failure; the configuration space calls pass on the bus
// call's own result. A PHY access goes through lockedPhyAccess to phyAccess, which selects a page
// and then runs single MDIO cycles. The mdioMutex covers that whole sequence and the cached
// phyPage. ReadMiiRegister and WriteMiiRegister take no lock themselves.
constexpr std::uint32_t kEepromBusy = 0x80000000;
constexpr std::uint32_t kEepromCommandField = 0x70000000;
constexpr std::uint32_t kEepromWriteCommand = 0x30000000;
constexpr std::uint32_t kEepromTimedOut = 0x400;
constexpr std::uint32_t kEepromLoaded = 0x200;
constexpr std::uint32_t kOtpPoweredDown = 0x1;
constexpr std::uint32_t kOtpBusy = 0x1;
constexpr std::uint32_t kOtpProgrammed = 2;
constexpr std::uint32_t kPortDone = 0x80000000;
constexpr std::uint32_t kCycleBusy = 0x1;
constexpr std::uint32_t kCycleWrite = 0x2;

constexpr std::uint32_t kPagePlainMask = 0x1F;
constexpr std::uint32_t kPage2A30 = 0x2A30;
constexpr std::uint32_t kPage52B5 = 0x52B5;
constexpr std::uint32_t kFpgaPhyAddress = 16;
constexpr std::uint32_t kFpgaIndirectPhy = 0x15;

// Polls the EEPROM command register after a command was started: five reads, 10 ms apart.
std::uint32_t pollEeprom(PcieAdapter& adapter) {
    for (int read = 1;; ++read) {
        const std::uint32_t value = MacRegister(adapter, reg::kEepromCommand);
        // The time-out bit is tested before the busy bit, so a command that ended by timing out
        // counts as failed although it is no longer busy. Five reads have four sleeps between
        // them, 40 ms at most.
        if (value & kEepromTimedOut) return 1;
        if (!(value & kEepromBusy)) return 0;
        if (read == 5) return 1;
        SleepMicroseconds(10000);
    }
}

// Polls the OTP status after the go write: 401 reads, 100 us apart.
std::uint32_t pollOtp(PcieAdapter& adapter) {
    for (int read = 1;; ++read) {
        if (!(MacRegister(adapter, reg::kOtpStatus) & kOtpBusy)) return 0;
        // 401 reads have 400 sleeps between them, again 40 ms at most.
        if (read == 401) return 1;
        SleepMicroseconds(100);
    }
}

// Whether [offset, offset + count) is a non-empty range inside the 512 bytes.
bool blockInRange(std::uint16_t offset, std::uint16_t count) {
    // The sum is compared with the size itself: offset 500 with count 12 just fits, with count 13
    // it is refused.
    return count != 0 && offset < kNvmSize && static_cast<std::uint32_t>(offset) + count <= kNvmSize;
}

bool otpPoweredDown(PcieAdapter& adapter) {
    return (MacRegister(adapter, reg::kOtpPowerDown) & kOtpPoweredDown) != 0;
}

// The address is split over two registers: offset 0x1A5 writes 1 and 0xA5.
void selectOtpAddress(PcieAdapter& adapter, std::uint16_t offset) {
    WriteMacRegister(adapter, reg::kOtpAddressHigh, offset >> 8);
    WriteMacRegister(adapter, reg::kOtpAddressLow, offset & 0xFF);
}

// One data-port access; `value` is written for a write and receives the word for a read.
std::uint32_t portAccess(PcieAdapter& adapter, std::uint32_t index, std::uint32_t tableSize, std::uint32_t base,
               bool write, std::uint32_t* value) {
    WriteMacRegister(adapter, reg::kPortSelect, 1);
    // Only the low 14 bits of the index count, so 0x4001 reaches entry 1. The bound is the table's
    // own size, which keeps an index of one table from running into the next one behind the same
    // port.
    if ((index & 0x3FFF) >= tableSize) return 1;
    WriteMacRegister(adapter, reg::kPortAddress, base + (index & 0x3FFF));
    if (write) {
        // The data has to be in place before the command, as the command is what makes the
        // controller take it.
        WriteMacRegister(adapter, reg::kPortData, *value);
        WriteMacRegister(adapter, reg::kPortCommand, 1);
    } else {
        WriteMacRegister(adapter, reg::kPortCommand, 0);
    }
    for (int read = 1;; ++read) {
        // Here a set bit means done, the reverse of the busy bits polled elsewhere. Three reads
        // give the port 20 ms at most.
        if (MacRegister(adapter, reg::kPortSelect) & kPortDone) break;
        if (read == 3) return 1;
        SleepMicroseconds(10000);
    }
    if (!write) *value = MacRegister(adapter, reg::kPortData);
    return 0;
}

// Waits for an MDIO or indirect-window cycle to end: two reads, 10 ms apart.
std::uint32_t pollCycle(PcieAdapter& adapter, std::uint32_t offset) {
    for (int read = 1;; ++read) {
        if (!(MacRegister(adapter, offset) & kCycleBusy)) return 0;
        if (read == 2) return 1;
        SleepMicroseconds(10000);
    }
}

// Selects `page` through register 31 unless it is the cached one; the cache follows a write that
// went through, so a failed one is retried by the next access.
std::uint32_t selectPage(PcieAdapter& adapter, std::uint32_t phy, std::uint32_t page) {
    if (adapter.phyPage == page) return 0;
    if (WriteMiiRegister(adapter, phy, 31, page) != 0) return 1;
    adapter.phyPage = page;
    return 0;
}

// The MMD data register of `device`/`reg` through registers 13 and 14.
std::uint32_t mmdAccess(PcieAdapter& adapter, std::uint32_t phy, std::uint32_t device, std::uint32_t reg,
              bool increment, bool write, std::uint32_t* value) {
    // Register 14 carries first the address and then the data, and register 13 says which, so the
    // order is fixed. Device 7, register 0x3C writes 7 to 13, 0x3C to 14 and 0x4007 to 13; the
    // next access to 14 is the data. With `increment`, 0x8000 replaces 0x4000.
    if (WriteMiiRegister(adapter, phy, 13, device) != 0 || WriteMiiRegister(adapter, phy, 14, reg & 0xFFFF) != 0 ||
        WriteMiiRegister(adapter, phy, 13, (increment ? 0x8000 : 0x4000) | device) != 0) {
        return 1;
    }
    return write ? WriteMiiRegister(adapter, phy, 14, *value & 0xFFFF) : ReadMiiRegister(adapter, phy, 14, value);
}

// The token-ring registers of page 0x52B5: a 24-bit value behind command register 16.
std::uint32_t tokenRingAccess(PcieAdapter& adapter, std::uint32_t phy, std::uint32_t spec, bool write, std::uint32_t* value) {
    if (selectPage(adapter, phy, kPage52B5) != 0) return 1;
    // Packs the register into bits 1 to 6, the sub-page into 7 to 10 and the mode into 11 and 12.
    // Mode 2, sub-page 0xF, register 0x10 gives 0x97A0; a read adds 0x2000 and sends 0xB7A0.
    const std::uint32_t command = (spec & 0x3F) << 1 | ((spec >> 12) & 3) << 11 | ((spec >> 8) & 0xF) << 7 | 0x8000;
    std::uint32_t done = 0;
    if (write) {
        // Both data halves go in before the command that consumes them. The top byte is dropped:
        // 0x12345678 writes 0x5678 to 17 and 0x34 to 18. Bit 0x8000 is read back once, with no
        // waiting loop, and the access fails if it is clear.
        if (WriteMiiRegister(adapter, phy, 17, *value & 0xFFFF) != 0 ||
            WriteMiiRegister(adapter, phy, 18, (*value >> 16) & 0xFF) != 0 ||
            WriteMiiRegister(adapter, phy, 16, command) != 0 || ReadMiiRegister(adapter, phy, 16, &done) != 0 ||
            !(done & 0x8000)) {
            return 1;
        }
        return 0;
    }
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    // A read runs the other way round: the command first, then the completion bit, and only then
    // the two data registers.
    if (WriteMiiRegister(adapter, phy, 16, command | 0x2000) != 0 || ReadMiiRegister(adapter, phy, 16, &done) != 0 ||
        !(done & 0x8000) || ReadMiiRegister(adapter, phy, 17, &low) != 0 ||
        ReadMiiRegister(adapter, phy, 18, &high) != 0) {
        return 1;
    }
    *value = (low & 0xFFFF) | (high & 0xFF) << 16;
    return 0;
}

// One specifier access; the caller holds the MDIO mutex.
std::uint32_t phyAccess(PcieAdapter& adapter, std::uint32_t spec, bool write, std::uint32_t* value) {
    const bool wide = (spec & LAN_PHY_32BIT) != 0;
    const bool mmd = (spec & LAN_PHY_MMD) != 0;
    const bool extended = (spec & LAN_PHY_EXTENDED) != 0;
    const std::uint32_t page = (spec >> 16) & 0x1F;
    std::uint32_t phy = (spec >> 24) & 0x1F;
    // Address 0 in the specifier means the default PHY. That is the adapter's own, except that
    // page 4 on an FPGA board goes to address 16.
    if (phy == 0) {
        phy = adapter.fpgaRev != 0 && !mmd && page == 4 ? kFpgaPhyAddress : adapter.phyAddressInUse;
    }
    if (mmd) {
        // Registers 13 and 14 are page-0 registers like every plain one: an MMD access right
        // after a paged one would otherwise reach that page's registers and be lost.
        if (selectPage(adapter, phy, 0) != 0) return 1;
        // For an MMD access the page field holds the device number, and the extended flag asks for
        // address increment.
        const std::uint32_t device = page;
        const std::uint32_t reg = spec & 0xFFFF;
        if (!wide) return mmdAccess(adapter, phy, device, reg, extended, write, value);
        // A 32-bit value lies in two neighbouring registers, low half first: writing 0x12345678
        // puts 0x5678 in reg and 0x1234 in reg + 1. If the second half fails, the first stays
        // written.
        std::uint32_t low = *value & 0xFFFF;
        std::uint32_t high = *value >> 16;
        if (mmdAccess(adapter, phy, device, reg, extended, write, &low) != 0 ||
            mmdAccess(adapter, phy, device, reg + 1, extended, write, &high) != 0) {
            return 1;
        }
        if (!write) *value = (high & 0xFFFF) << 16 | (low & 0xFFFF);
        return 0;
    }
    // Extended alone means the token-ring registers. Together with the 32-bit flag it selects page
    // 0x2A30 instead, and the access below is then still 16 bits wide.
    if (extended && !wide) return tokenRingAccess(adapter, phy, spec, write, value);
    const std::uint32_t reg = spec & 0x1F;
    if (extended) {
        if (selectPage(adapter, phy, kPage2A30) != 0) return 1;
        return write ? WriteMiiRegister(adapter, phy, reg, *value & 0xFFFF) : ReadMiiRegister(adapter, phy, reg, value);
    }
    if (selectPage(adapter, phy, page & kPagePlainMask) != 0) return 1;
    if (!wide) {
        return write ? WriteMiiRegister(adapter, phy, reg, *value & 0xFFFF) : ReadMiiRegister(adapter, phy, reg, value);
    }
    // The high half sits in the following register, counted modulo 32.
    const std::uint32_t next = (reg + 1) & 0x1F;
    if (write) {
        return WriteMiiRegister(adapter, phy, reg, *value & 0xFFFF) != 0 ||
                       WriteMiiRegister(adapter, phy, next, *value >> 16) != 0
                   ? 1
                   : 0;
    }
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    if (ReadMiiRegister(adapter, phy, reg, &low) != 0 || ReadMiiRegister(adapter, phy, next, &high) != 0) return 1;
    *value = (high & 0xFFFF) << 16 | (low & 0xFFFF);
    return 0;
}

// The mutex is held over the whole access, not per cycle: page selection and data transfer are
// separate MDIO cycles, and another access between them could move the page. With mdioDisable at 3
// the call fails before it touches the bus.
std::uint32_t lockedPhyAccess(PcieAdapter& adapter, std::uint32_t spec, bool write, std::uint32_t* value) {
    if (adapter.kw.mdioDisable == 3) return 1;
    adapter.mdioMutex.acquire();
    const std::uint32_t result = phyAccess(adapter, spec, write, value);
    adapter.mdioMutex.release();
    return result;
}

}  // namespace

// ---- registers

std::uint32_t ReadMacRegister(PcieAdapter& adapter, std::uint32_t offset, std::uint32_t* value) {
    *value = kern::ndis::readRegisterUlong(adapter.registersAddress + offset);
    return 0;
}

std::uint32_t WriteMacRegister(PcieAdapter& adapter, std::uint32_t offset, std::uint32_t value) {
    kern::ndis::writeRegisterUlong(adapter.registersAddress + offset, value);
    // The full fence keeps later accesses from moving ahead of this write, which matters where a
    // command write is followed by a poll.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return 0;
}

// ---- EEPROM

std::uint32_t ReadEepromByte(PcieAdapter& adapter, std::uint16_t offset, std::uint8_t* value) {
    if (offset >= kNvmSize) return 1;
    // The time-out bit is written before each command because pollEeprom fails on it; one left
    // from an earlier command would otherwise fail this one.
    WriteMacRegister(adapter, reg::kEepromCommand, kEepromTimedOut);
    // A command field of zero is a read. The offset is below 512, so it stays under the 0x200 and
    // 0x400 status bits: offset 0x12 writes 0x80000012.
    WriteMacRegister(adapter, reg::kEepromCommand, kEepromBusy | offset);
    if (pollEeprom(adapter) != 0) {
        *value = 0;
        return 1;
    }
    *value = static_cast<std::uint8_t>(MacRegister(adapter, reg::kEepromData));
    return 0;
}

std::uint32_t WriteEepromByte(PcieAdapter& adapter, std::uint16_t offset, std::uint8_t value) {
    if (offset >= kNvmSize) return 1;
    WriteMacRegister(adapter, reg::kEepromCommand, kEepromTimedOut);
    // The byte must be in the data register before the command starts. For offset 0x12 the command
    // word is 0xB0000012.
    WriteMacRegister(adapter, reg::kEepromData, value);
    WriteMacRegister(adapter, reg::kEepromCommand, kEepromBusy | kEepromWriteCommand | offset);
    return pollEeprom(adapter);
}

// Stops at the first byte that fails; the bytes before it are already in the buffer and those
// after it are untouched. A count of 0 is refused, not treated as an empty success.
std::uint32_t ReadEepromBlock(PcieAdapter& adapter, std::uint16_t offset, std::uint16_t count, std::uint8_t* buffer) {
    if (!blockInRange(offset, count)) return 1;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (const std::uint32_t result = ReadEepromByte(adapter, offset + i, &buffer[i])) return result;
    }
    return 0;
}

std::uint32_t WriteEepromBlock(PcieAdapter& adapter, std::uint16_t offset, std::uint16_t count, const std::uint8_t* buffer) {
    if (!blockInRange(offset, count)) return 1;
    for (std::uint16_t i = 0; i < count; ++i) {
        // A failure part way leaves the earlier bytes written, so the caller cannot take the old
        // contents as intact.
        if (const std::uint32_t result = WriteEepromByte(adapter, offset + i, buffer[i])) return result;
    }
    return 0;
}

std::uint32_t IssueEepromCommand(PcieAdapter& adapter, std::uint32_t command) {
    // Only bits 28 to 30 may be set: 0x30000000 is accepted, while a command that carries an
    // offset or the busy bit is refused before any register is written.
    if (command & ~kEepromCommandField) return 1;
    WriteMacRegister(adapter, reg::kEepromCommand, kEepromTimedOut);
    WriteMacRegister(adapter, reg::kEepromCommand, command | kEepromBusy);
    return pollEeprom(adapter);
}

std::uint32_t ReloadEeprom(PcieAdapter& adapter) {
    WriteMacRegister(adapter, reg::kEepromCommand, kEepromTimedOut);
    WriteMacRegister(adapter, reg::kEepromCommand, kEepromLoaded);
    if (pollEeprom(adapter) != 0) return 1;
    if (!(MacRegister(adapter, reg::kEepromCommand) & kEepromLoaded)) return 1;
    WriteMacRegister(adapter, reg::kEepromCommand, kEepromLoaded);
    return 0;
}

// ---- OTP

std::uint32_t ReadOtpByte(PcieAdapter& adapter, std::uint16_t offset, std::uint8_t* value, std::int32_t* detail) {
    *detail = 0;
    // A bad offset or a powered-down OTP is refused before any cycle starts, and *value is then
    // left alone; a cycle that does not end sets it to 0.
    if (offset >= kNvmSize || otpPoweredDown(adapter)) return 1;
    selectOtpAddress(adapter, offset);
    WriteMacRegister(adapter, reg::kOtpFunction, 1);
    WriteMacRegister(adapter, reg::kOtpGo, 1);
    if (pollOtp(adapter) != 0) {
        *value = 0;
        return 1;
    }
    *value = static_cast<std::uint8_t>(MacRegister(adapter, reg::kOtpReadData));
    return 0;
}

std::uint32_t WriteOtpByte(PcieAdapter& adapter, std::uint16_t offset, std::uint8_t value, std::int32_t* detail) {
    *detail = 0;
    if (offset >= kNvmSize || otpPoweredDown(adapter)) return 1;
    selectOtpAddress(adapter, offset);
    WriteMacRegister(adapter, reg::kOtpProgramData, value);
    WriteMacRegister(adapter, reg::kOtpProgramControl, 8);
    WriteMacRegister(adapter, reg::kOtpGo, 1);
    if (pollOtp(adapter) != 0) return 1;
    // The end of the busy state is not yet success: the low byte of the result register must also
    // read 2.
    return (MacRegister(adapter, reg::kOtpProgramResult) & 0xFF) == kOtpProgrammed ? 0 : 1;
}

std::uint32_t ReadOtpBlock(PcieAdapter& adapter, std::uint16_t offset, std::uint16_t count, std::uint8_t* buffer,
                 std::int32_t* detail) {
    *detail = 0;
    if (!blockInRange(offset, count)) return 1;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (const std::uint32_t result = ReadOtpByte(adapter, offset + i, &buffer[i], detail)) return result;
    }
    return 0;
}

std::uint32_t WriteOtpBlock(PcieAdapter& adapter, std::uint16_t offset, std::uint16_t count, const std::uint8_t* buffer,
                  std::int32_t* detail) {
    *detail = 0;
    if (!blockInRange(offset, count)) return 1;
    for (std::uint16_t i = 0; i < count; ++i) {
        // OTP bytes cannot be taken back, so those programmed before a failure stay programmed.
        if (const std::uint32_t result = WriteOtpByte(adapter, offset + i, buffer[i], detail)) return result;
    }
    return 0;
}

std::uint32_t IssueOtpCommand(PcieAdapter& adapter, std::uint32_t command, std::int32_t* detail) {
    *detail = 0;
    // Bit 24 of the command becomes the power-down state: 0x01000000 writes 1, after which the
    // byte reads and writes above refuse to run until a command without that bit. Nothing is
    // polled here, so the 0 returned says only that the writes were issued.
    WriteMacRegister(adapter, reg::kOtpPowerDown, (command >> 24) & 1);
    if (command & 0x8000) WriteMacRegister(adapter, reg::kOtpFunction, 4);
    WriteMacRegister(adapter, reg::kOtpCommand, 1);
    return 0;
}

// ---- configuration space

std::uint32_t ReadPciConfig(PcieAdapter& adapter, std::uint32_t offset, std::uint32_t length, void* buffer) {
    // An empty transfer succeeds without a bus call.
    if (length == 0) return 0;
    return kern::ndis::getBusData(adapter.adapterHandle, kern::ndis::kPciWhichSpaceConfig, offset, buffer, length);
}

std::uint32_t WritePciConfig(PcieAdapter& adapter, std::uint32_t offset, std::uint32_t length, const void* buffer) {
    if (length == 0) return 0;
    return kern::ndis::setBusData(adapter.adapterHandle, kern::ndis::kPciWhichSpaceConfig, offset, buffer, length);
}

// ---- data port

std::uint32_t ReadVlanTableEntry(PcieAdapter& adapter, std::uint32_t index, std::uint32_t* value) {
    *value = 0;
    return portAccess(adapter, index, kVlanTableWords, 0, false, value);
}

std::uint32_t WriteVlanTableEntry(PcieAdapter& adapter, std::uint32_t index, std::uint32_t value) {
    return portAccess(adapter, index, kVlanTableWords, 0, true, &value);
}

std::uint32_t WriteMulticastHashEntry(PcieAdapter& adapter, std::uint32_t index, std::uint32_t value) {
    // The hash words follow the VLAN table behind the same port, so hash word 0 is port address
    // kVlanTableWords.
    return portAccess(adapter, index, kMulticastHashWords, kVlanTableWords, true, &value);
}

std::uint32_t ReadHardwareCounters(PcieAdapter& adapter, std::uint32_t* receive, std::uint32_t* transmit) {
    // The counters are consecutive 32-bit registers read one after another, so they are not a
    // snapshot of one moment. The buffers must hold kRxCounters and kTxCounters words.
    for (std::uint32_t i = 0; i < kRxCounters; ++i) ReadMacRegister(adapter, reg::kRxCounterBlock + 4 * i, &receive[i]);
    for (std::uint32_t i = 0; i < kTxCounters; ++i) ReadMacRegister(adapter, reg::kTxCounterBlock + 4 * i, &transmit[i]);
    return 0;
}

// ---- PHY

std::uint32_t ReadMiiRegister(PcieAdapter& adapter, std::uint32_t phyAddress, std::uint32_t reg, std::uint32_t* value) {
    *value = 0;
    // The PHY address goes in from bit 11 and the register from bit 6, and the busy bit starts the
    // cycle: PHY 1, register 31 writes 0xFC1. The caller holds the MDIO mutex.
    WriteMacRegister(adapter, reg::kMiiAccess, (phyAddress & 0x1F) << 11 | (reg & 0x1F) << 6 | kCycleBusy);
    if (pollCycle(adapter, reg::kMiiAccess) != 0) return 1;
    *value = MacRegister(adapter, reg::kMiiData) & 0xFFFF;
    return 0;
}

std::uint32_t WriteMiiRegister(PcieAdapter& adapter, std::uint32_t phyAddress, std::uint32_t reg, std::uint32_t value) {
    // The data goes in first because the access word starts the cycle. PHY 1, register 31 writes
    // 0xFC3, the read's word with the write bit added.
    WriteMacRegister(adapter, reg::kMiiData, value & 0xFFFF);
    WriteMacRegister(adapter, reg::kMiiAccess,
                     (phyAddress & 0x1F) << 11 | (reg & 0x1F) << 6 | kCycleWrite | kCycleBusy);
    return pollCycle(adapter, reg::kMiiAccess);
}

std::uint32_t ReadPhyRegister(PcieAdapter& adapter, std::uint32_t spec, std::uint32_t* value) {
    *value = 0;
    // The result is collected in a local, so a read that fails half way leaves the caller with 0
    // and not with part of a value.
    std::uint32_t assembled = 0;
    const std::uint32_t result = lockedPhyAccess(adapter, spec, false, &assembled);
    if (result == 0) *value = assembled;
    return result;
}

std::uint32_t WritePhyRegister(PcieAdapter& adapter, std::uint32_t spec, std::uint32_t value) {
    return lockedPhyAccess(adapter, spec, true, &value);
}

std::uint32_t ReadPhyMmdRegister(PcieAdapter& adapter, std::uint8_t device, std::uint16_t reg, std::uint32_t* value) {
    // The device takes the page's place in the specifier: device 3, register 0x14 is 0x30014 plus
    // the MMD flag.
    return ReadPhyRegister(adapter, LAN_PHY_MMD | (device & 0x1Fu) << 16 | reg, value);
}

std::uint32_t WritePhyMmdRegister(PcieAdapter& adapter, std::uint8_t device, std::uint16_t reg, std::uint32_t value) {
    return WritePhyRegister(adapter, LAN_PHY_MMD | (device & 0x1Fu) << 16 | reg, value);
}

namespace {
// Lays the fields out as tokenRingAccess takes them apart: mode 2, sub-page 0xF, register 0x10
// gives 0x2F10 plus the extended flag. The PHY address stays 0, which selects the default PHY.
std::uint32_t extendedSpec(std::uint8_t mode, std::uint8_t subPage, std::uint8_t reg) {
    return LAN_PHY_EXTENDED | (mode & 3u) << 12 | (subPage & 0xFu) << 8 | reg;
}
}  // namespace

std::uint32_t ReadPhyExtendedRegister(PcieAdapter& adapter, std::uint8_t mode, std::uint8_t subPage, std::uint8_t reg,
                            std::uint32_t* value) {
    return ReadPhyRegister(adapter, extendedSpec(mode, subPage, reg), value);
}

std::uint32_t WritePhyExtendedRegister(PcieAdapter& adapter, std::uint8_t mode, std::uint8_t subPage, std::uint8_t reg,
                             std::uint32_t value) {
    return WritePhyRegister(adapter, extendedSpec(mode, subPage, reg), value);
}

std::uint32_t ReadPhyBasicStatus(PcieAdapter& adapter, std::uint32_t* value) {
    // The status register latches link loss: the second read is the present state.
    if (const std::uint32_t result = ReadPhyRegister(adapter, 1, value)) return result;
    const std::uint32_t result = ReadPhyRegister(adapter, 1, value);
    *value &= 0xFFFF;
    return result;
}

std::uint32_t ReadPhyIndirectRegister(PcieAdapter& adapter, std::uint16_t address, std::uint16_t* value) {
    *value = 0;
    // Without an FPGA the controller has its own window for these registers. This path does not
    // pass through lockedPhyAccess, so it takes the mutex itself and does not look at mdioDisable.
    if (adapter.fpgaRev == 0) {
        adapter.mdioMutex.acquire();
        // The address fills the upper half of the command: 0x1234 writes 0x12340001.
        WriteMacRegister(adapter, reg::kIndirectCommand, static_cast<std::uint32_t>(address) << 16 | kCycleBusy);
        const std::uint32_t result = pollCycle(adapter, reg::kIndirectCommand);
        if (result == 0) *value = static_cast<std::uint16_t>(MacRegister(adapter, reg::kIndirectData));
        adapter.mdioMutex.release();
        return result;
    }
    const std::uint32_t phy = kFpgaIndirectPhy << 24;
    std::uint32_t status = 0;
    std::uint32_t data = 0;
    // On an FPGA board the address goes to register 7 and the data comes from register 8 of PHY
    // 0x15. Status register 9 must read 0 both before and after the data is read; otherwise the
    // call fails and *value stays 0.
    if (WritePhyRegister(adapter, phy | 7, address) != 0 || ReadPhyRegister(adapter, phy | 9, &status) != 0 ||
        status != 0 || ReadPhyRegister(adapter, phy | 8, &data) != 0 || ReadPhyRegister(adapter, phy | 9, &status) != 0 ||
        status != 0) {
        return 1;
    }
    *value = static_cast<std::uint16_t>(data);
    return 0;
}

std::uint32_t WritePhyIndirectRegister(PcieAdapter& adapter, std::uint16_t address, std::uint16_t value) {
    if (adapter.fpgaRev == 0) {
        adapter.mdioMutex.acquire();
        // As with MDIO, the data is placed before the command word that starts the cycle.
        WriteMacRegister(adapter, reg::kIndirectData, value);
        WriteMacRegister(adapter, reg::kIndirectCommand,
                         static_cast<std::uint32_t>(address) << 16 | kCycleWrite | kCycleBusy);
        const std::uint32_t result = pollCycle(adapter, reg::kIndirectCommand);
        adapter.mdioMutex.release();
        return result;
    }
    const std::uint32_t phy = kFpgaIndirectPhy << 24;
    std::uint32_t status = 0;
    // The write uses its own pair, register 5 for the address and 6 for the data. The status is
    // checked after each, so a refused address stops the call before any data is sent.
    if (WritePhyRegister(adapter, phy | 5, address) != 0 || ReadPhyRegister(adapter, phy | 9, &status) != 0 ||
        status != 0 || WritePhyRegister(adapter, phy | 6, value) != 0 ||
        ReadPhyRegister(adapter, phy | 9, &status) != 0 || status != 0) {
        return 1;
    }
    return 0;
}

}  // namespace qe1677
