/*
 * Carries out GPIO, I2C, UART and SPI operations on a hub given by its index. Each request goes to
 * the shared hub object, the family helper or the flash routines, and the answer is reduced to
 * true or false with a log line. The reason for a failure is looked up in the last error of the
 * hub's record, which I2C and UART data calls fill through one common helper. I2C and UART
 * operations test for an open hub themselves; the SPI operations use the record at once, so their
 * caller must test first.
 */
#include <cmath>
#include <cstdint>

#include "Standalone/QV2NativeLib/HubLibrary.h"
#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/access/UartReadContext.h"
#include "hub/services/L3Services.h"
#include "hub/services/ServicesHelp.h"
#include "hub/services/SpiFlash.h"

namespace {

constexpr HubErrorCode kRequestFailed = 4;
constexpr HubErrorCode kBadRange = 18;
// This code means that no divisor came close enough to the rate; the next one means that a divisor
// was found but the hub layer did not take it.
constexpr HubErrorCode kNoBaudSetting = 0x4000;
constexpr HubErrorCode kBaudRefused = 0x4001;
constexpr HubErrorCode kUnknownPio = 0x5000;
constexpr std::int32_t kSpiWriteTimeoutMs = 5000;

CHubClassVirtual& hubs() { return *GetHubInstance(); }

// The UART is bridged by QH9207 and QH21XX only.
bool hasUart(std::uint8_t hub) { return RecordOf(hub)->familyCode <= kFamilyQH21XX; }

// Stores the hub layer's code as the hub's last error; true for 0.
bool stored(std::uint8_t hub, std::int32_t code) {
    // Written for success too, so a 0 clears the error of an earlier call.
    SetHubLastError(hub, static_cast<HubErrorCode>(code));
    return code == 0;
}

// Whether start + bytes stays within the hub's SPI memory (its merged image) and bytes is not 0;
// else the operation's line and last error 18.
bool spiRange(std::uint8_t hub, std::uint32_t start, std::uint32_t bytes, const char* tooLarge,
              const char* empty) {
    const ServicesHelp* const helper = RecordOf(hub)->familyHelper;
    // Without a helper the size is 0, and then no range passes: one with bytes fails the first
    // test and an empty one the second.
    const std::uint64_t size = helper != nullptr ? helper->m_mergedImageSize : 0;
    // Added in 64 bits because start 0xFFFFFFFF plus 2 would wrap to 1 in 32 bits and pass. A
    // range may end exactly at the size: with 0x10000 bytes of memory, start 0xFF00 and 0x100
    // bytes fit, 0x101 do not.
    if (std::uint64_t{start} + bytes > size) {
        // The tooLarge text is itself the format, so it must take the byte count first and the
        // start address second. The other text is printed through "%s" and takes no values.
        LogMessage(0, tooLarge, bytes, start);
        SetHubLastError(hub, kBadRange);
        return false;
    }
    if (bytes == 0) {
        LogMessage(0, "%s", empty);
        SetHubLastError(hub, kBadRange);
        return false;
    }
    return true;
}

}  // namespace

bool OrvUsbConfigureGPIO(std::uint8_t hub, std::uint8_t pio) {
    ServicesHelp* const helper = IsDevIDIsValid(hub) != 0 ? FamilyHelperOf(hub) : nullptr;
    if (helper != nullptr && helper->ConfigureGPIO(hub, pio, 0) != 0) {
        LogMessage(0, "OrvUsbConfigureGPIO : Success hub index %d", hub);
        return true;
    }
    HubRecord* const record = RecordOf(hub);
    // A hub without a record has nowhere to keep an error.
    if (record == nullptr) return false;
    // A last error of 0x5000 is left in place, so the host can tell a bad PIO number from the
    // general 4 stored below.
    if (record->lastError == kUnknownPio) {
        LogMessage(0, "OrvUsbConfigureGPIO : Failed. Invalid PIO Number %d", pio);
    } else {
        LogMessage(0, "OrvUsbConfigureGPIO : Failed hub index %d", hub);
        // The open check's 3 stays; 4 tells that the configuration itself failed.
        if (helper != nullptr) record->lastError = kRequestFailed;
    }
    return false;
}

