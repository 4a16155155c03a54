// The device installation functions and the configuration manager on the simulated USB tree:
// what the tree walk, the controller-function open and the power state query read.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/usb/UsbIoctl.h"
#include "platform/DeviceIo.h"
#include "platform/DeviceSetup.h"
#include "platform/LastError.h"
#include "platform/Time.h"
#include "tests/kernel_usb/UsbBusFixture.h"

namespace usbtest {
namespace {

using plat::DevInst;

// The id is taken by value because it is edited in place: each backslash becomes '#', then the
// prefix and the class are joined on. With class {c}, the id A\B\1 becomes \\?\A#B#1#{c}.
std::string pathOf(std::string instanceId, const char* interfaceClass) {
    std::replace(instanceId.begin(), instanceId.end(), '\\', '#');
    return "\\\\?\\" + instanceId + "#" + interfaceClass;
}

// Depth-first from the root by first child and next sibling, as the tree walk looks a driver key
// up; 0 when no node has it.
DevInst findByDriverKey(DevInst node, const std::string& key) {
    // The status is tested before the text, so a node without a driver key simply doesn't match.
    // The walk still goes on into its children, which may have keys of their own.
    std::string driver;
    if (plat::cmGetDevNodeRegistryProperty(node, plat::DeviceProperty::Driver, driver) == plat::kCrSuccess &&
        driver == key) {
        return node;
    }
    DevInst child = 0;
    if (plat::cmGetChild(child, node) != plat::kCrSuccess) return 0;
    // cmGetSibling gets the same variable as output and as starting node, so each round moves
    // child one sibling on. The recursion gets child by value and can't disturb this position. The
    // first status other than success ends the level.
    do {
        if (DevInst found = findByDriverKey(child, key)) return found;
    } while (plat::cmGetSibling(child, child) == plat::kCrSuccess);
    return 0;
}

// EXPECT is used here and in the two helpers below because gtest's ASSERT macros return without a
// value, which a function with a result can't do. A failure is therefore recorded and the caller
// runs on; callers that need a real node check the result against 0 themselves.
DevInst findFromRoot(const std::string& key) {
    DevInst root = 0;
    EXPECT_EQ(plat::cmLocateDevNode(root), plat::kCrSuccess);
    return findByDriverKey(root, key);
}

std::string propertyOf(DevInst node, plat::DeviceProperty property) {
    std::string value;
    EXPECT_EQ(plat::cmGetDevNodeRegistryProperty(node, property, value), plat::kCrSuccess);
    return value;
}

std::string idOf(DevInst node) {
    std::string id;
    EXPECT_EQ(plat::cmGetDeviceId(node, id), plat::kCrSuccess);
    return id;
}

TEST_F(UsbBusTest, HostControllersAreFoundByTheirInterfaceClassAndOpen) {
    const plat::Guid& hcd = kern::kGuidDeviceInterfaceUsbHostController;
    plat::DevInfoHandle list = plat::setupDiGetClassDevs(hcd);
    ASSERT_NE(list, nullptr);
    const char* descriptions[] = {"First Controller", "Second Controller"};
    plat::DeviceInterfaceData data;
    // Declared outside the loop because its final value is the number of interfaces found, checked
    // after the loop.
    std::uint32_t index = 0;
    for (; plat::setupDiEnumDeviceInterfaces(list, hcd, index, data); ++index) {
        // This guards the two lookups by index below: a third interface would read past the end of
        // descriptions. It also fixes the expected order, since entry i of the list is compared
        // with controller i of the simulated bus.
        ASSERT_LT(index, 2u);
        const sim::HostController& controller = usb().controllers()[index];
        std::string path;
        plat::DeviceInfoData device;
        ASSERT_TRUE(plat::setupDiGetDeviceInterfaceDetail(list, data, path, &device));
        EXPECT_EQ(path, pathOf(controller.instanceId, "{3abf6f2d-71c4-462a-8a92-1e6861e6af27}"));
        std::string description;
        ASSERT_TRUE(plat::setupDiGetDeviceRegistryProperty(list, device, plat::DeviceProperty::DeviceDescription,
                                                          description));
        EXPECT_EQ(description, descriptions[index]);

        const plat::Handle handle = plat::createFile(path, plat::kGenericWrite, plat::kFileShareWrite,
                                                     plat::kOpenExisting, 0);
        ASSERT_NE(handle, plat::kInvalidHandleValue);
        // One structure serves as input and output of the request, so it is zeroed first and its
        // size is passed twice.
        kern::UsbHcdDriverKeyName name{};
        std::uint32_t returned = 0;
        EXPECT_TRUE(plat::deviceIoControl(handle, kern::kIoctlGetHcdDriverKeyName, &name, sizeof name, &name,
                                          sizeof name, &returned));
        // The length counts bytes: 4 for the length field itself, then two for each character of
        // the key and for its terminating null. A key of 43 characters gives 4 + 2 * 44 = 92. The
        // unary plus hands gtest a copy of the field's value instead of a reference to the field.
        EXPECT_EQ(+name.actualLength, 4 + 2 * (controller.driverKey.size() + 1));
        plat::closeHandle(handle);
    }
    EXPECT_EQ(index, 2u);
    // The loop ends on any failed enumeration, so the error code shows that it ended for lack of
    // items and not for another reason. It has to be read before the list is destroyed, as a later
    // call may change it.
    EXPECT_EQ(plat::getLastError(), plat::err::kNoMoreItems);
    EXPECT_TRUE(plat::setupDiDestroyDeviceInfoList(list));
}

TEST_F(UsbBusTest, TheFirstLookAtTheDevicesBringsTheMachinesBusUp) {
    kern::stopUsbBus();  // as a program starts: nothing has asked for the bus yet
    plat::DevInfoHandle list = plat::setupDiGetClassDevs(kern::kGuidDeviceInterfaceUsbHostController);
    ASSERT_NE(list, nullptr);
    plat::DeviceInfoData device;
    // Index 1 is the second entry, so one controller alone would not be enough. The bus was
    // stopped at the top of the test, so the calls since then must have brought it up.
    EXPECT_TRUE(plat::setupDiEnumDeviceInfo(list, 1, device));
    EXPECT_TRUE(plat::setupDiDestroyDeviceInfoList(list));
}

TEST_F(UsbBusTest, ADriverKeyLeadsToItsDeviceNodeByTheTreeWalk) {
    const sim::HostController& second = usb().controllers()[1];
    // Three depths of the tree are covered: a controller just as the bus lists it, a hub below a
    // root hub, and a function on that hub. The strings are copies, so the table does not depend
    // on the nodes it was read from.
    const struct {
        std::string driverKey;
        std::string instanceId;
        std::string description;
    } devices[] = {{second.driverKey, second.instanceId, "Second Controller"},
                   {*node("1-3").driverKey(), node("1-3").instanceId(), "Top Hub"},
                   {*node("1-3-4").driverKey(), node("1-3-4").instanceId(), "Hub Controller"}};
    for (const auto& [driverKey, instanceId, description] : devices) {
        SCOPED_TRACE(description);
        const DevInst found = findFromRoot(driverKey);
        ASSERT_NE(found, 0u);
        EXPECT_EQ(idOf(found), instanceId);
        EXPECT_EQ(propertyOf(found, plat::DeviceProperty::DeviceDescription), description);
    }
    // A key that no node has makes the walk visit the whole tree and come back with 0, the value
    // the loop above asserts against.
    EXPECT_EQ(findFromRoot("{36fc9e60-c465-11cf-8056-444553540000}\\9999"), 0u);
}

TEST_F(UsbBusTest, ACompositeFunctionsInterfacesAreChildNodesWithSetupClassDriverKeys) {
    plat::sleepMs(1500);  // until the function's driver is installed
    const DevInst function = findFromRoot(*node("1-3-2-3").driverKey());
    ASSERT_NE(function, 0u);
    EXPECT_EQ(propertyOf(function, plat::DeviceProperty::DeviceDescription), "USB Composite Device");

    const struct {
        const char* setupClass;
        const char* description;
    } interfaces[] = {{"{4d36e978-e325-11ce-bfc1-08002be10318}", "USB Serial Device"},
                      {"{88bae032-5a81-49f0-bc3d-a4ff138216d6}", "Hub Controller"}};
    DevInst child = 0;
    // The first child comes from the parent and the later ones from their predecessor, so the
    // table must list the interfaces in the order of the child nodes. This is also the order of
    // interfaces() on the simulated node.
    ASSERT_EQ(plat::cmGetChild(child, function), plat::kCrSuccess);
    for (std::size_t i = 0; i < std::size(interfaces); ++i) {
        SCOPED_TRACE(interfaces[i].description);
        if (i > 0) {
            ASSERT_EQ(plat::cmGetSibling(child, child), plat::kCrSuccess);
        }
        EXPECT_EQ(idOf(child), node("1-3-2-3").interfaces()[i].instanceId());
        // Only the start is compared, because the driver key continues after the setup class.
        EXPECT_TRUE(propertyOf(child, plat::DeviceProperty::Driver).starts_with(interfaces[i].setupClass));
        EXPECT_EQ(propertyOf(child, plat::DeviceProperty::DeviceDescription), interfaces[i].description);
    }
    // After the loop child is the last interface, which must have neither a next sibling nor
    // children. A separate output variable keeps child unchanged for the second call.
    DevInst none = 0;
    EXPECT_EQ(plat::cmGetSibling(none, child), plat::kCrNoSuchDevNode);
    EXPECT_EQ(plat::cmGetChild(none, child), plat::kCrNoSuchDevNode);
}

TEST_F(UsbBusTest, AControllerFunctionsDriverKeyIsMissingForAWhileThenAppears) {
    const sim::UsbNode& function = node("1-3-2-3");
    // The driver key of a function is asked of its parent hub, so this opens 1-3-2 and the request
    // below names port 3, where 1-3-2-3 sits.
    const plat::Handle hub = plat::createFile("\\\\.\\" + node("1-3-2").symbolicName(), plat::kGenericWrite,
                                              plat::kFileShareWrite, plat::kOpenExisting, 0);
    ASSERT_NE(hub, plat::kInvalidHandleValue);
    const std::string winUsbPath =
        pathOf(function.interfaces()[1].instanceId(), "{b35924d6-3e16-4a9e-9782-5524a4b79bac}");
    const auto driverKeyRequest = [&] {
        // Built afresh for each call, since the reply is written over the request.
        kern::UsbNodeConnectionDriverKeyName request{};
        request.connectionIndex = 3;
        std::uint32_t returned = 0;
        return plat::deviceIoControl(hub, kern::kIoctlUsbGetNodeConnectionDriverKeyName, &request,
                                     sizeof request, &request, sizeof request, &returned);
    };
    // The handle is closed at once, so repeated probing leaves nothing open. On failure nothing is
    // called after createFile, which leaves its error for the caller to read.
    const auto opens = [&] {
        const plat::Handle h = plat::createFile(winUsbPath, plat::kGenericRead | plat::kGenericWrite,
                                                plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                                                plat::kFileFlagOverlapped);
        if (h == plat::kInvalidHandleValue) return false;
        plat::closeHandle(h);
        return true;
    };

    // Asked every 500 ms, as the open does, up to a moment before the driver is there.
    for (int round = 0; round < 3; ++round) {
        EXPECT_FALSE(driverKeyRequest());
        EXPECT_EQ(plat::getLastError(), 22u);  // bad command: the device has no driver yet
        EXPECT_FALSE(opens());
        EXPECT_EQ(plat::getLastError(), plat::err::kFileNotFound);
        // The probes fall at 0, 500 and 1000 ms, and the sleeps add up to 500 + 500 + 499 = 1499
        // ms, one short of the 1500 ms at which the driver appears.
        plat::sleepMs(round < 2 ? 500 : 499);
    }
    DevInst composite = 0;
    // The function's node is already in the tree at 1499 ms; what is missing is its Driver
    // property. Hence the code for a missing value and not the one for a missing node.
    ASSERT_EQ(plat::cmGetChild(composite, findFromRoot(*node("1-3-2").driverKey())), plat::kCrSuccess);
    std::string driver;
    EXPECT_EQ(plat::cmGetDevNodeRegistryProperty(composite, plat::DeviceProperty::Driver, driver),
              plat::kCrNoSuchValue);

    // This last millisecond reaches 1500 ms, and the request, the open and the property must all
    // succeed together. The composite node found earlier is used again: gaining a driver does not
    // replace it.
    plat::sleepMs(1);
    EXPECT_TRUE(driverKeyRequest());
    EXPECT_TRUE(opens());
    EXPECT_EQ(propertyOf(composite, plat::DeviceProperty::Driver), *function.driverKey());
    plat::closeHandle(hub);
}

TEST_F(UsbBusTest, HubsListTheirPropertiesAndPowerData) {
    const plat::Guid& hubs = kern::kGuidDeviceInterfaceUsbHub;
    // One hub is put into another power state than the rest, so the check in the loop fails if the
    // query returns the same state for every hub.
    kern::setPowerState(findFromRoot(*node("1-3").driverKey()), kern::DevicePowerState::D3);
    plat::DevInfoHandle list = plat::setupDiGetClassDevs(hubs);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> ids;
    plat::DeviceInfoData device;
    for (std::uint32_t i = 0; plat::setupDiEnumDeviceInfo(list, i, device); ++i) {
        std::string id, description, driver;
        // Declared inside the loop so that values from the previous hub can't pass for this one's.
        plat::CmPowerData power;
        ASSERT_TRUE(plat::setupDiGetDeviceInstanceId(list, device, id));
        EXPECT_TRUE(plat::setupDiGetDeviceRegistryProperty(list, device, plat::DeviceProperty::DeviceDescription,
                                                          description));
        EXPECT_TRUE(plat::setupDiGetDeviceRegistryProperty(list, device, plat::DeviceProperty::Driver, driver));
        ASSERT_TRUE(plat::setupDiGetDeviceRegistryProperty(list, device, power));
        EXPECT_EQ(power.size, sizeof power);
        EXPECT_EQ(power.mostRecentPowerState,
                  id == node("1-3").instanceId() ? kern::DevicePowerState::D3 : kern::DevicePowerState::D0);
        ids.push_back(id);
    }
    EXPECT_EQ(plat::getLastError(), plat::err::kNoMoreItems);
    // The order matters as well as the set: each root hub is followed by the hubs below it, so
    // 1-3-2 has index 2. The next test picks it by that index.
    EXPECT_EQ(ids, (std::vector<std::string>{node("1").instanceId(), node("1-3").instanceId(),
                                             node("1-3-2").instanceId(), node("2").instanceId()}));
    EXPECT_TRUE(plat::setupDiDestroyDeviceInfoList(list));
}

TEST_F(UsbBusTest, FailuresAreTheOnesTheProgramTellsApart) {
    plat::DevInfoHandle list = plat::setupDiGetClassDevs(kern::kGuidDeviceInterfaceUsbHub);
    ASSERT_NE(list, nullptr);
    plat::DeviceInfoData lower;
    // Index 2 is hub 1-3-2. Its entry is kept in lower while the hub itself goes away.
    ASSERT_TRUE(plat::setupDiEnumDeviceInfo(list, 2, lower));
    std::string text;

    // A device that has left since the list was made.
    ASSERT_EQ(node("1-3-2-3").controlTransfer({0x40, 0x29, 1, 0, 0}, {}).status, sim::TransferStatus::Ok);
    plat::sleepMs(2);
    // The list still holds the entry, but a query on it fails. The two interfaces report the same
    // loss differently: one through the last error, the other through its return code.
    EXPECT_FALSE(plat::setupDiGetDeviceInstanceId(list, lower, text));
    EXPECT_EQ(plat::getLastError(), plat::err::kNoSuchDevinst);
    EXPECT_EQ(plat::cmGetDeviceId(lower.devInst, text), plat::kCrInvalidDevNode);

    // A property the device lacks: the lower hub's function is back, its driver is not yet.
    plat::sleepMs(750);
    DevInst function = 0;
    // The hub is looked up again by its driver key, because the node number in lower became
    // invalid when the hub left.
    ASSERT_EQ(plat::cmGetChild(function, findFromRoot(*node("1-3-2").driverKey())), plat::kCrSuccess);
    EXPECT_EQ(plat::cmGetDevNodeRegistryProperty(function, plat::DeviceProperty::Driver, text),
              plat::kCrNoSuchValue);

    EXPECT_FALSE(plat::setupDiEnumDeviceInfo(nullptr, 0, lower));
    EXPECT_EQ(plat::getLastError(), plat::err::kInvalidHandle);

    // Injected: with the chosen system error or none; the configuration manager with its code.
    for (std::uint32_t error : {plat::err::kAccessDenied, 0u}) {
        // The marker value shows that the failing call really sets the error: in the round with 0,
        // a call that left it alone would still show 12345.
        plat::setLastError(12345);
        plat::faults().failNext("SetupDiGetClassDevs", error);
        EXPECT_EQ(plat::setupDiGetClassDevs(kern::kGuidDeviceInterfaceUsbHub), nullptr);
        EXPECT_EQ(plat::getLastError(), error);
    }
    DevInst root = 0;
    // An injected code of 0 still has to fail, so it comes back as the general kCrFailure; the
    // code given below comes back as it is. The fault is armed anew before each call.
    plat::faults().failNext("CM_Get_Child", 0);
    EXPECT_EQ(plat::cmGetChild(root, kern::rootDeviceNode()), plat::kCrFailure);
    plat::faults().failNext("CM_Get_Child", plat::kCrNoSuchDevNode);
    EXPECT_EQ(plat::cmGetChild(root, kern::rootDeviceNode()), plat::kCrNoSuchDevNode);
    EXPECT_TRUE(plat::setupDiDestroyDeviceInfoList(list));
}

}  // namespace
}  // namespace usbtest
