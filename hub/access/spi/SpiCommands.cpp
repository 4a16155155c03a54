// The small SPI flash commands every flash operation is made of: transactions, waiting for the
// part, unprotecting, erasing, leaving pass-through and the QH17XX pins.

#include <array>

#include "hub/access/CHubClassVirtual.h"
#include "platform/Time.h"
#include "hub/access/spi/SpiFlashAccess.h"

namespace {

// Turns the hub access object's pass-through and register calls into true-or-false steps and
// builds the flash's unprotect, erase and wait sequences from them. A command goes out with
// SpiSend, its answer comes back with SpiFetch, and SpiWaitReady repeats that pair until the part
// is idle. Busy mask, quad mode and duplex setting come from the hub's shared SpiFlashInfo, which
// must be filled in before these steps are used. The hub must be in pass-through for the flash
// commands, and leaving it comes last.
CHubClassVirtual& hubs() { return *GetHubInstance(); }

constexpr std::uint32_t kBusyLimitMs = 60000;
constexpr std::uint32_t kLongestPauseMs = 64;
constexpr std::uint8_t kWriteEnable = 0x06;
constexpr std::uint32_t kPseudoOtpArea = 0x40000;

std::array<std::uint8_t, 4> addressed(std::uint8_t opcode, std::uint32_t address) {
    // Address 0x012345 becomes the opcode, then 01, 23, 45; bits above the 24th are dropped.
    return {opcode, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address)};
}

bool erase(std::uint8_t opcode, std::uint32_t address, HubRecord* record) {
    const std::array<std::uint8_t, 4> command = addressed(opcode, address);
    // Flash parts drop the write-enable latch after each erase, so every erase sends its own 0x06.
    // If that fails the erase is not sent, and the wait keeps the next command from reaching a
    // busy part.
    const bool enabled = SpiSendByte(*record, kWriteEnable);
    const bool sent = enabled && SpiSend(*record, command, 4);
    return sent && SpiWaitReady(record);
}

}  // namespace

bool ReadRegister8(HubRecord& record, std::uint32_t address, std::uint8_t& value) {
    return hubs().ReadMemory32(&record, address, &value, 1, nullptr) != 0;
}

bool ChangeRegisterBits(HubRecord& record, std::uint32_t address, std::uint8_t bits, bool set) {
    return hubs().ModifyRegisterBits(&record, address, bits, 1, set ? 1 : 0) != 0;
}

SpiFlashInfo& SpiInfoOf(const HubRecord& record) { return *hubs().GetSpiFlashInfo(record.index); }

bool SpiSend(HubRecord& record, std::span<const std::uint8_t> command, std::uint32_t total) {
    const SpiFlashInfo& info = SpiInfoOf(record);
    // The const is cast away because the same call fills the buffer when its second argument is 1,
    // as in SpiFetch; with 0 the bytes are sent.
    return hubs().SpiPassthroughTransfer(&record, 0, const_cast<std::uint8_t*>(command.data()),
                                         static_cast<std::uint32_t>(command.size()), total,
                                         info.busyMask, info.quadMode,
                                         static_cast<std::uint8_t>(info.hardwareBusy)) != 0;
}

bool SpiSendPlain(HubRecord& record, std::span<const std::uint8_t> command, std::uint32_t total) {
    return hubs().SpiPassthroughTransfer(&record, 0, const_cast<std::uint8_t*>(command.data()),
                                         static_cast<std::uint32_t>(command.size()), total, 0, 0,
                                         0) != 0;
}

bool SpiFetch(HubRecord& record, std::uint8_t* buffer, std::uint32_t length) {
    const SpiFlashInfo& info = SpiInfoOf(record);
    // The length is passed both as byte count and as total. It must follow the SpiSend whose
    // answer is wanted, since another transaction in between replaces the captured bytes.
    return hubs().SpiPassthroughTransfer(&record, 1, buffer, length, length, info.busyMask,
                                         info.quadMode,
                                         static_cast<std::uint8_t>(info.hardwareBusy)) != 0;
}

bool SpiSendByte(HubRecord& record, std::uint8_t opcode) {
    // Uses a vendor request instead of the pass-through transfer, so no busy mask or quad setting
    // goes along.
    return hubs().VendorOut(&record, 0x61, 1, 0, &opcode, 1, nullptr, 0) != 0;
}

SpiBusyWait::SpiBusyWait() : started_(plat::getTickCount()) {}

bool SpiBusyWait::again() {
    // Checked before sleeping, so a wait can outlast the minute by one pause, at most 64 ms.
    if (plat::getTickCount() - started_ >= kBusyLimitMs) return false;
    plat::sleepMs(pause_);
    // Pauses run 1, 2, 4 up to 64 ms, 127 ms in all, and then stay at 64.
    pause_ = std::min(pause_ * 2, kLongestPauseMs);
    return true;
}