bool OrvUsbI2CRead(std::uint8_t hub, std::uint32_t bytes, std::uint8_t* buffer, std::uint8_t slave) {
    if (IsHubOpened(hub) == 0) return false;
    std::uint32_t count = 0;
    // The second argument is the direction, 1 here and 0 in OrvUsbI2CWrite. The code must be
    // stored before the failure line, which reads it back from the record.
    if (stored(hub, hubs().I2CReadWrite(hub, 1, slave, buffer, bytes, &count))) {
        LogMessage(0, "OrvUsbI2CRead : Success, Hubid : %d, BytesToRead : %d ,SlaveAddress : 0x%02x",
                   hub, bytes, slave);
        return true;
    }
    LogMessage(0,
               "OrvUsbI2CRead : Failed, Error code : %04x, Hubid : %d, BytesToRead : %d ,SlaveAddress "
               ": 0x%02x",
               RecordOf(hub)->lastError, hub, bytes, slave);
    return false;
}

bool OrvUsbI2CWrite(std::uint8_t hub, std::uint32_t bytes, std::uint8_t* buffer,
                    std::uint8_t slave) {
    if (IsHubOpened(hub) == 0) return false;
    std::uint32_t count = 0;
    if (stored(hub, hubs().I2CReadWrite(hub, 0, slave, buffer, bytes, &count))) {
        LogMessage(0,
                   "OrvUsbI2CWrite : Success, Hubid : %d, BytesToWrite : %d ,SlaveAddress : 0x%02x",
                   hub, bytes, slave);
        return true;
    }
    LogMessage(0,
               "OrvUsbI2CWrite : Failed, Error code : %04x, Hubid : %d, BytesToWrite : %d "
               ",SlaveAddress : 0x%02x",
               RecordOf(hub)->lastError, hub, bytes, slave);
    return false;
}

bool OrvUsbI2CTransfer(std::uint8_t hub, bool read, std::uint8_t* buffer, std::uint32_t length,
                       std::uint8_t slave, bool start, bool stop, bool nack) {
    if (IsHubOpened(hub) == 0) return false;
    // Start, stop and nack are passed on as the caller chose them; nothing here adds one or checks
    // that they fit together.
    if (stored(hub, hubs().I2CTransfer(hub, read ? 1 : 0, buffer, length, slave, start ? 1 : 0,
                                       stop ? 1 : 0, nack ? 1 : 0))) {
        LogMessage(0,
                   "OrvUsbI2CTransfer: Success, Hub_id : %d,bDirection:%d,wDataLen:%d,"
                   "bySlaveAddress:0x%02x,bStart:%d,bStop:%d,bNack:%d",
                   hub, read, length, slave, start, stop, nack);
        return true;
    }
    LogMessage(0, "Failed OrvUsbI2CTransfer :  Error code : %04x", RecordOf(hub)->lastError);
    return false;
}

bool OrvUsbEnableUARTBridging(std::uint8_t hub, bool enable) {
    // For a family without a UART this returns false and stores no error of its own.
    if (IsHubOpened(hub) == 0 || !hasUart(hub)) return false;
    HubRecord& record = *RecordOf(hub);
    // Nonzero is success for this call, the reverse of the codes given to stored(), so the last
    // error is set by hand on both paths.
    if (hubs().SendVendorCommand(&record, enable ? 0x2A : 0x2B, 0x20, 0) != 0) {
        record.lastError = hub_error::kSuccess;
        LogMessage(0, "OrvUsbEnableUARTBridging Success,Hub Index : %d,Enable : %d", hub, enable);
        return true;
    }
    record.lastError = kRequestFailed;
    LogMessage(0, "OrvUsbEnableUARTBridging Failed,Error : %04x", record.lastError);
    return false;
}

