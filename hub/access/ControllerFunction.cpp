/*
 * Finds the controller function of a USB hub, opens it through WinUSB and closes it again. For an
 * enumerated hub, the ports are searched by product ID, the port's driver key leads to a device
 * node, and the node's instance ID becomes the path to open. HCEOpen skips the hub and lists
 * device interfaces by class, then borrows the matching function's handle for record 0. On both
 * routes an open succeeds only if GetHubInfo can read the hub. Because record 0 may share a handle
 * with m_hceDevices, the closing code depends on who owns it and on the order of release.
 */
#include "hub/access/ControllerFunction.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hub/access/CLibUsbHub.h"
#include "hub/access/FamilySeam.h"
#include "hub/access/Log.h"
#include "hub/access/Settings.h"
#include "hub/access/UsbQueries.h"
#include "hub/access/VsmAccess.h"
#include "platform/LastError.h"
#include "platform/Profile.h"
#include "platform/Time.h"

std::int32_t g_hceOpenTimeout = 10000;
std::uint16_t g_extraPidFlag = 0;

namespace {

// The product IDs by which a hub's controller function is known on the hub's ports.
constexpr std::array<std::uint16_t, 19> kControllerProductIds = {
    0x9207, 0x2740, 0x2840, 0x4940, 0x7040, 0x274E, 0x274F, 0x284C, 0x284E, 0x494A,
    0x494B, 0x494C, 0x494E, 0x494F, 0x704A, 0x704B, 0x704C, 0x704E, 0x704F,
};
// Limit on the entries read from the INI file. Positions count from 1, so position 15 maps to
// index 14, inside the table of 19 built-in IDs.
constexpr std::size_t kMaxSettingsProductIds = 15;

// The device interface class of the controller function's WinUSB interface.
constexpr plat::Guid kGuidControllerFunction{
    0xB35924D6, 0x3E16, 0x4A9E, {0x97, 0x82, 0x55, 0x24, 0xA4, 0xB7, 0x9B, 0xAC}};
// The leading '#' is part of the value because it is appended directly to the device path, while
// the built-in GUID gets its '#' where the path is joined.
constexpr const char* kDefaultInterfaceGuid = "#{9A42C887-7E17-4c4a-8A9C-714E72DA9608}";

// The setup classes a composite function's WinUSB interface may be installed under.
constexpr const char* kWinUsbSetupClasses[] = {
    "{78a1c341-4539-11d3-b88d-00c04fad5171}",
    "{deb97e2c-8b0f-446f-b280-7cfac41c3bd9}",
    "{88bae032-5a81-49f0-bc3d-a4ff138216d6}",
};
// In USB, class 0x00 leaves the class to each interface and 0xEF is the miscellaneous class used
// with interface associations. For both, the WinUSB node may be a child of the device.
constexpr std::uint8_t kCompositeClasses[] = {0x00, 0xEF};

constexpr std::uint32_t kOpenRetryMs = 500;

// "#{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}": the value goes into a device path, so nothing else
// is let through.
bool isInterfaceGuidText(const std::string& text) {
    // The length has to be exactly 39 characters; a GUID written without the leading '#' has 38
    // and is refused.
    constexpr std::string_view kShape = "#{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    if (text.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hex = std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
        // An 'x' in the shape stands for one hexadecimal digit in either case; every other
        // character has to match exactly.
        if (kShape[i] == 'x' ? !hex : text[i] != kShape[i]) return false;
    }
    return true;
}

// A missing key yields the default through the profile call, and a malformed one yields it after
// the check, so the result has the right shape either way.
std::string settingsInterfaceGuid() {
    const std::string value = plat::getProfileString("DEVICE_GUID", "DeviceInterfaceGUID",
                                                      kDefaultInterfaceGuid, SettingsFilePath());
    if (isInterfaceGuidText(value)) return value;
    LogMessage(1, "Invalid DeviceInterfaceGUID %s in the INI file, the default is used",
               value.c_str());
    return kDefaultInterfaceGuid;
}