bool SpiWaitReady(HubRecord* record) {
    const SpiFlashInfo& info = SpiInfoOf(*record);
    const bool wide = record->familyCode == kFamilyQH65XX || record->familyCode == kFamilyQH17XX;
    if (wide && info.hardwareBusy != 0) return true;
    const std::uint8_t readStatus[2] = {0x05, 0x00};
    SpiBusyWait wait;
    for (;;) {
        std::uint8_t reply[2] = {};
        // Two bytes are sent and three clocked. A failed transfer ends the wait with false, just
        // as the time limit does.
        if (!SpiSend(*record, readStatus, 3) || !SpiFetch(*record, reply, 2)) return false;
        // In full duplex the status is the second captured byte: with mask 0x01, a reply of FF 00
        // means ready there, but busy otherwise.
        if ((reply[info.fullDuplex != 0 ? 1 : 0] & info.busyMask) == 0) return true;
        if (!wait.again()) return false;
    }
}

bool SpiUnprotect(HubRecord* record) {
    // Without the write-enable latch the part ignores the register writes below.
    if (!SpiSendByte(*record, kWriteEnable)) return false;
    bool sent = false;
    switch (SpiEraseClass(SpiInfoOf(*record).name)) {
        case kSpiClassBlockRegister: {
            const std::uint8_t clearBlocks[7] = {0x42, 0, 0, 0, 0, 0, 0};
            sent = SpiSend(*record, clearBlocks, 7);
            break;
        }
        case kSpiClassGlobalUnlock: {
            const std::uint8_t unlock[1] = {0x98};
            sent = SpiSend(*record, unlock, 1);
            break;
        }
        // Clears the status register, and with it the protection bits, for every class not named
        // above.
        default: {
            const std::uint8_t clearStatus[2] = {0x01, 0x00};
            sent = SpiSend(*record, clearStatus, 2);
            break;
        }
    }
    return sent && SpiWaitReady(record);
}

bool SpiSectorErase(std::uint32_t address, HubRecord* record) { return erase(0x20, address, record); }

// The size erased by 0xD8 depends on the part and the address: 64 KB on the generic class, smaller
// blocks near address 0 on the other two.
bool SpiBlockErase(std::uint32_t address, HubRecord* record) { return erase(0xD8, address, record); }

bool SpiEraseRange(HubRecord* record, std::uint32_t start, std::uint32_t length) {
    const std::int32_t flashClass = SpiEraseClass(SpiInfoOf(*record).name);
    bool done = SpiUnprotect(record);
    if (start == kPseudoOtpArea) return done;
    // The call stands before `done`, so it runs even when the first unprotect failed; both must
    // succeed for the result to be true.
    done = SpiUnprotect(record) && done;
    const std::uint32_t end = start + length;
    // A range ending past 0x40000, such as 0 to 0x50000, erases the whole chip, including the
    // pseudo-OTP area. One ending exactly at 0x40000 leaves that area alone.
    if (end > kPseudoOtpArea) {
        const std::uint8_t chipErase[1] = {0xC7};
        // Sent like every other erase, so a hub that waits for the part waits for this one too.
        return done && SpiSendByte(*record, kWriteEnable) && SpiSend(*record, chipErase, 1) &&
               SpiWaitReady(record);
    }
    if (flashClass == kSpiClassGeneric) {
        done = done && SpiBlockErase(0, record);
    } else {
        // Four 8 KB blocks and the one from 0x8000 to 0xFFFF together cover the 64 KB that the
        // generic class erases in one command. After a failure, `done` stops the remaining erases.
        for (const std::uint32_t block : {0x0000u, 0x2000u, 0x4000u, 0x6000u, 0x8000u}) {
            done = done && SpiBlockErase(block, record);
        }
    }
    // An end of 0x10000 stops after the first 64 KB; 0x10001 erases all three further blocks, up
    // to 0x3FFFF.
    if (end > 0x10000) {
        for (const std::uint32_t block : {0x10000u, 0x20000u, 0x30000u}) {
            done = done && SpiBlockErase(block, record);
        }
    }
    return done;
}

bool SpiLeavePassThrough(HubRecord& record) {
    if (hubs().SpiPassthroughEnterExit(&record, 0) != 0) return true;
    hubs().SpiPassthroughEnterExit(&record, 0);
    return false;
}

bool SpiPassThruExit(HubRecord* record, std::uint8_t interfaceMode) {
    if (record->runningFromSpi != 0) return true;
    if (interfaceMode != 2) return SpiLeavePassThrough(*record);
    // 0xFF takes the part out of quad mode and must be sent while pass-through still reaches it.
    // The hub's own quad bit is cleared last, whether or not the two steps before succeeded.
    const bool single = SpiSendByte(*record, 0xFF);
    const bool left = SpiLeavePassThrough(*record);
    return ChangeRegisterBits(*record, spi_reg::kQuad, spi_reg::kQuadBit, false) && single && left;
}

bool ConfigureSpiPins(HubRecord* record) {
    const std::uint8_t single[2] = {0x00, 0x00};
    bool done = hubs().WriteMemory32(record, spi_reg::kPinMode, single, 2, nullptr) != 0;
    for (const std::uint32_t pin : {spi_reg::kHoldPin, spi_reg::kProtectPin}) {
        std::uint8_t value = 0;
        // Each call stands before `done`, so one failed access does not keep the other pin from
        // being set up.
        done = ReadRegister8(*record, pin, value) && done;
        // Sets the two low bits and keeps the rest: 0x10 becomes 0x13.
        value |= 0x03;
        done = hubs().WriteMemory32(record, pin, &value, 1, nullptr) != 0 && done;
    }
    return done;
}
