#pragma once
// The hub access object: all access to hubs goes through this interface, reached with
// GetHubInstance. The operations stand in slot order; callers pass a hub index (below g_hubCount)
// or a record of the table. Results are 1/0, a WinUSB result (non-zero for success) or a
// HubErrorCode, as each line says.

#include <cstdint>
#include <string>
#include <vector>

#include "hub/access/HceDevice.h"
#include "hub/access/HubErrorCode.h"
#include "hub/access/HubRecord.h"
#include "hub/access/SpiFlashInfo.h"

struct UartReadContext;

class CHubClassVirtual {
public:
    // 0: walks the USB tree, sorts the table; hub count. `firstRecord` receives record 0.
    virtual std::int32_t EnumerateHubs(HubRecord** firstRecord) = 0;
    // 1: walks the USB tree into a cleared table, in discovery order; hub count.
    virtual std::int32_t EnumerateHubsByVid(std::uint16_t vendorId) = 0;
    // 2: 0 or 0x2000.
    virtual std::int32_t I2CPassthroughEnterExit(std::uint8_t hub, std::int32_t enter) = 0;
    // 3: 0 or 0x2002.
    virtual std::int32_t SendVendorRequest(std::uint8_t hub, std::uint16_t wValue,
                                           std::uint8_t bRequest) = 0;
    // 4: 0, 2, 3 (the hub is not open) or 0x2002.
    virtual std::int32_t I2CReadWrite(std::uint8_t hub, std::int32_t read,
                                      std::uint8_t slaveAddress, std::uint8_t* buffer,
                                      std::uint32_t length, std::uint32_t* count) = 0;
    // 5: 0, 2 or 0x2002.
    virtual std::int32_t I2CTransfer(std::uint8_t hub, std::int32_t read, std::uint8_t* buffer,
                                     std::uint32_t length, std::uint8_t slaveAddress,
                                     std::int32_t start, std::int32_t stop,
                                     std::int32_t noAcknowledge) = 0;
    // 6: 0 or a UART code (3 for an index beyond the table).
    virtual std::int32_t UartSendData(std::uint8_t hub, const std::uint8_t* buffer,
                                      std::uint32_t length) = 0;
    // 7: 0 or 0x4001 (3 for an index beyond the table); `config` holds 6 bytes.
    virtual std::int32_t UartSetConfig(std::uint8_t hub, const std::uint8_t* config) = 0;
    // 8: 0 or a UART code.
    virtual std::int32_t UartReceiveData(UartReadContext* context, std::uint32_t timeoutMs) = 0;
    // 9: result not meaningful.
    virtual std::int32_t OrvUsbClose(std::uint8_t hub) = 0;
    // 10: does nothing; 0.
    virtual std::int32_t ReservedSlot10(std::int32_t, std::int32_t, std::int32_t,
                                        std::int32_t) = 0;
    // 11: 1 opened, 0 not; `hub` receives the index of the hub tried.
    virtual std::int32_t OpenHubByVid(std::uint16_t vendorId, std::uint16_t extraPidFlag,
                                      std::uint8_t* hub) = 0;
    // 12: 1 opened, 0 not.
    virtual std::int32_t OrvUsbOpen(std::uint8_t hub) = 0;
    // 13
    virtual void CloseHubController(std::uint8_t hub) = 0;
    // 14: 1 or 0.
    virtual std::int32_t LoadDefaultValueList(const std::string& path) = 0;
    // 15: the close result.
    virtual std::int32_t CloseHceDevice(HceDevice& device) = 0;
    // 16: result not meaningful. With `hubFlag` 0, `hubOrFamily` is a family code for record 0.
    // The block is read from `startOffset` up to `startOffset` + `length`, never beyond.
    virtual std::int32_t UpdateHubString(std::uint32_t hubOrFamily, std::int32_t hubFlag,
                                         std::uint32_t startOffset, std::uint32_t length,
                                         const std::uint8_t* block,
                                         std::vector<std::string>& names,
                                         std::vector<std::string>& values) = 0;
    // 17
    virtual HubErrorCode EnableHubController(std::uint8_t hub, std::int32_t installFilter) = 0;
    // 18: 0 or the failing write's result.
    virtual std::int32_t SetHubControllerVsm(std::int32_t on, std::uint8_t hub) = 0;
    // 19: WinUSB result.
    virtual std::int32_t SpiPassthroughEnterExit(HubRecord* record, std::int32_t enter) = 0;
    // 20: WinUSB result.
    virtual std::int32_t SpiPassthroughTransfer(HubRecord* record, std::int32_t read,
                                                std::uint8_t* buffer, std::uint32_t length,
                                                std::uint32_t total, std::uint8_t busyMask,
                                                std::uint8_t quadMode,
                                                std::uint8_t hardwareBusy) = 0;
    // 21: WinUSB result.
    virtual std::int32_t SendVendorCommand(HubRecord* record, std::uint8_t bRequest,
                                           std::uint16_t wValue, std::uint16_t wIndex) = 0;
    // 22: WinUSB result.
    virtual std::int32_t SpiWrite(HubRecord* record, std::int32_t unused,
                                  const std::uint8_t* buffer, std::uint32_t length,
                                  std::uint16_t wValue) = 0;
    // 23: WinUSB result, or the pass-through erase result.
    virtual std::int32_t SpiEraseSector(HubRecord* record, std::uint32_t flashAddress) = 0;
    // 24: 1 or 0.
    virtual std::int32_t SpiEraseSectorPassthrough(HubRecord* record,
                                                   std::uint32_t flashAddress) = 0;
    // 25: WinUSB result.
    virtual std::int32_t SendVantrelRequest(std::uint8_t hub, std::uint16_t wValue) = 0;
    // 26: 1 or 0.
    virtual std::int32_t SendVSMCommand(std::uint8_t hub, std::uint8_t bmRequestType,
                                        std::uint8_t* buffer, std::uint8_t bRequest,
                                        std::uint16_t wValue, std::uint16_t wIndex,
                                        std::uint16_t wLength) = 0;
    // 27: does nothing; 0.
    virtual std::int32_t ReservedSlot27(std::int32_t, std::int32_t, std::int32_t,
                                        std::int32_t) = 0;
    // 28: 1 or 0.
    virtual std::int32_t ReadMemory(std::uint8_t hub, std::uint16_t wValue, std::uint16_t wIndex,
                                    std::uint8_t* buffer, std::uint32_t length,
                                    std::uint32_t* count, std::int32_t deviceRecipient) = 0;
    // 29: 1 or 0.
    virtual std::int32_t WriteMemory(std::uint8_t hub, std::uint16_t wValue,
                                     std::uint16_t wIndex, const std::uint8_t* buffer,
                                     std::uint32_t length, std::uint32_t* count,
                                     std::int32_t deviceRecipient) = 0;
    // 30: 1 or 0.
    virtual std::int32_t IsHubControllerPresent(std::uint8_t hub) = 0;
    // 31: 1 or 0.
    virtual std::int32_t ReadHubSku(std::uint8_t hub, std::string& sku) = 0;
    // 32: the record, or null for an index beyond the table.
    virtual HubRecord* GetHubRecord(std::uint8_t hub) = 0;
    // 33: the hub's SPI flash information, or null for an index beyond the table.
    virtual SpiFlashInfo* GetSpiFlashInfo(std::uint8_t hub) = 0;
    // 34 to 36
    virtual HubErrorCode ReadOtp(std::uint8_t hub, std::uint16_t offset, std::uint8_t* buffer,
                                 std::uint32_t length, std::uint32_t* count) = 0;
    virtual HubErrorCode WriteOtp(std::uint8_t hub, std::uint16_t offset,
                                  const std::uint8_t* buffer, std::uint32_t length,
                                  std::uint32_t* count) = 0;
    virtual HubErrorCode ResetViaRegisters(std::uint8_t hub) = 0;
    // 37: 0.
    virtual std::int32_t ResetViaRequest(std::uint8_t hub) = 0;
    // 38 to 40
    virtual HubErrorCode ReadCodeMemory(std::uint8_t hub, std::uint16_t address,
                                        std::uint8_t* buffer, std::uint32_t length,
                                        std::uint32_t* count) = 0;
    virtual HubErrorCode ReadBank3(HubRecord* record, std::uint16_t address,
                                   std::uint8_t* buffer, std::uint32_t length,
                                   std::uint32_t* count) = 0;
    virtual HubErrorCode WriteBank3(HubRecord* record, std::uint16_t address,
                                    const std::uint8_t* buffer, std::uint32_t length,
                                    std::uint32_t* count) = 0;
    // 41: 0 or 4, also left as the hub's last error; 3 for an index of no record.
    virtual std::int32_t ControlTransfer(std::uint8_t hub, std::uint8_t bmRequestType,
                                         std::uint8_t* buffer, std::uint8_t bRequest,
                                         std::uint16_t wValue, std::uint16_t wIndex,
                                         std::uint16_t wLength) = 0;
    // 42
    virtual HubErrorCode ReadCodeMemoryAlt(HubRecord* record, std::uint16_t address,
                                           std::uint8_t* buffer, std::uint32_t length,
                                           std::uint32_t* count) = 0;
    // 43: 0 or -1.
    virtual std::int32_t HCEOpen(std::uint16_t vendorId, std::uint16_t productId,
                                 std::int32_t filterFlag, std::int32_t timeoutMs) = 0;
    // 44, 45: WinUSB result.
    virtual std::int32_t VendorOut(HubRecord* record, std::uint8_t bRequest,
                                   std::uint16_t wValue, std::uint16_t wIndex,
                                   const std::uint8_t* buffer, std::uint32_t length,
                                   std::uint32_t* count, std::int32_t deviceRecipient) = 0;
    virtual std::int32_t VendorIn(HubRecord* record, std::uint8_t bRequest, std::uint16_t wValue,
                                  std::uint16_t wIndex, std::uint8_t* buffer,
                                  std::uint32_t length, std::uint32_t* count,
                                  std::int32_t deviceRecipient) = 0;
    // 46 to 50: 1 or 0.
    virtual std::int32_t ModifyRegisterBits(HubRecord* record, std::uint32_t address,
                                            std::uint8_t mask, std::int32_t deviceRecipient,
                                            std::int32_t set) = 0;
    virtual std::int32_t ReadMemory32(HubRecord* record, std::uint32_t address,
                                      std::uint8_t* buffer, std::uint32_t length,
                                      std::uint32_t* count) = 0;
    virtual std::int32_t WriteMemory32(HubRecord* record, std::uint32_t address,
                                       const std::uint8_t* buffer, std::uint32_t length,
                                       std::uint32_t* count) = 0;
    virtual std::int32_t GetHubInfo(HubRecord* record, std::uint32_t* count) = 0;
    virtual std::int32_t OpenHubByIndex(std::uint8_t hub) = 0;
    // 51, 52: flag bits.
    virtual std::int32_t ReadPortStrapFlags(HubRecord* record) = 0;
    virtual std::int32_t ReadSkuMarkerFlags(HubRecord* record) = 0;

protected:
    ~CHubClassVirtual() = default;
};

// The process-wide hub access object, created on first use and kept until the process ends;
// null only when it could not be created (the next call tries again).
CHubClassVirtual* GetHubInstance();

// The number of valid records, as the last enumeration or HCEOpen left it. A hub index is valid
// below it.
extern std::uint8_t g_hubCount;