// The ports of the hub, highest first, whose device has one of `productIds`.
std::optional<std::uint32_t> findPort(plat::Handle hub, std::uint8_t ports,
                                      const std::vector<std::uint16_t>& productIds) {
    // Hub ports count from 1, so the unsigned counter stops at 0 without wrapping, and a hub with
    // no ports is not queried.
    for (std::uint32_t port = ports; port >= 1; --port) {
        const auto descriptor = usb_query::portDeviceDescriptor(hub, port);
        // A port whose device descriptor can't be read is passed over, not treated as an error.
        if (descriptor && std::ranges::find(productIds, descriptor->idProduct) != productIds.end()) {
            return port;
        }
    }
    return std::nullopt;
}

// The product IDs of [HCE_DEV_INFO]; nothing when the section is missing.
std::optional<std::vector<std::uint16_t>> settingsProductIds() {
    const auto values = ReadNumberedSettings(
        "HCE_DEV_INFO", "HCE_PID", kMaxSettingsProductIds,
        [](std::size_t position) { return std::int32_t{kControllerProductIds[position - 1]}; },
        "More than fifteen entry key found in the INI file");
    if (!values) return std::nullopt;
    std::vector<std::uint16_t> ids(values->begin(), values->end());
    // The added 0 lets a device reporting product ID 0 match. It also means the list can be empty,
    // and the message below logged, only while g_extraPidFlag is not 0.
    if (ids.size() < kMaxSettingsProductIds && g_extraPidFlag == 0) ids.push_back(0);
    if (ids.empty()) LogMessage(1, "No valid UCH PID key entry's present in the INI file");
    return ids;
}

// The port of the hub that carries its controller function.
std::optional<std::uint32_t> searchPorts(const HubRecord& record) {
    if (record.hubDeviceHandle == 0) {
        LogMessage(1, "Invalid device handle\n");
        return std::nullopt;
    }
    const std::optional<std::uint8_t> ports = usb_query::portCount(record.hubDeviceHandle);
    if (!ports) {
        LogMessage(1, "Failed retriving node information\n");
        return std::nullopt;
    }
    const std::vector<std::uint16_t> builtIn(kControllerProductIds.begin(),
                                             kControllerProductIds.end());
    // The built-in IDs are tried on every port before the INI file is read. A device with ID
    // 0x2740 on port 1 therefore wins over one on port 4 whose ID is only in the INI file.
    if (const auto port = findPort(record.hubDeviceHandle, *ports, builtIn)) return port;
    const std::optional<std::vector<std::uint16_t>> listed = settingsProductIds();
    if (!listed) return std::nullopt;
    return findPort(record.hubDeviceHandle, *ports, *listed);
}

// The driver property is the setup class GUID followed by an instance number, hence the substring
// search. It is case-sensitive, so the GUIDs in the table have to be in the form the property
// uses.
bool namesWinUsbSetupClass(const std::string& driverKey) {
    return std::ranges::any_of(kWinUsbSetupClasses, [&](const char* setupClass) {
        return driverKey.find(setupClass) != std::string::npos;
    });
}

// The instance ID of the node WinUSB drives: the device's own, or for a composite device the
// first of the device, its first child and that child's next two siblings that is installed
// under a WinUSB setup class.
std::string winUsbInstanceId(plat::DevInst device, std::uint8_t deviceClass) {
    // A device that is not composite is taken without checking its setup class. An empty result
    // makes openFunction give up.
    if (std::ranges::find(kCompositeClasses, deviceClass) == std::end(kCompositeClasses)) {
        return device != 0 ? usb_query::nodeInstanceId(device) : "";
    }
    std::vector<plat::DevInst> candidates{device};
    plat::DevInst node = 0;
    if (device != 0 && plat::cmGetChild(node, device) == plat::kCrSuccess) {
        candidates.push_back(node);
        // Each step overwrites `node` with its next sibling and stops at the first failure, so
        // there are at most four candidates: the device, its child and two siblings.
        for (int i = 0; i < 2 && plat::cmGetSibling(node, node) == plat::kCrSuccess; ++i) {
            candidates.push_back(node);
        }
    }
    for (const plat::DevInst candidate : candidates) {
        if (candidate != 0 &&
            namesWinUsbSetupClass(usb_query::nodeProperty(candidate, plat::DeviceProperty::Driver))) {
            return usb_query::nodeInstanceId(candidate);
        }
    }
    LogMessage(1, "There are no sibling and child found");
    return "";
}

