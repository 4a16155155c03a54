/*
 * Carries out memory, code, bank 3 and OTP accesses and resets for the hubs in the table. A hub's
 * record decides the route: simulated bytes for memory reads of an offline record, the filter
 * channel for a QH23XX on that transport, otherwise a WinUSB transfer that ends in
 * controlTransfer. The memory window is state held in the hub, so selecting it, using it and going
 * back to window 0 must stay together as one sequence. ReadMemory and WriteMemory return nonzero
 * for success and leave failure codes in the record's lastError, while the methods returning
 * HubErrorCode report the code directly.
 */
#include <algorithm>
#include <functional>

#include "hub/access/CLibUsbHub.h"
#include "hub/access/DefaultValueFile.h"
#include "hub/access/FamilySeam.h"
#include "hub/access/SimulatedRegisterMap.h"
#include "hub/access/VsmAccess.h"
#include "platform/LastError.h"
#include "platform/Time.h"

// Every request to a hub is one vendor control transfer on the WinUSB handle of its controller
// function. A transfer that fails is an error whether or not the system named one: 4 when it did,
// 0xFFFF when it did not.

namespace {

namespace req {
constexpr std::uint8_t kWriteOtp = 0x00;
constexpr std::uint8_t kReadOtp = 0x01;
// The same two requests serve XDATA, code memory and bank 3; the window selected beforehand
// decides which of them an address means.
constexpr std::uint8_t kWriteMemory = 0x03;
constexpr std::uint8_t kReadMemory = 0x04;
constexpr std::uint8_t kPrepareOtp = 0x05;
constexpr std::uint8_t kVantrel = 0x08;
constexpr std::uint8_t kHubInformation = 0x09;
constexpr std::uint8_t kSelectWindow = 0x0A;
constexpr std::uint8_t kReset = 0x29;
constexpr std::uint8_t kReadCodeAlt = 0x65;
}  // namespace req

// The values go out as the wValue of the select request.
enum MemoryWindow : std::uint16_t { kXdataWindow = 0, kCodeWindow = 2, kBank3Window = 3 };

// Longer OTP accesses are split into pieces of this size, whereas a code read above its limit is
// refused.
constexpr std::uint32_t kMaxOtpPiece = 1024;
constexpr std::uint32_t kMaxCodeRead = 1024;
// Limits the start address of a bank 3 access and, separately, its length, to 255.
constexpr std::uint32_t kBank3Last = 0xFF;
constexpr std::uint16_t kOtpFixupFirmware = 0x0121;
constexpr std::uint16_t kOtpStatusRegister = 0x411D;
constexpr std::uint8_t kOtpFixupDoneBit = 0x04;
constexpr std::uint16_t kOtpPrepareValue = 0x8DFA;
constexpr std::uint16_t kBank3OtpControl = 0xB8;
// On QH65XX firmware up to this revision a failed OTP write piece is not taken as an error.
constexpr std::uint16_t kLastFirmwareFailingOtpWrites = 0x0108;
constexpr std::uint32_t kResetSettleMs = 5000;

// One control transfer on the record's WinUSB handle; `buffer` holds wLength bytes.
bool controlTransfer(HubRecord& record, const plat::WinUsbSetupPacket& setup, std::uint8_t* buffer,
                     std::uint32_t* count) {
    std::uint32_t moved = 0;
    // The count is passed on only after success, so a caller's variable keeps its earlier value
    // when the transfer fails.
    if (!plat::winUsbControlTransfer(record.winUsbHandle, setup, buffer, setup.length, &moved)) {
        return false;
    }
    if (count != nullptr) *count = moved;
    return true;
}

// Only the low byte tells the generations apart: a stored type of 0x0104 counts as 4. Comparing
// the full 16-bit field instead would miss such a value.
std::uint8_t asicOf(const HubRecord& record) { return record.asicType & 0xFF; }

bool hasWinUsb(const HubRecord& record) { return record.winUsbHandle != nullptr; }

bool overWinUsb(const HubRecord& record) {
    return record.transport == kTransportWinUsb && hasWinUsb(record);
}

// Has to be called straight after the failed transfer, before another system call can replace the
// last error it looks at.
HubErrorCode transferError() {
    return plat::getLastError() != 0 ? hub_error::kTransferError : hub_error::kNotSupported;
}

std::uint8_t requestType(bool in, std::int32_t deviceRecipient) {
    // Bit 7 is the direction, 0x40 marks a vendor request, and the low bit picks the recipient:
    // zero for deviceRecipient addresses the interface, anything else the device. This gives 0xC1
    // or 0xC0 for reads and 0x41 or 0x40 for writes.
    return static_cast<std::uint8_t>((in ? 0x80 : 0x00) | 0x40 | (deviceRecipient != 0 ? 0 : 1));
}

// The memory windows of the second and third generation put XDATA, code memory and bank 3 at the
// same addresses; the first generation has none.
HubErrorCode selectWindow(CLibUsbHub& hubs, HubRecord& record, MemoryWindow window) {
    if (record.transport != kTransportWinUsb) return hub_error::kNotSupported;
    if (!hasWinUsb(record)) return hub_error::kControllerNotOpen;
    // Type 2 is the first generation. Refusing it here means that callers which may meet such a
    // hub must test the type first if a missing window is no error for them, as needsXdataWindow
    // does.
    if (asicOf(record) == 2) return hub_error::kNotSupported;
    return hubs.SendVendorCommand(&record, req::kSelectWindow, window, 0) != 0 ? hub_error::kSuccess
                                                                              : transferError();
}

bool needsXdataWindow(const HubRecord& record) {
    // For other types ReadMemory and WriteMemory send their request without selecting a window.
    return asicOf(record) == 4 || asicOf(record) == 5;
}

// One access through the code or bank 3 window, after which window 0 is selected again,
// whether the access worked or not: requests that do not select a window themselves (the SKU
// detection's) read through window 0. The access's own failure is the one reported.
HubErrorCode throughWindow(CLibUsbHub& hubs, HubRecord& record, MemoryWindow window,
                           const std::function<bool()>& access) {
    // When the window cannot be selected, the access is not attempted and nothing is restored.
    if (const HubErrorCode error = selectWindow(hubs, record, window); error != 0) return error;
    // The error code is worked out before the window is restored, because the second select is a
    // transfer of its own and could change the system's last error.
    const HubErrorCode result = access() ? hub_error::kSuccess : transferError();
    const HubErrorCode restored = selectWindow(hubs, record, kXdataWindow);
    // A failed restore is reported even though the access itself worked: the data has moved by
    // then, but later requests could meet the wrong window.
    return result != hub_error::kSuccess ? result : restored;
}

// A QH23XX kept on the hub class filter: its memory and OTP go through its channel.
IVsmAccess* overFilter(const HubRecord& record) {
    // Also null for a QH23XX without an open channel. Callers then go on to their WinUSB checks,
    // which turn the record down because its transport is not WinUSB.
    return record.transport == kTransportVsm && record.familyCode == kFamilyQH23XX ? record.vsmAccess : nullptr;
}

// OTP through the filter: reads in pieces of 64 bytes, writes of 256; the first failed piece
// ends the access.
constexpr std::uint32_t kVsmOtpReadPiece = 64, kVsmOtpWritePiece = 256;

}  // namespace

