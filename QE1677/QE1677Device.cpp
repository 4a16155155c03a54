// The QE1677 family's device node: the instance path of an adapter's device, found by the
// driver key its driver reports, and the removal and re-enumeration that restart the device.

#include <array>
#include <string>

#include "QE1677/L3QE1677Services.h"
#include "hub/access/Log.h"
#include "kernel/AsciiCase.h"
#include "lan/LanErrors.h"
#include "platform/DeviceSetup.h"

namespace {

// The characters of a UTF-16 text up to its terminating zero (the driver key is ASCII).
std::string ascii_of(const std::array<std::uint8_t, LAN_TEXT_ANSWER_SIZE>& text,
                     std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i + 1 < length && (text[i] | text[i + 1]) != 0; i += 2) {
        out += static_cast<char>(text[i]);
    }
    return out;
}

}  // namespace

int get_device_instance_path(int index) {
    // The adapter in this slot is the network device whose driver key its driver reports: taking
    // any device of the family would let a restart remove another adapter.
    std::array<std::uint8_t, LAN_TEXT_ANSWER_SIZE> text{};
    std::size_t length = 0;
    if (lan_read_text(kQE1677Family, index, LAN_CMD_DRIVER_KEY, text, &length) != 0) return 0;
    const std::string driverKey = kern::asciiLower(ascii_of(text, length));
    const plat::DevInfoHandle list = plat::setupDiGetClassDevs(plat::kGuidDevInterfaceNet);
    if (!list) return 0;
    int found = 0;
    for (std::uint32_t i = 0; !found; ++i) {
        plat::DeviceInfoData device;
        if (!plat::setupDiEnumDeviceInfo(list, i, device)) break;
        std::string service;
        if (!plat::setupDiGetDeviceRegistryProperty(list, device, plat::DeviceProperty::Service,
                                                    service)) {
            break;
        }
        std::string key;
        std::string instanceId;
        if (service == "QE1677" &&
            plat::setupDiGetDeviceRegistryProperty(list, device, plat::DeviceProperty::Driver,
                                                   key) &&
            kern::asciiLower(key) == driverKey &&
            plat::setupDiGetDeviceInstanceId(list, device, instanceId) && instanceId.size() < 200) {
            lan_record(index).instancePath = instanceId;
            found = 1;
        }
    }
    plat::setupDiDestroyDeviceInfoList(list);
    return found;
}

int restart_pci_device(int index) {
    LanAdapterRecord& record = lan_record(index);
    plat::DevInst node = 0;
    if (plat::cmLocateDevNode(node, record.instancePath) != plat::kCrSuccess) return 0;
    const plat::ConfigRet removed = plat::cmQueryAndRemoveSubTree(node, plat::kCmRemoveNoRestart);
    if (removed == plat::kCrAccessDenied) {
        LogMessage(0, "CM_Query_And_Remove_SubTree - Access denied- Admin previlage");
        record.lastError = QE1677_ERROR_REMOVAL_REFUSED;
        return 0;
    }
    if (removed != plat::kCrSuccess) {
        LogMessage(0, "CM_Query_And_Remove_SubTree - Ret=%u", removed);
        return 0;
    }
    if (plat::cmSetupDevNode(node, 0) != plat::kCrSuccess) return 0;
    plat::DevInst root = 0;
    if (const plat::ConfigRet located = plat::cmLocateDevNode(root); located != plat::kCrSuccess) {
        LogMessage(0, "CM_Locate_DevNode %u", located);
        return 0;
    }
    if (const plat::ConfigRet rescanned = plat::cmReenumerateDevNode(root, 0);
        rescanned != plat::kCrSuccess) {
        LogMessage(0, "CM_Reenumerate_DevNode %u", rescanned);
        return 0;
    }
    return 1;
}