// WinUSB requires a file handle opened for overlapped I/O; without that flag winUsbInitialize
// would fail.
plat::Handle openOverlapped(const std::string& path) {
    return plat::createFile(path, plat::kGenericRead | plat::kGenericWrite,
                            plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                            plat::kFileAttributeNormal | plat::kFileFlagOverlapped);
}

// Opens the controller function on `port` of the record's hub into the record: its device file
// and, when WinUSB takes it, its WinUSB handle. The driver key appears only once the function's
// driver is installed, so the open waits for it up to the open time-out.
bool openFunction(HubRecord& record, std::uint32_t port) {
    std::optional<std::string> driverKey = usb_query::portDriverKeyName(record.hubDeviceHandle, port);
    // The time-out is compared after each sleep and before the next query. With 10000 ms, the
    // waits up to 10000 are each followed by a query, and the one that reaches 10500 ends the
    // open. Only the sleeps are counted, not the time the queries take.
    for (std::int32_t waited = 0; !driverKey;) {
        plat::sleepMs(kOpenRetryMs);
        waited += kOpenRetryMs;
        if (waited > g_hceOpenTimeout) {
            LogMessage(1, "Handle to HubController Timeout time is exceeded %d ms",
                       g_hceOpenTimeout);
            record.lastError = hub_error::kTransferError;
            LogMessage(1, "Unable to retrieve driver key\n");
            return false;
        }
        driverKey = usb_query::portDriverKeyName(record.hubDeviceHandle, port);
    }
    // A key that is present but empty is not waited for; it fails at once.
    if (driverKey->empty()) {
        LogMessage(1, "Unable to retrieve driver key\n");
        return false;
    }
    const auto connection = usb_query::portConnectionInformation(record.hubDeviceHandle, port);
    if (!connection) {
        LogMessage(1, "Unable to retrieve device information\n");
        return false;
    }
    const std::string instanceId = winUsbInstanceId(
        usb_query::findDeviceNodeByDriverKey(*driverKey), connection->deviceDescriptor.bDeviceClass);
    if (instanceId.empty()) {
        LogMessage(1, "Unable to retrieve device description\n");
        return false;
    }
    std::string base = "\\\\?\\" + instanceId;
    std::ranges::replace(base.begin() + 4, base.end(), '\\', '#');
    plat::Handle file =
        openOverlapped(base + "#" + kern::guidText(kGuidControllerFunction, kern::GuidCase::Lower));
    // The GUID from the INI file is tried only after the built-in one fails to open.
    if (file == plat::kInvalidHandleValue) file = openOverlapped(base + settingsInterfaceGuid());
    if (file == plat::kInvalidHandleValue) {
        LogMessage(1, "Error opening file handle %d", static_cast<int>(plat::getLastError()));
        return false;
    }
    // The file handle is stored before WinUSB is tried, so CloseControllerFunction can close it
    // later even if WinUSB refuses the device. The result is true in that case too; a null
    // winUsbHandle is what shows the refusal.
    record.controllerFileHandle = file;
    if (!plat::winUsbInitialize(file, record.winUsbHandle)) record.winUsbHandle = nullptr;
    return true;
}

void logHubInformation(const HubRecord& record) {
    LogMessage(0, "Firmware Revision:0x%04x, Device Revison:0x%02x, ASIC Type:0x%04x, Feature Flag:0x%02x",
               record.firmwareRevision, record.deviceRevision, record.asicType,
               record.runningFromSpi);
}

}  // namespace

bool CLibUsbHub::IsHceDeviceHandle(WinUsbInterfaceHandle handle) const {
    return std::ranges::any_of(m_hceDevices, [&](const HceDevice& device) {
        return std::ranges::any_of(device.interfaces,
                                   [&](const HceInterface& i) { return i.handle == handle; });
    });
}