std::int32_t CLibUsbHub::VendorOut(HubRecord* record, std::uint8_t bRequest, std::uint16_t wValue,
                                   std::uint16_t wIndex, const std::uint8_t* buffer,
                                   std::uint32_t length, std::uint32_t* count,
                                   std::int32_t deviceRecipient) {
    // The length must fit the 16-bit wLength field; 65536 would go out as 0. The cast removes
    // const only because controlTransfer serves both directions.
    return controlTransfer(*record, {requestType(false, deviceRecipient), bRequest, wValue,
                                        wIndex, static_cast<std::uint16_t>(length)},
                              const_cast<std::uint8_t*>(buffer), count);
}

std::int32_t CLibUsbHub::VendorIn(HubRecord* record, std::uint8_t bRequest, std::uint16_t wValue,
                                  std::uint16_t wIndex, std::uint8_t* buffer,
                                  std::uint32_t length, std::uint32_t* count,
                                  std::int32_t deviceRecipient) {
    return controlTransfer(*record, {requestType(true, deviceRecipient), bRequest, wValue,
                                        wIndex, static_cast<std::uint16_t>(length)},
                              buffer, count);
}

std::int32_t CLibUsbHub::SendVendorCommand(HubRecord* record, std::uint8_t bRequest,
                                           std::uint16_t wValue, std::uint16_t wIndex) {
    // No data stage, and recipient 0, so the request is addressed to the interface.
    return VendorOut(record, bRequest, wValue, wIndex, nullptr, 0, nullptr, 0);
}