// Reads the layout from configuration[1] and the clock from configuration[2], then writes the
// reload value to [3] for layout 0, or its low and high bytes to [4] and [5] for layout 1. True if
// the rate this really gives is close enough. For 9600 baud in layout 0 at 60 MHz the quotient is
// 16, the reload 240 and the real rate 9765, about 1.7 percent off.
bool ComputeUartBaudDivisor(std::uint32_t baud, std::uint8_t* configuration) {
    if (baud == 0) return false;
    // 64 bits: 384 x a rate above 11 Mbit/s does not fit 32.
    const std::uint64_t clock = configuration[2] == 0 ? 60'000'000 : 120'000'000;
    std::uint64_t actual = 0;
    if (configuration[1] == 0) {
        const std::uint64_t quotient = clock / (384 * std::uint64_t{baud});
        // The mask keeps the reload between 0 and 255, so the divisor below is at least 1.
        // Quotients that do not fit wrap around and are caught by the tolerance: 300 baud at 60
        // MHz gives 520, reload 248 and a real rate of 19531.
        const std::uint64_t reload = (256 - quotient) & 0xFF;
        configuration[3] = static_cast<std::uint8_t>(reload);
        actual = clock / ((256 - reload) * 384);
    } else {
        const std::uint64_t quotient = clock / (64 * std::uint64_t{baud});
        const std::uint64_t reload = (1024 - quotient) & 0xFFFF;
        // A quotient of 0 gives 1024 and one of 1025 wraps to 65535; both are left out here. The
        // actual rate then stays 0, an error of 100 percent, and the function returns false.
        if (reload <= 1023) {
            configuration[4] = static_cast<std::uint8_t>(reload);
            configuration[5] = static_cast<std::uint8_t>(reload >> 8);
            actual = clock / ((1024 - reload) * 64);
        }
    }
    const double error = std::fabs(static_cast<double>(actual) - baud) / baud * 100;
    // The cast drops the fraction, so errors below 3 percent are accepted: 2.9 passes and 3.0 does
    // not.
    return static_cast<std::uint64_t>(error) <= 2;
}

// Stops at the first setting that both meets the tolerance and is taken by the hub layer. For
// 115200 baud layout 0 misses by about 35 percent at either clock; layout 1 at 60 MHz gives reload
// 1016 and 117187 baud, about 1.7 percent off, so the third attempt is the first one sent.
bool OrvUsbSetUARTBaudrate(std::uint8_t hub, std::uint32_t baud) {
    if (IsHubOpened(hub) == 0) return false;
    bool accepted = false;
    // Layout 0 at 60 and 120 MHz, then layout 1 at 60 and 120 MHz.
    for (std::uint8_t attempt = 0; attempt < 4 && !accepted; ++attempt) {
        // The high bit of attempt picks the layout and the low bit the clock. The array is built
        // anew each time, so no reload bytes of an earlier layout are sent along.
        std::uint8_t configuration[6] = {1, static_cast<std::uint8_t>(attempt >> 1),
                                         static_cast<std::uint8_t>(attempt & 1), 0, 0, 0};
        if (!ComputeUartBaudDivisor(baud, configuration)) {
            // Each failed attempt overwrites the error, so after four failures the code of the
            // last one remains.
            SetHubLastError(hub, kNoBaudSetting);
        } else if (hubs().UartSetConfig(hub, configuration) != 0) {
            SetHubLastError(hub, kBaudRefused);
        } else {
            SetHubLastError(hub, hub_error::kSuccess);
            accepted = true;
        }
    }
    if (accepted) {
        LogMessage(0, "OrvUsbSetUARTBaudrate Success,Hub Index : %d,BaudRate(dec) : %d", hub, baud);
    } else {
        LogMessage(0, "OrvUsbSetUARTBaudrate Failed,Error : %04x", RecordOf(hub)->lastError);
    }
    return accepted;
}

bool OrvUsbSendDataToUART(std::uint8_t hub, std::uint32_t length, const std::uint8_t* data) {
    if (IsHubOpened(hub) == 0) return false;
    LogMessage(0, "OrvUsbSendDataToUART Started,Hub Index : %d,dwLen : %x", hub, length);
    if (!hasUart(hub)) return false;
    if (stored(hub, hubs().UartSendData(hub, data, length))) {
        LogMessage(0, "OrvUsbSendDataToUART Success,Hub Index : %d,dwLen : %x", hub, length);
        return true;
    }
    LogMessage(0, "OrvUsbSendDataToUART Failed,Error : %04x", RecordOf(hub)->lastError);
    return false;
}

bool OrvUsbReceiveDatafromUART(std::uint8_t hub, std::uint32_t length, std::uint8_t* buffer,
                               std::uint32_t timeoutMs, std::uint32_t& received) {
    // Cleared before the first return, so the caller has a defined count even if nothing was
    // requested.
    received = 0;
    if (IsHubOpened(hub) == 0) return false;
    LogMessage(0, "OrvUsbReceiveDatafromUART Started,Hub Index : %d,dwLen : %x", hub, length);
    if (!hasUart(hub)) return false;
    UartReadContext context;
    context.winUsbHandle = RecordOf(hub)->winUsbHandle;
    context.buffer = buffer;
    context.requestedLength = length;
    const bool ok = stored(hub, hubs().UartReceiveData(&context, timeoutMs));
    // Taken over on failure as well, so bytes that arrived before an error are still counted and
    // logged.
    received = context.receivedCount;
    if (ok) {
        LogMessage(0, "OrvUsbReceiveDatafromUART Success,Hub Index : %d,dwLen : %x", hub, received);
    } else {
        LogMessage(0, "OrvUsbReceiveDatafromUART Failed,Error : %04x. No. of bytes received %x",
                   RecordOf(hub)->lastError, received);
    }
    return ok;
}