// The WinUSB handle goes before the file handle it was made from. Both fields are cleared, so a
// second call does nothing.
void CLibUsbHub::CloseControllerFunction(HubRecord& record) {
    // Record 0 of HCEOpen uses its function's handle; the function frees it.
    if (record.winUsbHandle != nullptr && !IsHceDeviceHandle(record.winUsbHandle)) {
        plat::winUsbFree(record.winUsbHandle);
    }
    record.winUsbHandle = nullptr;
    if (record.controllerFileHandle != 0) plat::closeHandle(record.controllerFileHandle);
    record.controllerFileHandle = 0;
}

void CLibUsbHub::ReleaseHandles(HubRecord& record) {
    const FamilyHooks& hooks = familyHooks();
    // The helper is deleted while the record's handles are still open.
    if (record.familyHelper != nullptr && hooks.deleteHelper) hooks.deleteHelper(record);
    CloseControllerFunction(record);
    if (record.hubDeviceHandle != 0) plat::closeHandle(record.hubDeviceHandle);
    record.hubDeviceHandle = 0;
}

std::int32_t CLibUsbHub::OrvUsbOpen(std::uint8_t hub) {
    if (g_hubCount != 0 && hub < g_hubCount) return OpenHubByIndex(hub);
    LogMessage(0, "OrvUsbOpen : Invalid hub index %d,Total Hubs were found %d", hub, g_hubCount);
    return 0;
}

std::int32_t CLibUsbHub::OpenHubByIndex(std::uint8_t hub) {
    HubRecord& record = *GetHubRecord(hub);
    // Without its hub device handle (the handles were released, or the record is HCEOpen's) the
    // record is left as it is: a function opened before is used as it stands.
    if (record.hubDeviceHandle != 0) {
        CloseControllerFunction(record);
        // If no port is found or the open fails, winUsbHandle is still null from the close above,
        // and the method ends in the error return below.
        if (const auto port = searchPorts(record)) openFunction(record, *port);
    }
    if (record.winUsbHandle != nullptr) {
        record.transport = kTransportWinUsb;
        if (GetHubInfo(&record, nullptr) != 0) {
            logHubInformation(record);
            return 1;
        }
    }
    // Replaces any error openFunction stored, so after a driver time-out the caller also sees
    // kHubInfoUnreadable.
    record.lastError = hub_error::kHubInfoUnreadable;
    return 0;
}

std::int32_t CLibUsbHub::OpenHubByVid(std::uint16_t vendorId, std::uint16_t extraPidFlag,
                                      std::uint8_t* hub) {
    // Has to be set before the loop, because searchPorts reads it when it builds the INI list.
    g_extraPidFlag = extraPidFlag;
    for (std::uint8_t index = 0; index < g_hubCount; ++index) {
        HubRecord& record = m_hubs[index];
        if (record.hubDeviceHandle == 0) continue;
        // This runs before the vendor ID is compared, so records that are passed over have their
        // controller function closed as well.
        CloseControllerFunction(record);
        const std::optional<std::uint32_t> port = searchPorts(record);
        if (!port || record.vendorId != vendorId) continue;
        openFunction(record, *port);
        record.transport = kTransportWinUsb;
        if (hub != nullptr) *hub = index;
        // The first matching hub decides the result; if its information can't be read, later
        // records are not tried.
        if (GetHubInfo(&record, nullptr) != 0) return 1;
        record.lastError = hub_error::kHubInfoUnreadable;
        return 0;
    }
    return 0;
}

std::int32_t CLibUsbHub::IsHubControllerPresent(std::uint8_t hub) {
    // The index is tested first, so an index past the hubs found never reaches the table.
    return hub < g_hubCount && searchPorts(m_hubs[hub]).has_value() ? 1 : 0;
}

void CLibUsbHub::CloseHubController(std::uint8_t hub) {
    CloseControllerFunction(*GetHubRecord(hub));
}