std::int32_t CLibUsbHub::SendVantrelRequest(std::uint8_t hub, std::uint16_t wValue) {
    return SendVendorCommand(GetHubRecord(hub), req::kVantrel, wValue, 0);
}

std::int32_t CLibUsbHub::SendVendorRequest(std::uint8_t hub, std::uint16_t wValue,
                                           std::uint8_t bRequest) {
    // The sense is the reverse of SendVendorCommand: 0 is success, and any failure becomes the one
    // I2C code, whatever the system reported.
    return SendVendorCommand(GetHubRecord(hub), bRequest, wValue, 0) != 0
               ? 0
               : static_cast<std::int32_t>(hub_error::kI2cTransferFailed);
}

std::int32_t CLibUsbHub::ControlTransfer(std::uint8_t hub, std::uint8_t bmRequestType,
                                         std::uint8_t* buffer, std::uint8_t bRequest,
                                         std::uint16_t wValue, std::uint16_t wIndex,
                                         std::uint16_t wLength) {
    HubRecord* const record = GetHubRecord(hub);
    if (record == nullptr) return static_cast<std::int32_t>(hub_error::kControllerNotOpen);
    // The caller supplies the complete bmRequestType, so direction and recipient are not derived
    // here.
    const bool done = controlTransfer(*record, {bmRequestType, bRequest, wValue, wIndex, wLength},
                                      buffer, nullptr);
    // Success is stored as well, clearing an older error. ReadMemory and WriteMemory, by contrast,
    // touch lastError only when they fail.
    record->lastError = done ? hub_error::kSuccess : hub_error::kTransferError;
    return static_cast<std::int32_t>(record->lastError);
}

std::int32_t CLibUsbHub::ReadMemory(std::uint8_t hub, std::uint16_t wValue, std::uint16_t wIndex,
                                    std::uint8_t* buffer, std::uint32_t length,
                                    std::uint32_t* count, std::int32_t deviceRecipient) {
    HubRecord* const record = GetHubRecord(hub);
    if (record == nullptr) return 0;
    if (record->realDevice != 1) {
        // wIndex is the high half of the address and wValue the low half: wIndex 1 with wValue
        // 0x2000 gives 0x00012000. Simulated reads return before the snapshot step, so they are
        // not captured.
        const std::uint32_t base = std::uint32_t{wIndex} << 16 | wValue;
        for (std::uint32_t i = 0; i < length; ++i) buffer[i] = SimulatedRegisterByte(base + i);
        if (count != nullptr) *count = length;
        return 1;
    }
    // On this route wValue alone gives the address, and a read goes out as one call whatever its
    // length.
    if (IVsmAccess* vsm = overFilter(*record)) {
        // A failure the system gives no reason for counts as done, as over WinUSB.
        if (vsm->ReadMemory(wValue, length, buffer) == 0 && plat::getLastError() != 0) {
            record->lastError = hub_error::kTransferError;
            return 0;
        }
        if (count != nullptr) *count = length;
    } else {
        if (!overWinUsb(*record)) {
            record->lastError = hub_error::kControllerNotOpen;
            return 0;
        }
        // An empty read succeeds without a transfer, a window change or a capture, and leaves the
        // count as it was.
        if (length == 0) return 1;
        // The window is selected anew before each transfer on types 4 and 5, so a plain memory
        // read does not depend on what was selected earlier. Any failure to select it is recorded
        // as a controller that is not open.
        if (needsXdataWindow(*record) && selectWindow(*this, *record, kXdataWindow) != 0) {
            record->lastError = hub_error::kControllerNotOpen;
            return 0;
        }
        if (VendorIn(record, req::kReadMemory, wValue, wIndex, buffer, length, count,
                     deviceRecipient) == 0) {
            record->lastError = transferError();
            return 0;
        }
    }
    // While a snapshot is taken, a read that cannot be recorded fails: the snapshot would
    // otherwise be reported complete without it.
    if (g_writeDefaultIni != 0 &&
        !CaptureDefaultValue(*record, wValue, wIndex, buffer, length)) {
        record->lastError = hub_error::kTransferError;
        return 0;
    }
    return 1;
}

