// The USB bus stand-in: the host controller and hub requests answered from the simulated tree,
// and how its stacks follow a hub that leaves and returns.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/IoManager.h"
#include "kernel/Pnp.h"
#include "kernel/Registry.h"
#include "kernel/Pool.h"
#include "kernel/usb/DeviceTree.h"
#include "kernel/usb/UsbIoctl.h"
#include "tests/kernel_usb/UsbBusFixture.h"

namespace usbtest {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace st = kern::status;

// An error status leaves `bytes` empty, so a test asserts the status or the size before it trusts
// a record read from here.
struct Answer {
    kern::NtStatus status;
    Bytes bytes;  // the Information bytes
};

// Sends the request on a handle that the caller keeps open, which lets a test ask again through a
// handle from before a reset. The operation works on raw pointers into `input` and `output`, so
// both vectors have to outlive the wait.
Answer askOn(kern::Handle handle, std::uint32_t code, Bytes input, std::uint32_t outputLength) {
    Bytes output(outputLength);
    auto operation = kern::startDeviceIoControl(handle, code, input.data(),
                                                static_cast<std::uint32_t>(input.size()),
                                                output.data(), outputLength);
    operation->wait();
    const kern::IoStatusBlock result = operation->result();
    // The buffer is cut from the room offered to the count the driver reported. On an error the
    // count is ignored, and a warning status still keeps its bytes.
    output.resize(kern::ntError(result.status) ? 0 : result.information);
    return {result.status, output};
}

// A failed open is recorded as a test failure but does not stop the test, so the caller may go on
// with the initial handle value of 0.
kern::Handle open(const std::string& link) {
    kern::Handle handle = 0;
    EXPECT_EQ(kern::createFile(link, kern::kGenericWrite, kern::IoMode::Synchronous, {}, handle),
              st::kSuccess)
        << link;
    return handle;
}

// One request on a handle of its own, as the tree walk opens a device for each.
Answer ask(const std::string& link, std::uint32_t code, Bytes input, std::uint32_t outputLength) {
    const kern::Handle handle = open(link);
    Answer answer = askOn(handle, code, std::move(input), outputLength);
    // The close belongs to the exchange: a driver in the stack sees a create, the request, a
    // cleanup and a close for one call of `ask`, which the filter test below counts.
    kern::closeHandle(handle);
    return answer;
}

// Copies the smaller of the two sizes into a zeroed record. Fields beyond the end of a short
// answer therefore read as 0, and an empty answer gives an all-zero record instead of an overrun.
template <class Record>
Record recordOf(const Answer& answer) {
    Record record{};
    std::memcpy(&record, answer.bytes.data(), std::min(sizeof record, answer.bytes.size()));
    return record;
}

// Copies the raw bytes of the record, so `Record` has to be a plain packed or padding-free type
// whose layout in memory is the layout of the request.
template <class Record>
Bytes request(const Record& record) {
    Bytes bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

// The input is just the four bytes of the port number. The output buffer is separate, so the size
// of the answer's record is set by `outputLength` and not here.
Bytes portRequest(std::uint32_t port) { return request(port); }

// Reads UTF-16 units, low byte first, up to a zero unit or the end of the answer. An odd last byte
// is left out, and an offset past the end gives an empty string. In a 6-byte answer read from
// offset 4 the single unit is the terminator, so the name is "". Narrowing each unit to `char` is
// right for ASCII names, which the comparisons here rely on.
std::string nameAt(const Answer& answer, std::size_t offset) {
    std::string name;
    for (std::size_t at = offset; at + 1 < answer.bytes.size(); at += 2) {
        const char16_t c = static_cast<char16_t>(answer.bytes[at] | answer.bytes[at + 1] << 8);
        if (c == 0) break;
        name += static_cast<char>(c);
    }
    return name;
}

std::string hubLink(const sim::UsbNode& hub) { return "\\??\\" + hub.symbolicName(); }

// Asks for each name in two steps, as a client would: a minimal buffer to learn the length, then a
// buffer of that length. The i-th present interface is compared with the i-th controller of the
// tree, so the test also depends on both lists having the same order.
TEST_F(UsbBusTest, HostControllersAnswerTheirDriverKeyAndRootHubName) {
    const auto controllers = kern::presentDeviceInterfaces(kern::kGuidDeviceInterfaceUsbHostController);
    ASSERT_EQ(controllers.size(), 2u);
    for (std::size_t i = 0; i < controllers.size(); ++i) {
        const sim::HostController& c = usb().controllers()[i];
        EXPECT_TRUE(c.driverKey.starts_with("{36fc9e60-c465-11cf-8056-444553540000}\\"));
        const struct {
            std::uint32_t code;
            std::string name;
        } cases[] = {{kern::kIoctlGetHcdDriverKeyName, c.driverKey},
                     {kern::kIoctlUsbGetRootHubName, c.rootHub->symbolicName()}};
        for (const auto& [code, name] : cases) {
            SCOPED_TRACE(name);
            // The bare record brings the length of the whole answer and an empty name.
            const Answer bare = ask(controllers[i].symbolicLink, code, {}, 6);
            ASSERT_EQ(bare.status, st::kSuccess);
            ASSERT_EQ(bare.bytes.size(), 6u);
            const auto actual = recordOf<std::uint32_t>(bare);
            // Four bytes of length field, then two for each character and the terminator: a name
            // of 10 characters gives 4 + 2 * 11 = 26.
            EXPECT_EQ(actual, 4 + 2 * (name.size() + 1));
            EXPECT_EQ(nameAt(bare, 4), "");

            const Answer whole = ask(controllers[i].symbolicLink, code, {}, actual);
            EXPECT_EQ(whole.bytes.size(), actual);
            EXPECT_EQ(nameAt(whole, 4), name);
        }
    }
    // The smallest buffer accepted is the length field plus one character, 4 + 2 = 6 bytes, so 5
    // is refused outright.
    EXPECT_EQ(ask(controllers[0].symbolicLink, kern::kIoctlGetHcdDriverKeyName, {}, 5).status,
              st::kBufferTooSmall);
}

// Root hubs and external hubs go through the same request and must fill in the same record. The
// port counts repeat the `ports` values of `kMachine`, so a change there has to be made here too.
TEST_F(UsbBusTest, HubsAnswerTheirNodeInformation) {
    const struct {
        const char* chain;
        int ports;
    } hubs[] = {{"1", 4}, {"1-3", 4}, {"1-3-2", 3}, {"2", 2}};
    for (const auto& [chain, ports] : hubs) {
        SCOPED_TRACE(chain);
        const Answer answer = ask(hubLink(node(chain)), kern::kIoctlUsbGetNodeInformation, {},
                                  sizeof(kern::UsbNodeInformation));
        ASSERT_EQ(answer.status, st::kSuccess);
        ASSERT_EQ(answer.bytes.size(), sizeof(kern::UsbNodeInformation));
        const auto info = recordOf<kern::UsbNodeInformation>(answer);
        EXPECT_EQ(+info.nodeType, kern::kUsbNodeHub);
        const kern::UsbHubDescriptor& d = info.hubInformation.hubDescriptor;
        EXPECT_EQ(d.bNumberOfPorts, ports);
        EXPECT_EQ(d.bDescriptorType, 0x29);
        // Up to seven ports the removable and power-control bitmaps take a byte each.
        EXPECT_EQ(d.bDescriptorLength, 9);
        EXPECT_EQ(d.bRemoveAndPowerMask[0], 0x00);
        EXPECT_EQ(d.bRemoveAndPowerMask[1], 0xFF);
    }
    // A buffer one byte short of the record is refused. There is no partial answer here, unlike
    // the name requests, which accept a bare record and report the full length.
    EXPECT_EQ(ask(hubLink(node("1")), kern::kIoctlUsbGetNodeInformation, {},
                  sizeof(kern::UsbNodeInformation) - 1)
                  .status,
              st::kBufferTooSmall);
}

// The request goes to the hub and names a port, and the hub passes it to the device there. Port 3
// of the first root hub carries the top hub, so the vendor and product are those of `[hub top]`.
TEST_F(UsbBusTest, ADescriptorFromANodeConnectionIsReadFromTheDeviceOnThePort) {
    const std::string root = hubLink(node("1"));
    // Port 3, followed by the setup packet of a standard GET_DESCRIPTOR: the 1 in the high byte of
    // 0x0100 selects the device descriptor, and 18 is its full length.
    const kern::UsbDescriptorRequest getDevice{3, {0x80, 0x06, 0x0100, 0, 18}};
    const Answer answer = ask(root, kern::kIoctlUsbGetDescriptorFromNodeConnection,
                              request(getDevice), sizeof getDevice + 18);
    ASSERT_EQ(answer.status, st::kSuccess);
    ASSERT_EQ(answer.bytes.size(), sizeof getDevice + 18);
    kern::UsbDeviceDescriptor descriptor;
    // The descriptor lies behind a header as long as the request, so the copy starts at that
    // offset and the buffer has to hold both parts.
    std::memcpy(&descriptor, answer.bytes.data() + sizeof getDevice, sizeof descriptor);
    EXPECT_EQ(+descriptor.idVendor, 0x0424);
    EXPECT_EQ(+descriptor.idProduct, 0x2734);
    EXPECT_EQ(descriptor.bDeviceClass, kern::kUsbHubClass);
    // The newest entry of the transfer log shows that the request reached the device at 1-3
    // itself, with its setup value unchanged, and was not answered by the hub from stored data.
    const sim::TransferRecord& sent = usb().transferLog().back();
    EXPECT_EQ(sent.chain, "1-3");
    EXPECT_EQ(sent.setup.wValue, 0x0100);

    // The data stage is the smaller of wLength and the room behind the header.
    const kern::UsbDescriptorRequest getEight{3, {0x80, 0x06, 0x0100, 0, 8}};
    EXPECT_EQ(ask(root, kern::kIoctlUsbGetDescriptorFromNodeConnection, request(getEight), 64)
                  .bytes.size(),
              sizeof getEight + 8);
    // The setup packet asks for 18 bytes, but the buffer leaves 4 behind the header, so the data
    // stage shrinks to 4.
    EXPECT_EQ(ask(root, kern::kIoctlUsbGetDescriptorFromNodeConnection, request(getDevice),
                  sizeof getDevice + 4)
                  .bytes.size(),
              sizeof getDevice + 4);

    // Port 1 exists but is empty, while 0 and 5 lie outside the root hub's range of 1 to 4; the
    // two cases have different statuses. The last two rows reach the device on port 3 and fail in
    // the transfer, where a stall and a timeout are also told apart.
    const struct {
        std::uint32_t port;
        sim::TransferStatus device;
        kern::NtStatus status;
    } failures[] = {{1, sim::TransferStatus::Ok, st::kDeviceNotConnected},
                    {0, sim::TransferStatus::Ok, st::kInvalidParameter},
                    {5, sim::TransferStatus::Ok, st::kInvalidParameter},
                    {3, sim::TransferStatus::Stall, st::kUnsuccessful},
                    {3, sim::TransferStatus::Timeout, st::kIoTimeout}};
    for (const auto& [port, device, status] : failures) {
        SCOPED_TRACE(port);
        // The fault is planned right before the request it is meant for. The rows without a fault
        // come first, so they run while none is planned.
        if (device != sim::TransferStatus::Ok) usb().failTransfers(device);
        const kern::UsbDescriptorRequest r{port, {0x80, 0x06, 0x0100, 0, 18}};
        EXPECT_EQ(ask(root, kern::kIoctlUsbGetDescriptorFromNodeConnection, request(r), 64).status,
                  status);
    }
}

// The driver key can be asked for a hub or a plain function, but the connection name is for hubs:
// asked about the function on port 4 of the top hub, the request succeeds with an empty name.
TEST_F(UsbBusTest, ConnectionRequestsNameTheDeviceOnThePort) {
    const std::string root = hubLink(node("1"));
    const std::string top = hubLink(node("1-3"));
    const auto driverKey = kern::kIoctlUsbGetNodeConnectionDriverKeyName;
    const auto connectionName = kern::kIoctlUsbGetNodeConnectionName;
    const struct {
        std::string hub;
        std::uint32_t code;
        std::uint32_t port;
        std::string name;
    } cases[] = {{root, driverKey, 3, *node("1-3").driverKey()},
                 {top, driverKey, 4, *node("1-3-4").driverKey()},
                 {root, connectionName, 3, node("1-3").symbolicName()},
                 {top, connectionName, 2, node("1-3-2").symbolicName()},
                 {top, connectionName, 4, ""}};  // not a hub
    for (const auto& [hub, code, port, name] : cases) {
        SCOPED_TRACE(name);
        const Answer bare = ask(hub, code, portRequest(port), 10);
        ASSERT_EQ(bare.status, st::kSuccess);
        ASSERT_EQ(bare.bytes.size(), 10u);
        const auto record = recordOf<kern::UsbNodeConnectionName>(bare);
        EXPECT_EQ(+record.connectionIndex, port);
        // The port number and the length take 8 bytes, and the name follows with its terminator.
        // For the empty name that is 8 + 2 * 1 = 10, exactly the bare record asked for above.
        EXPECT_EQ(+record.actualLength, 8 + 2 * (name.size() + 1));

        const Answer whole = ask(hub, code, portRequest(port), record.actualLength);
        EXPECT_EQ(whole.bytes.size(), record.actualLength);
        EXPECT_EQ(nameAt(whole, 8), name);
    }
    // Port 1 of the root hub is within its four ports but empty, and port 9 does not exist, hence
    // two different errors.
    EXPECT_EQ(ask(root, driverKey, portRequest(1), 64).status, st::kDeviceNotConnected);
    EXPECT_EQ(ask(root, connectionName, portRequest(9), 64).status, st::kInvalidParameter);
}

// The composite function at 1-3-2-3 is present from the start but has `controller_driver_delay_ms
// = 1500`. At 1499 ms the request still fails, with a status other than the one for an empty port;
// the next millisecond brings the driver and its key.
TEST_F(UsbBusTest, ADriverKeyIsMissingUntilTheDriverIsInstalled) {
    const std::string hub = hubLink(node("1-3-2"));
    const auto driverKey = kern::kIoctlUsbGetNodeConnectionDriverKeyName;
    sim::clock().advance(1499 * sim::kMillisecond);
    EXPECT_EQ(ask(hub, driverKey, portRequest(3), 256).status, st::kInvalidDeviceState);
    sim::clock().advance(sim::kMillisecond);
    const Answer answer = ask(hub, driverKey, portRequest(3), 256);
    ASSERT_EQ(answer.status, st::kSuccess);
    EXPECT_EQ(nameAt(answer, 8), *node("1-3-2-3").driverKey());
}

// An empty port is a successful answer here, with the absence told in `connectionStatus`. The
// driver key and descriptor requests fail with `kDeviceNotConnected` for the same port.
TEST_F(UsbBusTest, ConnectionInformationDescribesThePort) {
    const struct {
        const char* hub;
        std::uint32_t port;
        const char* device;  // null: an empty port
    } ports[] = {{"1", 3, "1-3"}, {"1-3", 4, "1-3-4"}, {"1", 1, nullptr}};
    for (const auto& [hub, port, device] : ports) {
        SCOPED_TRACE(port);
        const Answer answer = ask(hubLink(node(hub)), kern::kIoctlUsbGetNodeConnectionInformationEx,
                                  portRequest(port), sizeof(kern::UsbNodeConnectionInformationEx));
        ASSERT_EQ(answer.status, st::kSuccess);
        ASSERT_EQ(answer.bytes.size(), sizeof(kern::UsbNodeConnectionInformationEx));
        const auto info = recordOf<kern::UsbNodeConnectionInformationEx>(answer);
        EXPECT_EQ(+info.connectionIndex, port);
        if (!device) {
            EXPECT_EQ(+info.connectionStatus, kern::kUsbNoDeviceConnected);
            // A length of 0 shows that the descriptor was left blank, so a reader must check the
            // connection status before using the device fields.
            EXPECT_EQ(info.deviceDescriptor.bLength, 0);
            continue;
        }
        const sim::UsbNode& attached = node(device);
        EXPECT_EQ(+info.connectionStatus, kern::kUsbDeviceConnected);
        EXPECT_EQ(info.deviceIsHub, attached.isHub());
        EXPECT_EQ(+info.deviceAddress, attached.address());
        EXPECT_EQ(info.speed, static_cast<std::uint8_t>(kern::UsbSpeed::High));
        EXPECT_EQ(info.currentConfigurationValue, 1);
        EXPECT_EQ(info.deviceDescriptor.bDeviceClass, attached.deviceDescriptor().deviceClass);
        EXPECT_EQ(+info.deviceDescriptor.idProduct, attached.deviceDescriptor().identity.product);
    }
}

// Follows one reset through its two stages, gone and back, and compares the interfaces, the device
// nodes, the port status and an old handle at both. The handle stays open throughout to show that
// it belongs to the device object and not to the link, which works again after the return.
TEST_F(UsbBusTest, AHubThatResetsLeavesWithEverythingBelowAndReturnsAtTheSamePortChain) {
    sim::UsbNode& lower = node("1-3-2");
    const std::string link = hubLink(lower);
    const kern::Handle before = open(link);
    // Copied before the reset, because the same node is expected to have another address once it
    // is back.
    const std::uint8_t address = lower.address();
    // Port 3 holds the root hub's one device, so its first child is the top hub. The node can be
    // kept for the whole test because the hub that resets is the one below it.
    const kern::DevInst topNode = kern::firstChild(kern::deviceNodeOf(*kern::lookupDevice(hubLink(node("1")))));
    const auto childrenOfTop = [&] {
        int count = 0;
        for (kern::DevInst c = kern::firstChild(topNode); c; c = kern::nextSibling(c)) ++count;
        return count;
    };
    ASSERT_EQ(childrenOfTop(), 2);  // the lower hub and the controller function
    // Opens the top hub afresh for each call, so the result is the state of the port at that
    // moment.
    const auto portTwoOfTop = [&] {
        return recordOf<kern::UsbNodeConnectionInformationEx>(
            ask(hubLink(node("1-3")), kern::kIoctlUsbGetNodeConnectionInformationEx, portRequest(2),
                sizeof(kern::UsbNodeConnectionInformationEx)));
    };

    // The lower hub's own controller function tells it to restart.
    ASSERT_EQ(node("1-3-2-3").controlTransfer({0x40, 0x29, 1, 0, 0}, {}).status, sim::TransferStatus::Ok);
    // The reset request is answered while the hub is still there. The hub leaves after the first
    // delay and is back after the second, so the clock is moved by exactly these two steps.
    sim::clock().advance(sim::kHubResetLeaveDelay);
    EXPECT_EQ(kern::lookupDevice(link), nullptr);
    // The two root hubs and the top hub remain.
    EXPECT_EQ(kern::presentDeviceInterfaces(kern::kGuidDeviceInterfaceUsbHub).size(), 3u);
    EXPECT_EQ(childrenOfTop(), 1);
    EXPECT_EQ(askOn(before, kern::kIoctlUsbGetNodeInformation, {}, 76).status, st::kDeletePending);
    EXPECT_EQ(+portTwoOfTop().connectionStatus, kern::kUsbNoDeviceConnected);

    sim::clock().advance(sim::kHubResetAbsence);
    EXPECT_EQ(childrenOfTop(), 2);
    const Answer information = ask(link, kern::kIoctlUsbGetNodeInformation, {}, 76);
    EXPECT_EQ(information.status, st::kSuccess);
    EXPECT_EQ(recordOf<kern::UsbNodeInformation>(information).hubInformation.hubDescriptor.bNumberOfPorts, 3);
    const auto port2 = portTwoOfTop();
    EXPECT_EQ(+port2.connectionStatus, kern::kUsbDeviceConnected);
    // The returning hub is enumerated anew; the same port chain and link do not mean the same
    // device address.
    EXPECT_NE(+port2.deviceAddress, address);
    // A handle from before the reset stays with the device that left.
    EXPECT_EQ(askOn(before, kern::kIoctlUsbGetNodeInformation, {}, 76).status, st::kDeletePending);

    // The handle still refers to the device that left, so it is closed before the pool is checked
    // for leftovers. `TearDown` stops the bus a second time, which `stopUsbBus` therefore has to
    // accept.
    kern::closeHandle(before);
    kern::stopUsbBus();
    EXPECT_TRUE(kern::outstandingPool().empty());
}

// An upper filter of the USB class, as the hub class filter driver is installed: it passes every
// request down and leaves the stack on removal.
struct FilterCounts {
    int added = 0;
    // Counts what passes through `filterPass`; plug and play requests go through `filterPnp` and
    // are not included.
    int requests = 0;
    int removed = 0;
};
// The driver callbacks are plain functions with no access to the test object, so the counts are
// global and the test clears them before it starts.
FilterCounts g_filter;

// The filter's device extension is a single pointer, the device below it. The reference lets
// `filterAdd` store it and the dispatch routines read it back.
kern::DeviceObject*& lowerOf(kern::DeviceObject& filter) {
    return *static_cast<kern::DeviceObject**>(filter.deviceExtension);
}

// The filter is given the physical device at the bottom of the stack but attaches on top of it.
// The device returned by the attach is the former top, and that is where requests must be
// forwarded.
kern::NtStatus filterAdd(kern::DriverObject& driver, kern::DeviceObject& physicalDevice) {
    kern::DeviceObject* filter = nullptr;
    const kern::NtStatus status =
        kern::createDevice(driver, sizeof(kern::DeviceObject*), "", kern::kFileDeviceUnknown, 0, filter);
    if (!kern::ntSuccess(status)) return status;
    lowerOf(*filter) = kern::attachDeviceToDeviceStack(*filter, physicalDevice);
    ++g_filter.added;
    return st::kSuccess;
}

// Skipping the stack location hands this driver's own parameters to the next one unchanged. It
// fits because the filter sets no completion routine and does not touch the request afterwards.
kern::NtStatus filterPass(kern::DeviceObject& filter, kern::Irp& irp) {
    ++g_filter.requests;
    irp.skipCurrentStackLocation();
    return kern::callDriver(*lowerOf(filter), irp);
}

kern::NtStatus filterPnp(kern::DeviceObject& filter, kern::Irp& irp) {
    // Read before the request is passed down, because it may be completed and gone by the time
    // `callDriver` returns.
    const bool remove = irp.currentStackLocation().minorFunction == kern::kIrpMnRemoveDevice;
    kern::DeviceObject& lower = *lowerOf(filter);
    irp.skipCurrentStackLocation();
    const kern::NtStatus status = kern::callDriver(lower, irp);
    if (remove) {
        // The lower drivers have handled the removal by now. The filter detaches from the device
        // below first and is deleted last, since its extension, which holds the lower pointer,
        // goes with it.
        kern::detachDevice(lower);
        kern::deleteDevice(filter);
        ++g_filter.removed;
    }
    return status;
}

kern::NtStatus filterEntry(kern::DriverObject& driver, std::string_view) {
    // The fill has to come before the plug and play entry is set, or it would overwrite
    // `filterPnp` and the filter would stay behind on removal.
    driver.majorFunction.fill(filterPass);
    driver.majorFunction[kern::kIrpMjPnp] = filterPnp;
    driver.addDevice = filterAdd;
    return st::kSuccess;
}

TEST_F(UsbBusTest, AnUpperFilterOfTheUsbClassJoinsEveryUsbClassStackAndLeavesWithIt) {
    g_filter = {};
    kern::registerDriverImage("TestHubFilter", filterEntry);
    ASSERT_TRUE(kern::createRegistryKey(kern::serviceKey("TestHubFilter")));
    ASSERT_TRUE(kern::setRegistryValue(kern::classKey(kern::kGuidDevClassUsb), "UpperFilters",
                                       std::vector<std::string>{"TestHubFilter"}));
    // `SetUp` has already built the stacks without the filter. The image, the service key and the
    // class value are in place now, so a restart builds them again with it.
    kern::stopUsbBus();
    ASSERT_EQ(kern::startUsbBus(usb()), st::kSuccess);
    // Two host controllers, two root hubs and two hubs; the plain function is of another class,
    // and the composite one has no driver yet.
    EXPECT_EQ(g_filter.added, 6);

    // Cleared so that requests from the start of the bus do not mix with those of the one `ask`
    // below.
    g_filter.requests = 0;
    const std::string link = hubLink(node("1-3-2"));
    EXPECT_EQ(ask(link, kern::kIoctlUsbGetNodeInformation, {}, 76).status, st::kSuccess);
    EXPECT_EQ(g_filter.requests, 4);  // create, the request, cleanup and close

    ASSERT_EQ(node("1-3-2-3").controlTransfer({0x40, 0x29, 1, 0, 0}, {}).status, sim::TransferStatus::Ok);
    sim::clock().advance(sim::kHubResetLeaveDelay);
    EXPECT_EQ(g_filter.removed, 1);
    sim::clock().advance(sim::kHubResetAbsence);
    // Both counts just grow: the six filters of the start plus a new one for the returning hub
    // make 7, although one of the first six has gone.
    EXPECT_EQ(g_filter.added, 7);
    EXPECT_EQ(ask(link, kern::kIoctlUsbGetNodeInformation, {}, 76).status, st::kSuccess);

    kern::stopUsbBus();
    EXPECT_EQ(g_filter.removed, g_filter.added);
    EXPECT_EQ(kern::findDriver("TestHubFilter"), nullptr);  // unloaded once idle
    EXPECT_TRUE(kern::outstandingPool().empty());
}

}  // namespace
}  // namespace usbtest