std::int32_t CLibUsbHub::OrvUsbClose(std::uint8_t hub) {
    HubRecord& record = *GetHubRecord(hub);
    // A kFamilyQH2201 record on WinUSB matches neither branch and keeps its function open. The
    // return value is 0 in every case.
    if (record.transport == kTransportWinUsb && record.familyCode != kFamilyQH2201) {
        CloseHubController(hub);
        LogMessage(0, "OrvUsbClose : Closed Hub Controller,Hubid:%d\n", hub);
    } else if (record.transport == kTransportVsm && record.familyCode == kFamilyQH23XX &&
               record.vsmAccess != nullptr) {
        // The channel a hub kept on the filter holds goes with the hub's closing.
        record.vsmAccess->Close();
        delete record.vsmAccess;
        // Clearing the pointer keeps a second close from deleting the channel again.
        record.vsmAccess = nullptr;
    }
    return 0;
}

std::int32_t CLibUsbHub::CloseHceDevice(HceDevice& device) {
    // A zero file handle marks a slot that is not open, which lets HCEOpen call this for every
    // slot.
    if (device.fileHandle == 0) return 0;
    for (HceInterface& interface : device.interfaces) {
        if (interface.handle != nullptr) plat::winUsbFree(interface.handle);
        interface.handle = nullptr;
    }
    // The interface handles were obtained through this file, so it is closed last.
    const bool closed = plat::closeHandle(device.fileHandle);
    device.fileHandle = 0;
    return closed ? 1 : 0;
}

namespace {

// The interfaces of an opened function with their alternate settings and pipes.
void recordInterfaces(HceDevice& device) {
    for (std::uint8_t n = 1; n < kHceMaxInterfaces; ++n) {
        // Associated interfaces count from 0 and leave out the first one, so index n - 1 goes to
        // slot n. Stopping at the first failure keeps the filled slots contiguous, which the next
        // loop relies on when it stops at a null handle.
        if (!plat::winUsbGetAssociatedInterface(device.interfaces[0].handle, n - 1,
                                                device.interfaces[n].handle)) {
            device.interfaces[n].handle = nullptr;
            break;
        }
    }
    for (HceInterface& interface : device.interfaces) {
        if (interface.handle == nullptr) break;
        // The counters are only incremented, so the device has to be freshly reset, as HCEOpen
        // does before opening.
        ++device.interfaceCount;
        for (std::uint8_t alt = 0; alt < kHceMaxAltSettings; ++alt) {
            HceAltSetting& setting = interface.altSettings[alt];
            if (!plat::winUsbQueryInterfaceSettings(interface.handle, alt, setting.descriptor)) break;
            ++interface.altSettingCount;
            // The endpoint count comes from the device; the limit keeps the pipe index inside the
            // fixed array.
            const std::uint8_t endpoints =
                std::min<std::uint8_t>(setting.descriptor.bNumEndpoints, kHceMaxEndpoints);
            for (std::uint8_t pipe = 0; pipe < endpoints; ++pipe) {
                plat::winUsbQueryPipe(interface.handle, alt, pipe, setting.pipes[pipe]);
            }
        }
    }
}

// Opens the function at `path` into `device`; true when its device descriptor was read.
bool openHceDevice(const std::string& path, HceDevice& device) {
    device.fileHandle = openOverlapped(path);
    if (device.fileHandle == plat::kInvalidHandleValue) {
        // Turned into 0 because CloseHceDevice recognises an unopened slot by 0, not by the
        // invalid handle value.
        device.fileHandle = 0;
        LogMessage(1, "***Could not open %s due to error %d", path.c_str(),
                   static_cast<int>(plat::getLastError()));
        return false;
    }
    LogMessage(3, "Opened the device %s ", path.c_str());
    if (!plat::winUsbInitialize(device.fileHandle, device.interfaces[0].handle)) {
        // The file handle stays in the device, where the next CloseHceDevice closes it.
        device.interfaces[0].handle = nullptr;
        return false;
    }
    recordInterfaces(device);
    std::uint32_t length = 0;
    // A descriptor shorter than the buffer counts as a failure, so HCEOpen compares IDs only from
    // a complete one.
    return plat::winUsbGetDescriptor(device.interfaces[0].handle, kern::kUsbDeviceDescriptorType, 0,
                                     0, device.deviceDescriptor, sizeof device.deviceDescriptor,
                                     &length) &&
           length == sizeof device.deviceDescriptor;
}

// Builds a fresh device list on each call and frees it on both outcomes. An index past the last
// interface gives nothing, which ends HCEOpen's loop.
std::optional<std::string> nthInterfacePath(std::uint32_t n) {
    const plat::DevInfoHandle list = plat::setupDiGetClassDevs(kGuidControllerFunction);
    if (list == nullptr) return std::nullopt;
    plat::DeviceInterfaceData interface;
    std::string path;
    const bool found =
        plat::setupDiEnumDeviceInterfaces(list, kGuidControllerFunction, n, interface) &&
        plat::setupDiGetDeviceInterfaceDetail(list, interface, path, nullptr);
    plat::setupDiDestroyDeviceInfoList(list);
    return found ? std::optional(path) : std::nullopt;
}

}  // namespace