std::int32_t CLibUsbHub::WriteMemory(std::uint8_t hub, std::uint16_t wValue, std::uint16_t wIndex,
                                     const std::uint8_t* buffer, std::uint32_t length,
                                     std::uint32_t* count, std::int32_t deviceRecipient) {
    HubRecord* const record = GetHubRecord(hub);
    if (record == nullptr) return 0;
    // An offline record's memory is the simulated register map, which writes leave alone.
    if (record->realDevice != 1) return 1;
    if (IVsmAccess* vsm = overFilter(*record)) {
        // One message carries at most 1023 bytes: a longer write goes in pieces.
        for (std::uint32_t done = 0; done < length;) {
            // A write of 2500 bytes goes as 1023, 1023 and 454, at wValue + 0, + 1023 and + 2046.
            // If a later piece fails, the earlier ones stay written and the count is not set.
            const std::uint32_t piece = std::min(length - done, vsm::kMaxMemoryWrite);
            if (vsm->WriteMemory(static_cast<std::uint16_t>(wValue + done), piece, buffer + done) == 0 &&
                plat::getLastError() != 0) {
                record->lastError = hub_error::kTransferError;
                return 0;
            }
            done += piece;
        }
        if (count != nullptr) *count = length;
        return 1;
    }
    if (!overWinUsb(*record)) {
        record->lastError = hub_error::kControllerNotOpen;
        return 0;
    }
    if (length == 0) return 1;
    if (needsXdataWindow(*record) && selectWindow(*this, *record, kXdataWindow) != 0) return 0;
    if (VendorOut(record, req::kWriteMemory, wValue, wIndex, buffer, length, count,
                  deviceRecipient) == 0) {
        record->lastError = transferError();
        return 0;
    }
    return 1;
}

std::int32_t CLibUsbHub::ReadMemory32(HubRecord* record, std::uint32_t address,
                                      std::uint8_t* buffer, std::uint32_t length,
                                      std::uint32_t* count) {
    // The low half of the address becomes wValue and the high half wIndex: 0x00012000 is sent as
    // 0x2000 and 1. The final 1 addresses the device, not the interface. Because the record is
    // looked up again by its index, that field must match its place in the table.
    return ReadMemory(record->index, address & 0xFFFF, address >> 16, buffer, length, count, 1);
}

std::int32_t CLibUsbHub::WriteMemory32(HubRecord* record, std::uint32_t address,
                                       const std::uint8_t* buffer, std::uint32_t length,
                                       std::uint32_t* count) {
    return WriteMemory(record->index, address & 0xFFFF, address >> 16, buffer, length, count, 1);
}

std::int32_t CLibUsbHub::ModifyRegisterBits(HubRecord* record, std::uint32_t address,
                                            std::uint8_t mask, std::int32_t deviceRecipient,
                                            std::int32_t set) {
    std::uint8_t value = 0;
    // A failed read stops here, so a register whose other bits are unknown is not overwritten.
    if (ReadMemory(record->index, address & 0xFFFF, address >> 16, &value, 1, nullptr,
                   deviceRecipient) == 0) {
        return 0;
    }
    // Bits outside the mask keep the value just read: 0x41 with mask 0x04 becomes 0x45 when
    // setting, and 0x45 with mask 0x40 becomes 0x05 when clearing. Nothing holds the register
    // between read and write, so a change the hub makes in that gap is overwritten.
    value = set != 0 ? value | mask : value & ~mask;
    return WriteMemory(record->index, address & 0xFFFF, address >> 16, &value, 1, nullptr,
                       deviceRecipient);
}