bool OrvUsbSpiSetConfig(std::uint8_t hub, bool enter) {
    if (hubs().SpiPassthroughEnterExit(RecordOf(hub), enter ? 1 : 0) != 0) {
        LogMessage(0, "OrvUsbSpiSetConfig Passed");
        return true;
    }
    LogMessage(0, "OrvUsbSpiSetConfig Failed");
    return false;
}

bool OrvUsbSpiFlashRead(std::uint8_t hub, std::uint8_t* buffer, std::uint32_t start,
                        std::uint32_t bytes) {
    if (!spiRange(hub, start, bytes,
                  "OrvUsbSpiFlashRead Failed: BytesToRead (%d) and StartAddr(0x%x) is larger than "
                  "SPI memory size",
                  "OrvUsbSpiFlashRead Failed: Invalid size")) {
        return false;
    }
    // ReadSPIRange takes an end address, not a length: start 0x100 with 0x20 bytes ends at 0x120.
    // The buffer must be larger than bytes, as SPIReadData sizes it.
    if (ReadSPIRange(hub, buffer, start, start + bytes) != 0) {
        LogMessage(0, "OrvUsbSpiFlashRead Passed, DevID: %d,StartAddr: 0x%x,BytesToRead : %d", hub,
                   start, bytes);
        return true;
    }
    LogMessage(0,
               "OrvUsbSpiFlashRead Failed: Error , %04x, DevID: %d,StartAddr: 0x%x,BytesToRead : %d",
               RecordOf(hub)->lastError, hub, start, bytes);
    return false;
}

bool OrvUsbSpiFlashWrite(std::uint8_t hub, const std::uint8_t* data, std::uint32_t start,
                         std::uint32_t bytes) {
    if (!spiRange(hub, start, bytes,
                  "OrvUsbSpiFlashWrite Failed: BytesToWrite (%d) and StartAddr(0x%x) is larger "
                  "than SPI memory size",
                  "OrvUsbSpiFlashWrite Failed: Invalid Size")) {
        return false;
    }
    // The failure line finds the error through this variable, the one given to WriteSPIFlash,
    // while it prints the caller's hub.
    std::uint8_t index = hub;
    if (WriteSPIFlash(data, index, kSpiWriteTimeoutMs, start, bytes) != 0) {
        LogMessage(0, "OrvUsbSpiFlashWrite Passed,DevID: %d,StartAddr: 0x%x,BytesToWrite : %d", hub,
                   start, bytes);
        return true;
    }
    LogMessage(0,
               "OrvUsbSpiFlashWrite Failed: Error , %04x, DevID: %d,StartAddr: 0x%x,BytesToWrite : "
               "%d",
               RecordOf(index)->lastError, hub, start, bytes);
    return false;
}

bool OrvUsbSpiTransfer(std::uint8_t hub, bool read, std::uint8_t* buffer, std::uint32_t dataLength,
                       std::uint32_t totalLength) {
    // Neither length is checked here; the exports cap both at 512, the size of their buffer. The
    // buffer holds the bytes to send or takes the received ones, depending on read, and nonzero
    // means success.
    if (hubs().SpiPassthroughTransfer(RecordOf(hub), read ? 1 : 0, buffer, dataLength, totalLength,
                                      0, 0, 0) != 0) {
        LogMessage(0,
                   "OrvUsbSpiTransfer Passed DevID: %d,bDirection: 0x%d,DataLength : %d,TotalLength "
                   ": %d",
                   hub, read, static_cast<std::uint16_t>(dataLength), totalLength);
        return true;
    }
    LogMessage(0,
               "OrvUsbSpiTransfer Failed: Error , %04x, DevID: %d,bDirection: 0x%d,TotalLength : %d",
               RecordOf(hub)->lastError, hub, read, totalLength);
    return false;
}
