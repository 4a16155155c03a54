/*
 * Builds a small hub device stack in memory and lets tests look into both ends of it. createHubPdo
 * makes the bottom device, tied to the caller's Hub, and addHubFunctionDevice attaches the
 * function device above it. URBs reaching the bottom are answered from that Hub and logged in its
 * transfers; control requests reaching the function device are logged in hubRequests and answered
 * there. The interface link is one static string, so hubPath describes the function device
 * registered last.
 */
#include "tests/drivers/filter/FakeUsbStack.h"

#include <algorithm>
#include <cstring>

#include "kernel/Irp.h"
#include "kernel/usb/DeviceTree.h"
#include "kernel/usb/Dispatch.h"
#include "kernel/usb/Urb.h"

namespace fake {

namespace {

using namespace kern;
using usb::completeWith;
using usb::passDown;

// ---- The bus

struct PdoExtension {
    Hub* hub;
};

NtStatus pdoInternalControl(DeviceObject& pdo, Irp& irp) {
    if (irp.currentStackLocation().parameters.deviceIoControl.ioControlCode !=
        kIoctlInternalUsbSubmitUrb) {
        return completeWith(irp, status::kInvalidDeviceRequest);
    }
    return answerSubmitUrb(*static_cast<PdoExtension*>(pdo.deviceExtension)->hub, true, irp);
}

NtStatus pdoPnp(DeviceObject&, Irp& irp) { return completeWith(irp, status::kSuccess); }

NtStatus busEntry(DriverObject& driver, std::string_view) {
    driver.majorFunction[kIrpMjInternalDeviceControl] = pdoInternalControl;
    driver.majorFunction[kIrpMjPnp] = pdoPnp;
    return status::kSuccess;
}

// A driver that is already loaded is reused, so plugging a hub again does not load it twice.
DriverObject* driverNamed(const char* service, DriverEntry entry) {
    if (DriverObject* loaded = findDriver(service)) return loaded;
    NtStatus result = status::kSuccess;
    return loadDriver(service, entry, result);
}

// ---- The hub function driver

struct FdoExtension {
    DeviceObject* lower;
    std::string* link;
};

std::string& hubLink() {
    static std::string link;
    return link;
}

FdoExtension& fdoOf(DeviceObject& fdo) { return *static_cast<FdoExtension*>(fdo.deviceExtension); }

// Input and answer share systemBuffer, so the request is copied into the log before the answer
// overwrites it. The answer is cut to the output length: 10 bytes of room get all 4 bytes, 2 bytes
// of room get "HU".
NtStatus fdoControl(DeviceObject&, Irp& irp) {
    const auto& parameters = irp.currentStackLocation().parameters.deviceIoControl;
    const auto* input = static_cast<const std::uint8_t*>(irp.systemBuffer);
    hubRequests().push_back({parameters.ioControlCode,
                             input ? Bytes(input, input + parameters.inputBufferLength) : Bytes{},
                             parameters.outputBufferLength});
    const std::size_t n = std::min<std::size_t>(kHubAnswer.size(), parameters.outputBufferLength);
    if (n) std::memcpy(irp.systemBuffer, kHubAnswer.data(), n);
    return completeWith(irp, status::kSuccess, n);
}

NtStatus fdoOpenClose(DeviceObject&, Irp& irp) { return completeWith(irp, status::kSuccess); }

NtStatus fdoPnp(DeviceObject& fdo, Irp& irp) {
    FdoExtension& extension = fdoOf(fdo);
    switch (irp.currentStackLocation().minorFunction) {
    case kIrpMnStartDevice: setDeviceInterfaceState(*extension.link, true); break;
    case kIrpMnRemoveDevice: {
        setDeviceInterfaceState(*extension.link, false);
        // The extension goes away with the device, so the lower device is taken from it first. The
        // request travels down while the stack is still joined; detaching and deleting follow, and
        // the early return keeps the final passDown from reading the deleted extension.
        DeviceObject& lower = *extension.lower;
        const NtStatus result = passDown(lower, irp);
        detachDevice(lower);
        deleteDevice(fdo);
        return result;
    }
    default: break;
    }
    return passDown(*extension.lower, irp);
}

NtStatus hubEntry(DriverObject& driver, std::string_view) {
    driver.majorFunction[kIrpMjCreate] = fdoOpenClose;
    driver.majorFunction[kIrpMjCleanup] = fdoOpenClose;
    driver.majorFunction[kIrpMjClose] = fdoOpenClose;
    driver.majorFunction[kIrpMjDeviceControl] = fdoControl;
    driver.majorFunction[kIrpMjPnp] = fdoPnp;
    return status::kSuccess;
}

}  // namespace

const Bytes kHubAnswer{'H', 'U', 'B', '!'};

sim::TransferResult Hub::controlTransfer(const sim::SetupPacket& setup,
                                         std::span<std::uint8_t> data) {
    // Logged before the status is looked at, so a transfer that is answered with a stall or
    // timeout still counts as received.
    transfers.push_back({setup, setup.deviceToHost() ? Bytes{} : Bytes(data.begin(), data.end())});
    if (answer != sim::TransferStatus::Ok) return {answer, 0};
    if (setup.deviceToHost()) {
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    return {sim::TransferStatus::Ok, static_cast<std::uint32_t>(data.size())};
}

std::vector<HubRequest>& hubRequests() {
    static std::vector<HubRequest> requests;
    return requests;
}

DeviceObject* createHubPdo(Hub& hub) {
    DriverObject* bus = driverNamed("fakebus", busEntry);
    DeviceObject* pdo = nullptr;
    createDevice(*bus, sizeof(PdoExtension), "\\Device\\USBPDO-7", kFileDeviceUnknown, 0, pdo);
    // The address is kept, not a copy, so the hub must outlive this device.
    static_cast<PdoExtension*>(pdo->deviceExtension)->hub = &hub;
    pdo->flags &= ~kDoDeviceInitializing;
    addDeviceNode(rootDeviceNode(), {kHubInstanceId, "Generic USB Hub", "", DevicePowerState::D0},
                  pdo);
    return pdo;
}

void deletePdo(DeviceObject& pdo) {
    // The node is looked up through the device, so it has to go while the device still exists.
    removeDeviceNode(deviceNodeOf(pdo));
    deleteDevice(pdo);
}

NtStatus addHubFunctionDevice(DeviceObject& pdo) {
    // The log is static and outlives a stack; clearing it here makes request counts start at zero
    // for the new one.
    hubRequests().clear();
    DriverObject* driver = driverNamed("fakehub", hubEntry);
    DeviceObject* fdo = nullptr;
    NtStatus result = createDevice(*driver, sizeof(FdoExtension), "", kFileDeviceUnknown, 0, fdo);
    if (!ntSuccess(result)) return result;
    fdo->flags |= kDoBufferedIo;
    FdoExtension& extension = fdoOf(*fdo);
    extension.lower = attachDeviceToDeviceStack(*fdo, pdo);
    extension.link = &hubLink();
    result = registerDeviceInterface(pdo, kGuidDeviceInterfaceUsbHub, hubLink());
    fdo->flags &= ~kDoDeviceInitializing;
    return result;
}

std::string hubPath() { return "\\\\.\\" + hubLink().substr(4); }

}  // namespace fake