HubErrorCode CLibUsbHub::ReadCodeMemory(std::uint8_t hub, std::uint16_t address,
                                        std::uint8_t* buffer, std::uint32_t length,
                                        std::uint32_t* count) {
    HubRecord& record = *GetHubRecord(hub);
    if (asicOf(record) == 2 || record.transport != kTransportWinUsb) return hub_error::kNotSupported;
    if (!hasWinUsb(record)) return hub_error::kControllerNotOpen;
    // Checked before the window is touched, so a refused length leaves the hub's state alone.
    if (length == 0 || length > kMaxCodeRead) return hub_error::kOutOfRange;
    // Calls VendorIn directly: ReadMemory would select window 0 first on types 4 and 5, and the
    // same address would then return XDATA instead of code.
    return throughWindow(*this, record, kCodeWindow, [&] {
        return VendorIn(&record, req::kReadMemory, address, 0, buffer, length, count, 0) != 0;
    });
}

HubErrorCode CLibUsbHub::ReadCodeMemoryAlt(HubRecord* record, std::uint16_t address,
                                           std::uint8_t* buffer, std::uint32_t length,
                                           std::uint32_t* count) {
    // This request has a code of its own and selects no window. The method does not test
    // transport, type or length, so those are the caller's to settle.
    return VendorIn(record, req::kReadCodeAlt, address, 0, buffer, length, count, 0) != 0
               ? hub_error::kSuccess
               : transferError();
}

namespace {

// Bank 3 exists on the second generation only.
HubErrorCode bank3Access(CLibUsbHub& hubs, HubRecord& record, std::uint16_t address,
                         std::uint32_t length, const std::function<bool()>& access) {
    if (asicOf(record) != 4 || record.transport != kTransportWinUsb) return hub_error::kNotSupported;
    if (!hasWinUsb(record)) return hub_error::kControllerNotOpen;
    if (address > kBank3Last || length > kBank3Last) return hub_error::kOutOfRange;
    // The accesses passed in use VendorIn and VendorOut for the same reason as ReadCodeMemory: the
    // ordinary memory methods would switch a type 4 hub back to window 0.
    return throughWindow(hubs, record, kBank3Window, access);
}

}  // namespace

HubErrorCode CLibUsbHub::ReadBank3(HubRecord* record, std::uint16_t address, std::uint8_t* buffer,
                                   std::uint32_t length, std::uint32_t* count) {
    return bank3Access(*this, *record, address, length, [&] {
        return VendorIn(record, req::kReadMemory, address, 0, buffer, length, count, 0) != 0;
    });
}

HubErrorCode CLibUsbHub::WriteBank3(HubRecord* record, std::uint16_t address,
                                    const std::uint8_t* buffer, std::uint32_t length,
                                    std::uint32_t* count) {
    return bank3Access(*this, *record, address, length, [&] {
        return VendorOut(record, req::kWriteMemory, address, 0, buffer, length, count, 0) != 0;
    });
}

HubErrorCode CLibUsbHub::SelectMemoryWindowZero(HubRecord* record) {
    // Types without this need report success, so the method can be called without testing the type
    // first.
    return needsXdataWindow(*record) ? selectWindow(*this, *record, kXdataWindow) : hub_error::kSuccess;
}

HubErrorCode CLibUsbHub::ReadOtp(std::uint8_t hub, std::uint16_t offset, std::uint8_t* buffer,
                                 std::uint32_t length, std::uint32_t* count) {
    return AccessOtp(hub, offset, buffer, length, count, false);
}

HubErrorCode CLibUsbHub::WriteOtp(std::uint8_t hub, std::uint16_t offset,
                                  const std::uint8_t* buffer, std::uint32_t length,
                                  std::uint32_t* count) {
    // The cast lets both directions share AccessOtp; with write true the buffer is handed only to
    // the sending calls.
    return AccessOtp(hub, offset, const_cast<std::uint8_t*>(buffer), length, count, true);
}

