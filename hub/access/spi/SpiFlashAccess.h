#pragma once
// The SPI flash beside a hub as the hub access object reaches it through the hub's SPI
// pass-through: which part it is and how the hub talks to it (the hub's SpiFlashInfo), and the
// small commands every flash operation is made of. Everything here works on the access object
// alone, so the pass-through operations of the access object use it too.
//
// A transaction is the command bytes to send, their count and the total number of bytes the hub
// clocks (the command, then bytes clocked in); a fetch reads what the hub captured during the
// last transaction. Addresses are 24 bits, most significant byte first.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "hub/access/HubErrorCode.h"
#include "hub/access/HubRecord.h"
#include "hub/access/SpiFlashInfo.h"

namespace spi_error {
constexpr HubErrorCode kFileNotLoaded = 0x1000;
constexpr HubErrorCode kRamProgramLoad = 0x1001;
constexpr HubErrorCode kBadFileSize = 0x1002;
constexpr HubErrorCode kStepFailed = 0x1003;  // a transaction failed, or the part stayed busy
constexpr HubErrorCode kEnterFailed = 0x1004;
constexpr HubErrorCode kAbsent = 0x1005;
constexpr HubErrorCode kExitFailed = 0x1008;
constexpr HubErrorCode kReplyFailed = 0x1009;
constexpr HubErrorCode kUnsupported = 0x100A;
constexpr HubErrorCode kVerifyFailed = 0x100B;
constexpr HubErrorCode kRamProgramRun = 0x100E;
constexpr HubErrorCode kSignatureEraseFailed = 0x100F;
constexpr HubErrorCode kNotSupported = 0x1014;
constexpr HubErrorCode kKsf92qf797b = 22;  // that part on a 32-bit hub
}  // namespace spi_error

// The flash classes: how a part is unprotected and erased.
enum SpiFlashClass : std::int32_t {
    kSpiClassBlockRegister = 1,  // block-protection register; 8 KB parameter blocks
    kSpiClassGlobalUnlock = 2,   // global unlock; 8 KB parameter blocks
    kSpiClassGeneric = 3,        // status register; 64 KB blocks
};

// Set by SPI_GetJEDECID when it recognises one of two part families ("KSF92QFXXXX",
// "KSF98QFXXXX"); the hub command handler warns about their programming time.
extern std::string g_spiFlashName;

// ---- identification

// Reads the JEDEC ID through the pass-through (which the caller entered) and names the part in
// `text` and in the hub's SpiFlashInfo. `opcode` 0 means 0x9F. 0, 0x1003, 0x1009, 0x1005 (no
// part), 0x100A (unknown part and `acceptUnknown` 0) or 22.
std::int32_t IdentifySpiFlash(HubRecord* record, std::string& text, std::int32_t acceptUnknown,
                              std::uint8_t opcode, std::uint8_t dummyBytes);
// Identifies the part and fills the hub's whole SpiFlashInfo, switching a quad part of a 32-bit
// hub to SQI mode. 1, or 0 with the last error set.
std::int32_t DetectSpiFlash(std::uint8_t hub);
// Identification that also works while the hub runs its firmware from the flash. The hub's last
// error (0: success). `name` gets the family recognised ("KSF92QFXXXX", "KSF98QFXXXX" or "").
std::uint32_t SPI_GetJEDECID(std::uint8_t hub);
std::uint32_t SPI_GetJEDECID(std::string& name, std::uint8_t hub);

void EnableSpiQuadMode(HubRecord* record, const std::string& name);
std::int32_t GetSpiFlashClass(const std::string& name);
// The class the erase and unprotect steps use (KSF98QF748B counts as class 2).
std::int32_t SpiEraseClass(const std::string& name);
std::int32_t IsQuadSpiBoot(HubRecord* record);
std::int32_t IsSpiFullDuplex(HubRecord* record);
// The same, or nothing when a register it depends on could not be read.
std::optional<std::int32_t> SpiFullDuplexOf(HubRecord& record);
void SetSpiBusyMask(SpiFlashInfo& info);
void SetSpiQuadMode(SpiFlashInfo& info);
void SetSpiPartFlag(const std::string& name, HubRecord* record);

// ---- transactions

SpiFlashInfo& SpiInfoOf(const HubRecord& record);
// A transaction with the hub's busy mask, quad flag and hardware-busy flag. True on success.
bool SpiSend(HubRecord& record, std::span<const std::uint8_t> command, std::uint32_t total);
// A transaction with those three at 0 (the 16-bit families' scripts).
bool SpiSendPlain(HubRecord& record, std::span<const std::uint8_t> command, std::uint32_t total);
// Reads `length` captured bytes.
bool SpiFetch(HubRecord& record, std::uint8_t* buffer, std::uint32_t length);
// A one-byte command, sent as it is.
bool SpiSendByte(HubRecord& record, std::uint8_t opcode);

// The bound of every wait for a part: one that is still busy after a minute is taken as hung.
// Each busy answer waits a little longer before the next question, from 1 ms to 64 ms.
class SpiBusyWait {
public:
    SpiBusyWait();
    // Called after a busy answer: false once the minute is over, else waits and gives true.
    bool again();

private:
    std::uint32_t started_;
    std::uint32_t pause_ = 1;
};

// ---- commands shared by the writers, the readers and the pass-through operations

// Polls the status until the busy mask clears; at once when the hub waits by itself.
bool SpiWaitReady(HubRecord* record);
// Removes the part's write protection by its class. True when every step went through.
bool SpiUnprotect(HubRecord* record);
bool SpiSectorErase(std::uint32_t address, HubRecord* record);
bool SpiBlockErase(std::uint32_t address, HubRecord* record);
// Unprotects and erases what [start, start + length) needs, always from address 0; the
// pseudo-OTP area (start 0x40000) is only unprotected.
bool SpiEraseRange(HubRecord* record, std::uint32_t start, std::uint32_t length);
// Leaves pass-through. A hub left in it keeps the flash from its own firmware, so a failed leave
// is asked once more; the failure stands all the same. True when the first leave went through.
bool SpiLeavePassThrough(HubRecord& record);
// Leaves pass-through (and SQI mode when `interfaceMode` is 2); true at once on a hub running
// from its flash.
bool SpiPassThruExit(HubRecord* record, std::uint8_t interfaceMode);
// Drives the flash's hold and protect pins of a QH17XX.
bool ConfigureSpiPins(HubRecord* record);

// The hub registers the SPI side uses.
namespace spi_reg {
constexpr std::uint32_t kQuad = 0xBF802400;      // bit 6: SQI mode; bit 5: a dummy byte
constexpr std::uint8_t kQuadBit = 0x40, kQuadDummyBit = 0x20;
constexpr std::uint32_t kDuplex = 0xBF800814;    // QH65XX revision 0xB1: bit 3 full duplex
constexpr std::uint8_t kDuplexBit = 0x08;
constexpr std::uint32_t kPinMode = 0xBF800C1B;   // 16 bits; 0x0101 for quad
constexpr std::uint32_t kHoldPin = 0xBF80090B, kProtectPin = 0xBF80092B;
constexpr std::uint32_t kSpiControl = 0xBFD23409;  // QH17XX: bit 5, the hub waits for the part
constexpr std::uint8_t kHubWaitsBit = 0x20;
constexpr std::uint32_t kReadPath = 0xBF800C00;  // QH65XX: bit 0, reads through pass-through
}  // namespace spi_reg

bool ReadRegister8(HubRecord& record, std::uint32_t address, std::uint8_t& value);
bool ChangeRegisterBits(HubRecord& record, std::uint32_t address, std::uint8_t bits, bool set);