std::int32_t CLibUsbHub::HCEOpen(std::uint16_t vendorId, std::uint16_t productId,
                                 std::int32_t filterFlag, std::int32_t timeoutMs) {
    g_hceOpenTimeout = timeoutMs;
    // Zeroed before anything is released, so after a failed HCEOpen OrvUsbOpen refuses every
    // index.
    g_hubCount = 0;
    m_hubCount = 0;
    // Records go before devices. While m_hceDevices still holds its handles, record 0's handle is
    // recognised as borrowed; in the reverse order it would no longer be found there and would be
    // freed twice.
    for (HubRecord& record : m_hubs) ReleaseHandles(record);
    for (HceDevice& device : m_hceDevices) {
        CloseHceDevice(device);
        device = HceDevice{};
    }
    for (HubRecord& record : m_hubs) record = HubRecord{};
    LogMessage(3, "HCEOpen(),VID : 0x%04x, PID : 0x%04x", vendorId, productId);

    for (std::uint32_t n = 0; n < std::size(m_hceDevices); ++n) {
        const std::optional<std::string> path = nthInterfacePath(n);
        if (!path) break;
        HceDevice& device = m_hceDevices[n];
        // A function that can't be opened, or whose IDs differ, does not stop the search. If it
        // was opened, it stays in its slot until the next HCEOpen.
        if (!openHceDevice(*path, device)) continue;
        kern::UsbDeviceDescriptor descriptor;
        std::memcpy(&descriptor, device.deviceDescriptor, sizeof descriptor);
        if (descriptor.idVendor != vendorId || descriptor.idProduct != productId) continue;

        HubRecord& record = m_hubs[0];
        // The handle is borrowed from the device. hubDeviceHandle stays 0, so a later
        // OpenHubByIndex(0) skips the port search and uses this handle.
        record.winUsbHandle = device.interfaces[0].handle;
        record.vendorId = vendorId;
        record.transport = kTransportWinUsb;
        record.filterInstalled = static_cast<std::uint32_t>(filterFlag);
        record.realDevice = 1;
        record.index = 0;
        // Once the IDs match, any failure ends the whole call; the remaining interfaces are not
        // tried.
        if (GetHubInfo(&record, nullptr) == 0) {
            LogMessage(1, "Failed to get hub info");
            record.lastError = hub_error::kHubInfoUnreadable;
            return -1;
        }
        logHubInformation(record);
        std::string sku;
        if (ReadHubSku(0, sku) == 0) {
            LogMessage(1, "Failed to get hub info");
            record.lastError = hub_error::kHubInfoUnreadable;
            return -1;
        }
        const FamilyHooks& hooks = familyHooks();
        if (!hooks.adoptHceFamily || hooks.adoptHceFamily(record, sku) != 0) {
            if (!hooks.adoptHceFamily) LogMessage(3, "Failed Get hub family name");
            return -1;
        }
        // The counts are raised last, so the hub becomes reachable by index only after its
        // information, SKU and family are settled.
        g_hubCount = 1;
        m_hubCount = 1;
        return 0;
    }
    return -1;
}