HubErrorCode CLibUsbHub::AccessOtp(std::uint8_t hub, std::uint16_t offset, std::uint8_t* buffer,
                                   std::uint32_t length, std::uint32_t* count, bool write) {
    HubRecord* const record = GetHubRecord(hub);
    if (record == nullptr) return hub_error::kControllerNotOpen;
    // The size of the configuration area bounds the access on either transport. Without a known
    // size nothing is sent.
    const std::optional<std::uint16_t> areaSize = ConfigAreaSize(*record);
    if (!areaSize) return hub_error::kControllerNotOpen;
    // Summed wide: a length near 4 GB must not wrap round to an end inside the area.
    if (length == 0 || std::uint64_t{offset} + length > *areaSize) return hub_error::kOutOfRange;
    if (IVsmAccess* vsm = overFilter(*record)) {
        const std::uint32_t most = write ? kVsmOtpWritePiece : kVsmOtpReadPiece;
        for (std::uint32_t done = 0; done < length;) {
            // A read of 150 bytes goes as 64, 64 and 22.
            const std::uint32_t piece = std::min(length - done, most);
            // The narrowing loses nothing: the range check keeps offset + length within a 16-bit
            // size, and done is still below length here.
            const std::uint16_t at = static_cast<std::uint16_t>(offset + done);
            const std::int32_t sent = write ? vsm->WriteOtpBytes(at, buffer + done, piece)
                                            : vsm->ReadOtpBytes(at, buffer + done, piece);
            if (sent == 0) return transferError();
            done += piece;
        }
        // The count is set only once every piece has gone through; after a failure it does not
        // tell how far the access got.
        if (count != nullptr) *count = length;
        return hub_error::kSuccess;
    }
    if (!overWinUsb(*record)) return hub_error::kControllerNotOpen;
    const std::uint8_t asic = asicOf(*record);
    // Lets through types 2 and 4 to 7.
    if (asic != 2 && (asic < 4 || asic > 7)) return hub_error::kNotSupported;

    // Firmware 0x0121 needs bank 3 told about OTP access until its status register says the
    // fix-up has been made; the QH65XX family never needs it.
    bool fixupDue = false;
    if (asic != 2 && record->firmwareRevision == kOtpFixupFirmware &&
        record->familyCode != kFamilyQH65XX) {
        std::uint8_t status = 0;
        // The fix-up counts as due only when the status was read and bit 0x04 is clear. A status
        // read that fails is treated as not due, and the access goes on without the extra steps.
        fixupDue = ReadMemory(hub, kOtpStatusRegister, 0, &status, 1, nullptr, 0) != 0 &&
                   (status & kOtpFixupDoneBit) == 0;
        // Of the families that reach this point, only QH21XX has steps tied to the flag: this
        // request before the data, and the bank 3 update after it. If the request fails, no OTP
        // data is sent.
        if (fixupDue && record->familyCode == kFamilyQH21XX &&
            SendVendorCommand(record, req::kPrepareOtp, kOtpPrepareValue, 0) == 0) {
            return transferError();
        }
    }

    // The tolerance covers writes only, and the limit is inclusive: revision 0x0108 has it, 0x0109
    // does not. A tolerated piece still advances the loop, so the result is success and the count
    // is the requested length, not the number of bytes the hub confirmed.
    const bool toleratesFailedPieces = write && record->familyCode == kFamilyQH65XX &&
                                       record->firmwareRevision <= kLastFirmwareFailingOtpWrites;
    HubErrorCode result = hub_error::kSuccess;
    for (std::uint32_t done = 0; done < length;) {
        // 2500 bytes go as 1024, 1024 and 452.
        const std::uint32_t piece = std::min(length - done, kMaxOtpPiece);
        const std::uint16_t at = static_cast<std::uint16_t>(offset + done);
        const bool sent = write ? VendorOut(record, req::kWriteOtp, at, 0, buffer + done, piece,
                                            nullptr, 0) != 0
                                : VendorIn(record, req::kReadOtp, at, 0, buffer + done, piece,
                                           nullptr, 0) != 0;
        // Leaves the loop instead of the method, so the bank 3 step below still runs after a
        // failed piece.
        if (!sent && !toleratesFailedPieces) {
            result = transferError();
            break;
        }
        done += piece;
    }

    if (fixupDue && record->familyCode == kFamilyQH21XX) {
        std::uint8_t control = 0;
        // An error in this step is returned in place of the result of the transfer, including when
        // all the data had already gone through.
        if (const HubErrorCode error = ReadBank3(record, kBank3OtpControl, &control, 1, nullptr);
            error != 0) {
            return error;
        }
        // Sets one bit and keeps the others as read, which is why the register is read first.
        control |= 0x02;
        if (const HubErrorCode error = WriteBank3(record, kBank3OtpControl, &control, 1, nullptr);
            error != 0) {
            return error;
        }
    }
    if (result == hub_error::kSuccess && count != nullptr) *count = length;
    return result;
}

