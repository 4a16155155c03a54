/*
 * Declares the single hub access class that GetHubInstance hands out behind the CHubClassVirtual
 * interface. Callers name a hub either by its table index or by a HubRecord pointer, and the
 * record carries the handles, transport and last error from one call to the next. A controller
 * function is opened into its record before GetHubInfo reads through it. HCEOpen takes another
 * route: it empties the table, opens functions directly and publishes one of them as record 0.
 * Return conventions differ between methods, so check the one you call before testing for 0.
 */
#pragma once
// The one implementation of the hub access object. It owns the table of hub records, the SPI
// flash information of each hub and the directly opened controller functions; each group of
// operations lives in the source file named beside it.

#include <cstdint>
#include <string>
#include <vector>

#include "hub/access/CHubClassVirtual.h"

class CLibUsbHub : public virtual CHubClassVirtual {
public:
    CLibUsbHub() = default;
    // Records hold raw handles and a helper pointer that ReleaseHandles closes and deletes. A
    // copied object would release the same resources a second time, so copying is ruled out.
    CLibUsbHub(const CLibUsbHub&) = delete;
    CLibUsbHub& operator=(const CLibUsbHub&) = delete;

    // The table itself (CLibUsbHub.cpp)
    HubRecord* GetHubRecord(std::uint8_t hub) override;
    // Null for an index of kMaxHubs or more. The bound is the size of the array and not the number
    // of hubs found, so a slot that holds no hub still yields a pointer.
    SpiFlashInfo* GetSpiFlashInfo(std::uint8_t hub) override;
    // Both reserved slots ignore their arguments and return 0.
    std::int32_t ReservedSlot10(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override;
    std::int32_t ReservedSlot27(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override;

    // USB tree walk and hub enumeration (TreeWalk.cpp)
    std::int32_t EnumerateHubs(HubRecord** firstRecord) override;
    std::int32_t EnumerateHubsByVid(std::uint16_t vendorId) override;

    // Opening and closing the hub controller function (ControllerFunction.cpp)
    std::int32_t OrvUsbClose(std::uint8_t hub) override;
    // Opens the first record that has a hub device handle, the given vendor ID and a port carrying
    // a controller function. Returns 1 once the hub information was read, otherwise 0. `hub` may
    // be null; when it is not, it receives the index as soon as a record is chosen, even if
    // reading the information then fails.
    std::int32_t OpenHubByVid(std::uint16_t vendorId, std::uint16_t extraPidFlag,
                              std::uint8_t* hub) override;
    // Accepts only indexes below g_hubCount and passes them to OpenHubByIndex; 0 means the hub was
    // not opened.
    std::int32_t OrvUsbOpen(std::uint8_t hub) override;
    // Closes the controller function alone. The hub device handle and the family helper stay in
    // the record, so OpenHubByIndex can search the ports and open the function again.
    void CloseHubController(std::uint8_t hub) override;
    // Returns 1 when the device file was closed, and 0 when the device was not open or the close
    // failed.
    std::int32_t CloseHceDevice(HceDevice& device) override;
    // Searches the hub's ports for a controller function without opening it; 1 when one is found,
    // otherwise 0.
    std::int32_t IsHubControllerPresent(std::uint8_t hub) override;
    // Returns 0 on success and -1 on failure, unlike the other open methods here, where 1 is
    // success and 0 is failure. Whatever the result, the handles of every earlier record are
    // released first, so record pointers kept from before refer to reset contents.
    std::int32_t HCEOpen(std::uint16_t vendorId, std::uint16_t productId, std::int32_t filterFlag,
                         std::int32_t timeoutMs) override;
    // Expects an index below kMaxHubs. A record without a hub device handle is not searched again;
    // its existing WinUSB handle is used if there is one.
    std::int32_t OpenHubByIndex(std::uint8_t hub) override;

    // Vendor requests and hub memory access (VendorRequests.cpp)
    std::int32_t SendVendorRequest(std::uint8_t hub, std::uint16_t wValue,
                                   std::uint8_t bRequest) override;
    std::int32_t SendVendorCommand(HubRecord* record, std::uint8_t bRequest, std::uint16_t wValue,
                                   std::uint16_t wIndex) override;
    std::int32_t SendVantrelRequest(std::uint8_t hub, std::uint16_t wValue) override;
    std::int32_t ReadMemory(std::uint8_t hub, std::uint16_t wValue, std::uint16_t wIndex,
                            std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count,
                            std::int32_t deviceRecipient) override;
    std::int32_t WriteMemory(std::uint8_t hub, std::uint16_t wValue, std::uint16_t wIndex,
                             const std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count,
                             std::int32_t deviceRecipient) override;
    HubErrorCode ReadOtp(std::uint8_t hub, std::uint16_t offset, std::uint8_t* buffer,
                         std::uint32_t length, std::uint32_t* count) override;
    HubErrorCode WriteOtp(std::uint8_t hub, std::uint16_t offset, const std::uint8_t* buffer,
                          std::uint32_t length, std::uint32_t* count) override;
    HubErrorCode ResetViaRegisters(std::uint8_t hub) override;
    std::int32_t ResetViaRequest(std::uint8_t hub) override;
    HubErrorCode ReadCodeMemory(std::uint8_t hub, std::uint16_t address, std::uint8_t* buffer,
                                std::uint32_t length, std::uint32_t* count) override;
    HubErrorCode ReadBank3(HubRecord* record, std::uint16_t address, std::uint8_t* buffer,
                           std::uint32_t length, std::uint32_t* count) override;
    HubErrorCode WriteBank3(HubRecord* record, std::uint16_t address, const std::uint8_t* buffer,
                            std::uint32_t length, std::uint32_t* count) override;
    std::int32_t ControlTransfer(std::uint8_t hub, std::uint8_t bmRequestType, std::uint8_t* buffer,
                                 std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                                 std::uint16_t wLength) override;
    // Selects memory window 0 (XDATA) on the generations that have windows; nothing on the
    // others. 0 or a code.
    HubErrorCode SelectMemoryWindowZero(HubRecord* record);
    HubErrorCode ReadCodeMemoryAlt(HubRecord* record, std::uint16_t address, std::uint8_t* buffer,
                                   std::uint32_t length, std::uint32_t* count) override;
    std::int32_t VendorOut(HubRecord* record, std::uint8_t bRequest, std::uint16_t wValue,
                           std::uint16_t wIndex, const std::uint8_t* buffer, std::uint32_t length,
                           std::uint32_t* count, std::int32_t deviceRecipient) override;
    std::int32_t VendorIn(HubRecord* record, std::uint8_t bRequest, std::uint16_t wValue,
                          std::uint16_t wIndex, std::uint8_t* buffer, std::uint32_t length,
                          std::uint32_t* count, std::int32_t deviceRecipient) override;
    std::int32_t ModifyRegisterBits(HubRecord* record, std::uint32_t address, std::uint8_t mask,
                                    std::int32_t deviceRecipient, std::int32_t set) override;
    std::int32_t ReadMemory32(HubRecord* record, std::uint32_t address, std::uint8_t* buffer,
                              std::uint32_t length, std::uint32_t* count) override;
    std::int32_t WriteMemory32(HubRecord* record, std::uint32_t address, const std::uint8_t* buffer,
                               std::uint32_t length, std::uint32_t* count) override;
    // The open methods treat 0 as failure and pass a null `count`. They set the record's transport
    // before calling.
    std::int32_t GetHubInfo(HubRecord* record, std::uint32_t* count) override;

    // I2C and UART pass-through (I2cUart.cpp), SPI pass-through (SpiPassThrough.cpp)
    std::int32_t I2CPassthroughEnterExit(std::uint8_t hub, std::int32_t enter) override;
    std::int32_t I2CReadWrite(std::uint8_t hub, std::int32_t read, std::uint8_t slaveAddress,
                              std::uint8_t* buffer, std::uint32_t length,
                              std::uint32_t* count) override;
    std::int32_t I2CTransfer(std::uint8_t hub, std::int32_t read, std::uint8_t* buffer,
                             std::uint32_t length, std::uint8_t slaveAddress, std::int32_t start,
                             std::int32_t stop, std::int32_t noAcknowledge) override;
    std::int32_t UartSendData(std::uint8_t hub, const std::uint8_t* buffer,
                              std::uint32_t length) override;
    std::int32_t UartSetConfig(std::uint8_t hub, const std::uint8_t* config) override;
    std::int32_t UartReceiveData(UartReadContext* context, std::uint32_t timeoutMs) override;
    std::int32_t SpiPassthroughEnterExit(HubRecord* record, std::int32_t enter) override;
    std::int32_t SpiPassthroughTransfer(HubRecord* record, std::int32_t read, std::uint8_t* buffer,
                                        std::uint32_t length, std::uint32_t total,
                                        std::uint8_t busyMask, std::uint8_t quadMode,
                                        std::uint8_t hardwareBusy) override;
    std::int32_t SpiWrite(HubRecord* record, std::int32_t unused, const std::uint8_t* buffer,
                          std::uint32_t length, std::uint16_t wValue) override;
    std::int32_t SpiEraseSector(HubRecord* record, std::uint32_t flashAddress) override;
    std::int32_t SpiEraseSectorPassthrough(HubRecord* record, std::uint32_t flashAddress) override;

    // Default value files (DefaultValueFile.cpp)
    std::int32_t LoadDefaultValueList(const std::string& path) override;
    // Hub strings from a configuration block (HubStringUpdate.cpp)
    std::int32_t UpdateHubString(std::uint32_t hubOrFamily, std::int32_t hubFlag,
                                 std::uint32_t startOffset, std::uint32_t length,
                                 const std::uint8_t* block, std::vector<std::string>& names,
                                 std::vector<std::string>& values) override;

    // Enabling the controller function through the hub class filter (FilterEnable.cpp)
    HubErrorCode EnableHubController(std::uint8_t hub, std::int32_t installFilter) override;
    std::int32_t SetHubControllerVsm(std::int32_t on, std::uint8_t hub) override;
    std::int32_t SendVSMCommand(std::uint8_t hub, std::uint8_t bmRequestType, std::uint8_t* buffer,
                                std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                                std::uint16_t wLength) override;

    // SKU detection (SkuDetection.cpp)
    std::int32_t ReadHubSku(std::uint8_t hub, std::string& sku) override;
    std::int32_t ReadPortStrapFlags(HubRecord* record) override;
    std::int32_t ReadSkuMarkerFlags(HubRecord* record) override;

private:
    // The WinUSB handle and device file of the record's controller function, closed.
    void CloseControllerFunction(HubRecord& record);
    // Every handle the record holds, closed, and its family helper deleted: before the record is
    // reused.
    void ReleaseHandles(HubRecord& record);
    // Tells whether a WinUSB handle belongs to one of m_hceDevices, in which case a record only
    // borrows it and must not free it. Pass a handle that is not null, since empty interface slots
    // hold null and would match.
    bool IsHceDeviceHandle(WinUsbInterfaceHandle handle) const;
    HubErrorCode AccessOtp(std::uint8_t hub, std::uint16_t offset, std::uint8_t* buffer,
                           std::uint32_t length, std::uint32_t* count, bool write);

    // Functions opened by HCEOpen, at most five. They own their WinUSB handles, including the one
    // record 0 borrows, and keep them until the next HCEOpen.
    HceDevice m_hceDevices[5];
    // Slots are reused in place, so ReleaseHandles has to run before a record is overwritten, or
    // its handles are lost.
    HubRecord m_hubs[kMaxHubs];
    SpiFlashInfo m_spiFlashInfo[kMaxHubs];
    // HCEOpen sets this together with g_hubCount: both 0 at its start, both 1 on success.
    std::uint32_t m_hubCount = 0;
};