std::int32_t CLibUsbHub::GetHubInfo(HubRecord* record, std::uint32_t* count) {
    // Hubs on another transport report success with the record's fields unchanged.
    if (record->transport != kTransportWinUsb) return 1;
    if (!hasWinUsb(*record)) return 0;
    std::uint8_t info[6] = {};
    std::uint32_t received = 0;
    if (VendorIn(record, req::kHubInformation, 0, 0, info, sizeof info, &received, 0) == 0) {
        record->lastError = transferError();
        return 0;
    }
    // The caller learns the length even of a short answer, but such an answer fails before any
    // field of the record is changed, so old and new values are not mixed.
    if (count != nullptr) *count = received;
    if (received != sizeof info) return 0;
    // Two-byte values arrive low byte first: 0x21, 0x01 gives revision 0x0121. The revision and
    // type stored here steer later choices, among them the OTP fix-up and the memory window.
    record->firmwareRevision = static_cast<std::uint16_t>(info[0] | info[1] << 8);
    record->deviceRevision = info[2];
    record->asicType = static_cast<std::uint16_t>(info[3] | info[4] << 8);
    record->runningFromSpi = info[5];
    return 1;
}

std::int32_t CLibUsbHub::ResetViaRequest(std::uint8_t hub) {
    // The wait blocks the calling thread for five seconds, and only when the request was accepted.
    // The return value is 0 in both cases, so it does not tell whether a reset took place.
    if (SendVendorCommand(GetHubRecord(hub), req::kReset, 1, 0) != 0) plat::sleepMs(kResetSettleMs);
    return 0;
}

HubErrorCode CLibUsbHub::ResetViaRegisters(std::uint8_t hub) {
    HubRecord& record = *GetHubRecord(hub);
    // This value stands in when the read below does not fill the byte; 0x44 is then written. After
    // a successful read the register's own bits are kept and 0x04 is added.
    std::uint8_t control = 0x40;
    ReadMemory(hub, 0x0804, 0, &control, 1, nullptr, 0);
    control |= 0x04;
    WriteMemory(hub, 0x0804, 0, &control, 1, nullptr, 0);
    if (record.familyCode == kFamilyQH9207) {
        const std::uint8_t zero = 0;
        // The four registers, four bytes apart, are cleared before the reset is triggered.
        for (const std::uint16_t address : {0x3C00, 0x3C04, 0x3C08, 0x3C0C}) {
            WriteMemory(hub, address, 0, &zero, 1, nullptr, 0);
        }
    }
    if (record.transport == kTransportWinUsb) {
        // The register accesses above go through ReadMemory and WriteMemory, which refuse a
        // missing handle themselves and whose results are not tested. This check is what turns a
        // closed controller into an error for the caller.
        if (!hasWinUsb(record)) return hub_error::kControllerNotOpen;
        const std::uint8_t reset = 0x40;
        // Comes last, once the other registers are set, and is the one register write whose
        // failure is reported.
        if (WriteMemory(hub, 0x080A, 0, &reset, 1, nullptr, 0) == 0) return transferError();
    } else if (record.transport == kTransportVsm && record.vsmAccess != nullptr) {
        // The apply message restarts the hub as it is; what it answers changes nothing here.
        const std::uint8_t apply[2] = {0x01, 0x02};
        // On this transport the register accesses above reach the hub only for QH23XX; for other
        // families this message is all that is sent.
        record.vsmAccess->WriteBuffer(0, apply, sizeof apply);
    }
    return hub_error::kSuccess;
}
