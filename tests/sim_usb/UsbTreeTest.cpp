// The machine's USB tree: what the host side sees of it, and what every transfer costs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <regex>

#include "sim/DefaultMachine.h"
#include "sim/Machine.h"
#include "sim/State.h"
#include "sim/usb/UsbTree.h"

#include "SampleMachine.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

using test::kSampleMachine;

// The tests turn a textual machine description into a simulated USB tree, send control transfers
// to its nodes, and compare descriptors, names, events, the transfer log and stored memories with
// fixed expectations. Time is the simulated clock's: a test advances it by hand, and drivers
// appear and hubs leave or return during that advance, so the order of sends and advances is part
// of what is checked. UsbTreeTest works without a state folder, UsbStateTest rebuilds trees over
// one folder to stand for successive runs, and the MachineUsb tests go through the global
// machine() instead. Setup packets leave wLength to send(), which sets it from the buffer.
constexpr SetupPacket kGetDeviceDescriptor{0x80, 0x06, 0x0100, 0, 18};

// Runs the whole chain from text to tree: INI document, then spec, then nodes. The tree gets a raw
// pointer to the state folder and does not own it, so callers declare the folder before the tree
// and it is destroyed after it. Failures are EXPECTs carrying the parser's own message, because a
// fatal assertion cannot be used in a function that returns a value.
std::unique_ptr<UsbTree> build(std::string_view text, StateFolder* state = nullptr) {
    IniError iniError;
    auto doc = IniDocument::parse(text, iniError);
    EXPECT_TRUE(doc) << iniError.message;
    UsbSpec spec;
    EXPECT_TRUE(parseUsbSpec(*doc, spec, iniError)) << iniError.line << ": " << iniError.message;
    std::string error;
    auto tree = UsbTree::create(spec, state, error);
    EXPECT_TRUE(tree) << error;
    return tree;
}

// Overwrites wLength in its own copy of the packet, so the zeros callers write there have no
// effect: the buffer's size is the length asked for. The same buffer carries OUT data and receives
// IN data, and an empty one makes a transfer without a data stage.
TransferResult send(UsbDevice& device, SetupPacket setup, Bytes& data) {
    setup.wLength = static_cast<std::uint16_t>(data.size());
    return device.controlTransfer(setup, data);
}

// Replaces each backslash with '#', as a symbolic name needs: USB\VID_1234&PID_2517\... becomes
// USB#VID_1234&PID_2517#... The hub class GUID is appended by the caller.
std::string hashesToSlashes(std::string id) {
    std::ranges::replace(id, '\\', '#');
    return id;
}

// The instance ID of a device on `port` of a hub two hubs below a root hub (2-1-3): its identity, its
// depth, the hash of its hub's instance ID (FNV-1a, in upper-case hexadecimal) and its port.
std::string instanceIdBelow(const UsbNode& device, const std::string& hubInstanceId, int port) {
    // The hash relies on unsigned arithmetic wrapping at 32 bits. The cast to an unsigned byte
    // keeps a character above 0x7F from being sign-extended into the upper bits.
    std::uint32_t h = 2166136261u;
    for (char c : hubInstanceId) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    char text[64];
    // The depth digit 7 is fixed, so the helper fits just this level of the tree: root hubs carry
    // 4, and each hub below adds one. %X prints the hash without leading zeros. Product 0x494A on
    // port 5 gives USB\VID_0424&PID_494A\7&hash&0&5.
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X\\7&%X&0&%d", device.deviceDescriptor().identity.vendor,
                  device.deviceDescriptor().identity.product, h, port);
    return text;
}

// Gives each test a fresh sample tree on a clock restarted at its origin. The references at()
// returns stay usable across a hub reset: the node objects remain, and present() tells whether
// they are on the bus.
class UsbTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before the build because the tree puts its driver delay on this clock.
        // The 1500 ms that the tests measure start here.
        clock().reset();
        tree = build(kSampleMachine);
    }
    UsbNode& at(std::string_view chain) {
        UsbNode* n = tree->node(chain);
        EXPECT_NE(n, nullptr) << chain;
        return *n;
    }
    // Writes hub memory through the controller function, as a host does.
    TransferResult writeMemory(UsbNode& function, std::uint16_t address, Bytes bytes) {
        // Request type 0x41 is a vendor request to an interface, host to device, and the memory
        // address travels in wValue. Reads of the same memory use 0xC1 with request 0x04.
        return send(function, {0x41, 0x03, address, 0, 0}, bytes);
    }
    // Programs the hub's OTP through its controller function so that it presents idVendor 0x1234
    // from its next boot: a block writing it at the area's data start, then its index record.
    bool configureVendor1234(UsbNode& function) {
        const Bytes block = {0x80, 0xBF, 0x80, 0x30, 0x00, 0x02, 0x34, 0x12, 0xFF};
        // The index record carries the XOR of all block bytes. For this block it comes to 0x54, so
        // a changed byte in the block changes the record with it.
        std::uint8_t x = 0;
        for (auto b : block) x ^= b;
        Bytes data = block;
        Bytes record = {'I', 'D', 'X', x, 0x00, 0x02, 0x00, static_cast<std::uint8_t>(block.size())};
        // The block goes to offset 2 and the eight-byte record to 0x1FF8, which fills the last
        // bytes of the 8192-byte OTP (0x1FF8 + 8 = 0x2000). The block is sent first, and if it
        // fails the record is not sent. The hub's identity does not change until it boots again.
        return send(function, {0x41, 0x00, 2, 0, 0}, data).status == TransferStatus::Ok &&
               send(function, {0x41, 0x00, 0x1FF8, 0, 0}, record).status == TransferStatus::Ok;
    }

    std::unique_ptr<UsbTree> tree;
};

TEST_F(UsbTreeTest, PortsHoldTheDescribedDevices) {
    ASSERT_EQ(tree->controllers().size(), 2u);
    UsbNode& root = *tree->controllers()[0].rootHub;
    EXPECT_EQ(root.kind(), UsbNode::Kind::RootHub);
    EXPECT_EQ(root.portCount(), 4);
    // Ports count from 1. An empty port and a number beyond the last port both give null, so a
    // caller cannot tell them apart from this result.
    EXPECT_EQ(root.device(1), nullptr);
    EXPECT_EQ(root.device(5), nullptr);

    UsbNode* usb2 = root.device(2);
    ASSERT_NE(usb2, nullptr);
    EXPECT_EQ(usb2->chain(), "1-2");
    EXPECT_EQ(usb2->deviceDescriptor().bcdUsb, 0x0210);
    EXPECT_EQ(usb2->deviceDescriptor().deviceClass, 9);
    EXPECT_EQ(usb2->speed(), LinkSpeed::High);

    // One USB 3 hub is two nodes: its USB 2 half sits on port 2 as 1-2 and its SuperSpeed half on
    // port 4 as 1-4. The hub record named "top" ties them together.
    UsbNode* ss = root.device(4);
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->kind(), UsbNode::Kind::SuperSpeedHub);
    EXPECT_EQ(ss->deviceDescriptor().bcdUsb, 0x0300);
    EXPECT_EQ(ss->deviceDescriptor().identity, (UsbIdentity{0x0424, 0x5734, 0x0100}));
    EXPECT_EQ(ss->speed(), LinkSpeed::Super);
    EXPECT_EQ(tree->hub("top")->superSpeed, ss);

    // The controller function takes the hub's last port and is included in the hub descriptor's
    // count of 4.
    UsbNode* function = usb2->device(4);
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function->kind(), UsbNode::Kind::ControllerFunction);
    EXPECT_EQ(function->deviceDescriptor().deviceClass, 0);  // composite
    EXPECT_EQ(function->deviceDescriptor().identity, (UsbIdentity{0x0424, 0x2740, 0x0100}));
    EXPECT_EQ(function->interfaces().size(), 3u);
    EXPECT_EQ(usb2->device(1)->chain(), "1-2-1");

    UsbNode* excluded = tree->controllers()[1].rootHub->device(1);
    ASSERT_NE(excluded, nullptr);
    EXPECT_EQ(excluded->deviceDescriptor().identity, (UsbIdentity{0x0424, 0x9240, 0x0321}));
    EXPECT_EQ(excluded->deviceDescriptor().bcdUsb, 0x0200);
    UsbNode* below = excluded->device(3);
    ASSERT_NE(below, nullptr);
    EXPECT_EQ(below->device(5)->deviceDescriptor().deviceClass, 0xFF);  // plain controller function
    EXPECT_EQ(below->device(5)->deviceDescriptor().identity.product, 0x494A);

    EXPECT_EQ(usb2->hubDescriptor().ports, 4);
    EXPECT_EQ(root.hubDescriptor().ports, 4);
}

TEST_F(UsbTreeTest, DeviceNodesCarryInstanceIdsDescriptionsAndNames) {
    // The digit after the identity is the depth, from 4 at a root hub to 7 two hubs further down,
    // and the last field is the port. The hash is matched as any hexadecimal number, because its
    // value depends on the parent's ID.
    const std::regex device(R"(USB\\VID_0424&PID_2734\\5&[0-9A-F]+&0&2)");
    EXPECT_TRUE(std::regex_match(at("1-2").instanceId(), device)) << at("1-2").instanceId();
    EXPECT_TRUE(std::regex_match(at("1").instanceId(), std::regex(R"(USB\\ROOT_HUB30\\4&[0-9A-F]+&0&0)")));
    EXPECT_TRUE(std::regex_match(at("2-1-3").instanceId(), std::regex(R"(USB\\VID_0424&PID_2517\\6&[0-9A-F]+&0&3)")));
    // An interface adds MI_ with its number to the identity and ends in that number as four digits
    // (0002) where a device has its port.
    EXPECT_TRUE(std::regex_match(at("1-2-4").interfaces()[2].instanceId(),
                                 std::regex(R"(USB\\VID_0424&PID_2740&MI_02\\7&[0-9A-F]+&0&0002)")));
    EXPECT_NE(at("1-2").instanceId(), at("1-4").instanceId());
    EXPECT_NE(tree->controllers()[0].instanceId, tree->controllers()[1].instanceId);

    EXPECT_EQ(at("1").description(), "USB Root Hub (USB 3.0)");
    EXPECT_EQ(at("1-2").description(), "USB Hub");
    EXPECT_EQ(at("1-4").description(), "USB 3 Hub");
    EXPECT_EQ(at("1-2-4").description(), "USB Composite Device");
    EXPECT_EQ(at("2-1-3-5").description(), "Hub Controller");
    EXPECT_EQ(at("1-2-4").interfaces()[0].description(), "USB Serial Device");
    EXPECT_EQ(at("2-1").description(), "Dock Hub");

    // Name and lookup must be inverses: the name a hub reports has to lead back to the same node
    // object, for root hubs and both halves of a USB 3 hub alike.
    for (const char* hub : {"1", "2", "1-2", "1-4", "2-1-3"}) {
        const std::string name = at(hub).symbolicName();
        EXPECT_TRUE(name.ends_with("#{f18a0e88-c30c-11d0-8815-00a0c906bed8}")) << name;
        EXPECT_EQ(name.find('\\'), std::string::npos) << name;
        EXPECT_EQ(tree->hubBySymbolicName(name), &at(hub));
    }
    EXPECT_EQ(tree->hubBySymbolicName("USB#nothing"), nullptr);
}

TEST_F(UsbTreeTest, DriverKeysAndTheControllerInterfaceAppearAfterTheDriverDelay) {
    EXPECT_EQ(tree->controllers()[0].driverKey, "{36fc9e60-c465-11cf-8056-444553540000}\\0000");
    // This query has a side effect the end of the test depends on: it makes the hub take number
    // 0002 of its class before the composite device asks. The comparison stops after 39
    // characters, the 38 of the GUID in braces and the backslash, so the number is left for later.
    EXPECT_EQ(at("1-2").driverKey()->substr(0, 39), "{36fc9e60-c465-11cf-8056-444553540000}\\");
    // A plain controller function has its driver at once. Asking now uses up 0000 of this class,
    // which is why the composite device's interface gets 0001 below.
    EXPECT_EQ(at("2-1-3-5").driverKey(), "{88bae032-5a81-49f0-bc3d-a4ff138216d6}\\0000");
    EXPECT_EQ(at("2-1-3-5").deviceInterfaceClass(), "{b35924d6-3e16-4a9e-9782-5524a4b79bac}");

    std::vector<std::pair<std::string, UsbTreeEvent>> events;
    // The chain is copied into the list when the event happens, so later changes to the node do
    // not alter what was recorded.
    tree->setWatcher([&](UsbNode& n, UsbTreeEvent e) { events.emplace_back(n.chain(), e); });
    UsbNode& composite = at("1-2-4");
    const auto& winusb = composite.interfaces()[2];
    // The delay is 1500 ms: 1499 ms leave the keys empty and no event sent, and one more
    // millisecond brings them. The single DriverInstalled event names the composite device, and
    // its interfaces raise none of their own.
    clock().advance(1499 * kMillisecond);
    EXPECT_EQ(composite.driverKey(), std::nullopt);
    EXPECT_EQ(winusb.driverKey(), std::nullopt);
    EXPECT_EQ(winusb.deviceInterfaceClass(), std::nullopt);
    EXPECT_TRUE(events.empty());

    clock().advance(1 * kMillisecond);
    EXPECT_EQ(events, (std::vector<std::pair<std::string, UsbTreeEvent>>{{"1-2-4", UsbTreeEvent::DriverInstalled}}));
    EXPECT_TRUE(composite.driverKey().has_value());
    EXPECT_EQ(winusb.driverKey(), "{88bae032-5a81-49f0-bc3d-a4ff138216d6}\\0001");
    EXPECT_EQ(composite.interfaces()[0].driverKey(), "{4d36e978-e325-11ce-bfc1-08002be10318}\\0000");
    EXPECT_EQ(winusb.deviceInterfaceClass(), "{b35924d6-3e16-4a9e-9782-5524a4b79bac}");
    EXPECT_EQ(composite.interfaces()[0].deviceInterfaceClass(), std::nullopt);
    EXPECT_EQ(composite.deviceInterfaceClass(), std::nullopt);  // the interface has it, not the parent
    // The controllers took 0000 and 0001 of the USB class and the hub the next number when it
    // was first asked; the composite function has taken 0003 since, and the hub keeps its key.
    EXPECT_EQ(composite.driverKey(), "{36fc9e60-c465-11cf-8056-444553540000}\\0003");
    EXPECT_EQ(at("1-2").driverKey(), "{36fc9e60-c465-11cf-8056-444553540000}\\0002");
}

TEST_F(UsbTreeTest, DevicesAnswerTheirDescriptorsAndChargeTheBusTime) {
    UsbNode& hub = at("1-2");
    Bytes d(18);
    // Reading the clock around the transfer shows that the bus time is charged to simulated time,
    // depending on link speed and data length.
    const Nanos before = clock().now();
    ASSERT_EQ(send(hub, kGetDeviceDescriptor, d).length, 18u);
    EXPECT_EQ(clock().now() - before, controlTransferTime(LinkSpeed::High, 18));
    // Multi-byte fields are little-endian: 0x10, 0x02 is USB version 2.10, and 0x24, 0x04, 0x34,
    // 0x27 is vendor 0x0424, product 0x2734. The three string indexes near the end are 0, which
    // fits the stall on the string request below.
    EXPECT_EQ(d, (Bytes{18, 1, 0x10, 0x02, 9, 0, 1, 64, 0x24, 0x04, 0x34, 0x27, 0x00, 0x01, 0, 0, 0, 1}));

    // A buffer shorter than the descriptor gets its first bytes and still succeeds.
    Bytes first8(8);
    EXPECT_EQ(send(hub, kGetDeviceDescriptor, first8).length, 8u);
    Bytes config(64);
    const TransferResult r = send(at("1-4"), {0x80, 0x06, 0x0200, 0, 0}, config);
    ASSERT_EQ(r.status, TransferStatus::Ok);
    // Asking for 64 bytes returns what exists: 9 for the configuration, 9 for the interface, 7 for
    // the endpoint and 6 for its SuperSpeed companion, 31 in all. Bytes 2 and 3 of the descriptor
    // must state the same total.
    EXPECT_EQ(r.length, 31u);
    EXPECT_EQ(config[2] | config[3] << 8, 31);
    Bytes strings(4);
    EXPECT_EQ(send(hub, {0x80, 0x06, 0x0300, 0, 0}, strings).status, TransferStatus::Stall);
    EXPECT_EQ(send(hub, {0xC1, 0x09, 0, 0, 0}, first8).status, TransferStatus::Stall);  // hubs take no vendor requests

    Bytes info(6);
    ASSERT_EQ(send(at("1-2-4"), {0xC1, 0x09, 0, 0, 0}, info).status, TransferStatus::Ok);
    EXPECT_EQ(info[3], 4);
}

TEST_F(UsbTreeTest, TransfersAreLoggedAndCanBeFaulted) {
    UsbNode& function = at("1-2-4");
    const auto memoryReads = [](const UsbNode&, const SetupPacket& s) { return s.bRequest == 0x04; };
    // A fault's count falls only when its predicate matches. The write between the reads therefore
    // goes through and uses up nothing, the second read still stalls and the third succeeds. The
    // timeout rule for 1-4 waits beside it with its own count.
    tree->failTransfers(TransferStatus::Stall, 2, memoryReads);
    tree->failTransfers(TransferStatus::Timeout, 1, [](const UsbNode& n, const SetupPacket&) { return n.chain() == "1-4"; });
    Bytes b(1);
    EXPECT_EQ(send(function, {0xC1, 0x04, 0x3000, 0, 0}, b).status, TransferStatus::Stall);
    EXPECT_EQ(writeMemory(function, 0x3006, {0x80}).status, TransferStatus::Ok);
    EXPECT_EQ(send(function, {0xC1, 0x04, 0x3000, 0, 0}, b).status, TransferStatus::Stall);
    EXPECT_EQ(send(function, {0xC1, 0x04, 0x3000, 0, 0}, b).status, TransferStatus::Ok);
    EXPECT_EQ(b[0], 0x24);

    const Nanos before = clock().now();
    Bytes d(18);
    EXPECT_EQ(send(at("1-4"), kGetDeviceDescriptor, d).status, TransferStatus::Timeout);
    EXPECT_EQ(clock().now(), before);  // the waiting is the caller's
    EXPECT_EQ(send(at("1-4"), kGetDeviceDescriptor, d).status, TransferStatus::Ok);

    // Without a predicate the rule hits every transfer, and a count of -1 keeps it in force until
    // clearFaults().
    tree->failTransfers(TransferStatus::NoDevice, -1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(function, {0xC1, 0x04, 0x3000, 0, 0}, b).status, TransferStatus::NoDevice);
    tree->clearFaults();
    EXPECT_EQ(send(function, {0xC1, 0x04, 0x3000, 0, 0}, b).status, TransferStatus::Ok);

    const auto& log = tree->transferLog();
    // Faulted transfers are logged too: four to the function, two to 1-4, three answered NoDevice
    // and the last good read make ten. The indexes below follow that order.
    ASSERT_EQ(log.size(), 10u);
    EXPECT_EQ(log[1].chain, "1-2-4");
    EXPECT_EQ(log[1].setup.bRequest, 0x03);
    EXPECT_EQ(log[1].setup.wValue, 0x3006);
    EXPECT_EQ(log[1].data, Bytes{0x80});
    EXPECT_EQ(log[3].status, TransferStatus::Ok);
    EXPECT_EQ(log[3].data, Bytes{0x24});
    EXPECT_EQ(log[0].data, Bytes{});  // a stalled read returns nothing
    EXPECT_EQ(log[4].status, TransferStatus::Timeout);
    EXPECT_LT(log[0].time, log[1].time);
    tree->clearTransferLog();
    EXPECT_TRUE(tree->transferLog().empty());
}

TEST_F(UsbTreeTest, AResetHubLeavesWithEverythingBelowItAndReturnsAtTheSamePortChain) {
    std::vector<std::pair<std::string, UsbTreeEvent>> events;
    tree->setWatcher([&](UsbNode& n, UsbTreeEvent e) { events.emplace_back(n.chain(), e); });
    // Two seconds take the tree past the 1500 ms driver delay, so the DriverInstalled event comes
    // now and is cleared. Otherwise it would mix with the events of the reset.
    clock().advance(2 * kSecond);
    events.clear();
    UsbNode& usb2 = at("1-2");
    UsbNode& function = at("1-2-4");
    // Addresses and the instance ID are saved as values because the same node object returns after
    // the reset, with a new address but the old ID.
    const std::uint8_t oldAddress = usb2.address();
    const std::uint8_t oldLeaf = at("1-2-1").address();
    const std::string oldId = usb2.instanceId();

    ASSERT_EQ(writeMemory(function, 0x080A, {0x40}).status, TransferStatus::Ok);
    // The leave delay counts from the start of the write, and sending it has already moved the
    // clock by the transfer time of one byte. Subtracting that and one more unit stops just before
    // the hub leaves, and the next advance of 1 reaches the moment.
    clock().advance(kHubResetLeaveDelay - controlTransferTime(LinkSpeed::High, 1) - 1);
    EXPECT_TRUE(usb2.present());

    clock().advance(1);
    EXPECT_FALSE(usb2.present());
    EXPECT_FALSE(at("1-4").present());
    EXPECT_FALSE(at("1-2-1").present());
    EXPECT_EQ(tree->controllers()[0].rootHub->device(2), nullptr);
    EXPECT_EQ(tree->hubBySymbolicName(usb2.symbolicName()), nullptr);
    EXPECT_EQ(function.driverKey(), std::nullopt);
    Bytes d(18);
    EXPECT_EQ(send(function, kGetDeviceDescriptor, d).status, TransferStatus::NoDevice);
    // Leaving is announced for the two halves of the hub and not for what hangs below them,
    // although those devices are gone as well. A watcher has to infer the loss of the children
    // from the hub.
    EXPECT_EQ(events, (std::vector<std::pair<std::string, UsbTreeEvent>>{{"1-2", UsbTreeEvent::Left}, {"1-4", UsbTreeEvent::Left}}));

    events.clear();
    clock().advance(kHubResetAbsence);
    EXPECT_EQ(tree->controllers()[0].rootHub->device(2), &usb2);
    EXPECT_EQ(usb2.instanceId(), oldId);
    EXPECT_NE(usb2.address(), oldAddress);
    EXPECT_NE(at("1-2-1").address(), oldLeaf);
    // The return is announced for each device, a hub before its children and the USB 2 half with
    // all below it before the SuperSpeed half.
    EXPECT_EQ(events, (std::vector<std::pair<std::string, UsbTreeEvent>>{{"1-2", UsbTreeEvent::Arrived},
                                                                         {"1-2-1", UsbTreeEvent::Arrived},
                                                                         {"1-2-4", UsbTreeEvent::Arrived},
                                                                         {"1-4", UsbTreeEvent::Arrived}}));
    EXPECT_EQ(function.driverKey(), std::nullopt);  // its driver is loaded again
    clock().advance(1500 * kMillisecond);
    EXPECT_TRUE(function.driverKey().has_value());
    EXPECT_EQ(send(function, kGetDeviceDescriptor, d).status, TransferStatus::Ok);
}

TEST_F(UsbTreeTest, AfterAResetTheHubPresentsTheIdentityItsOtpConfigures) {
    UsbNode& function = at("2-1-3-5");
    ASSERT_TRUE(configureVendor1234(function));
    const std::string before = at("2-1-3").instanceId();
    // Programming the OTP alone changes nothing visible: the hub keeps its old vendor until the
    // reset makes it boot again.
    EXPECT_EQ(at("2-1-3").deviceDescriptor().identity.vendor, 0x0424);
    EXPECT_EQ(function.instanceId(), instanceIdBelow(function, before, 5));

    Bytes none;
    ASSERT_EQ(send(function, {0x41, 0x29, 1, 0, 0}, none).status, TransferStatus::Ok);
    clock().advance(kHubResetLeaveDelay + kHubResetAbsence);
    UsbNode* back = at("2-1").device(3);
    ASSERT_NE(back, nullptr);
    // The block sets the vendor alone, so product and release keep their earlier values.
    EXPECT_EQ(back->deviceDescriptor().identity, (UsbIdentity{0x1234, 0x2517, 0x0100}));
    EXPECT_NE(back->instanceId(), before);
    EXPECT_TRUE(back->instanceId().starts_with("USB\\VID_1234&PID_2517\\"));
    EXPECT_NE(back->driverKey(), std::nullopt);
    EXPECT_EQ(back->symbolicName(), hashesToSlashes(back->instanceId()) + "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}");
    EXPECT_EQ(tree->hubBySymbolicName(back->symbolicName()), back);
    // Its controller function is named after the hub as it is now.
    EXPECT_EQ(function.instanceId(), instanceIdBelow(function, back->instanceId(), 5));
}

TEST_F(UsbTreeTest, ADeviceAwayWhileItsHubCameBackAsAnotherIsNamedAfterTheHubAsItIsNow) {
    // The replacement tree is the sample machine plus a network adapter on the hub that will
    // change its identity.
    tree = build(std::string(kSampleMachine) + "[usb ethernet nic]\nat = 2-1-3-1\n");
    UsbNode& function = at("2-1-3-5");
    UsbNode& nic = at("2-1-3-1");
    EXPECT_EQ(nic.instanceId(), instanceIdBelow(nic, at("2-1-3").instanceId(), 1));
    ASSERT_TRUE(configureVendor1234(function));

    // The adapter is unplugged before the reset, so it is not among the devices that return with
    // the hub. Its instance ID contains a hash of the hub's ID and must still follow the new
    // identity.
    tree->unplug(*nic.ethernet());
    Bytes none;
    ASSERT_EQ(send(function, {0x41, 0x29, 1, 0, 0}, none).status, TransferStatus::Ok);
    clock().advance(kHubResetLeaveDelay + kHubResetAbsence);
    const UsbNode& hub = at("2-1-3");
    // These assertions establish the case itself: the hub is back under its new vendor while the
    // adapter is still away. If one failed, the name checks after them would prove nothing.
    ASSERT_TRUE(hub.present());
    ASSERT_TRUE(hub.instanceId().starts_with("USB\\VID_1234&PID_2517\\"));
    ASSERT_FALSE(nic.present());
    EXPECT_EQ(nic.instanceId(), instanceIdBelow(nic, hub.instanceId(), 1));
    tree->replug(*nic.ethernet());
    ASSERT_TRUE(nic.present());
    EXPECT_EQ(nic.instanceId(), instanceIdBelow(nic, hub.instanceId(), 1));
}

TEST_F(UsbTreeTest, ATreeGoingAwayDropsItsPendingEvents) {
    Bytes none;
    ASSERT_EQ(send(at("2-1-3-5"), {0x41, 0x29, 1, 0, 0}, none).status, TransferStatus::Ok);
    // The hub's departure is still scheduled when the tree is destroyed, and the clock outlives
    // the tree. A callback left on it would reach freed nodes during the advance, so destruction
    // has to cancel them.
    tree.reset();
    clock().advance(kSecond);  // nothing of the old tree runs
}

// Each test gets its own temporary folder, removed afterwards. Destroying tree and state folder
// and opening the same path again stands for the program's next run.
class UsbStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock().reset();
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable
        // string, and the folder's path is taken from it after the call.
        std::string pattern = (fs::temp_directory_path() / "keltra-usb-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }
    std::unique_ptr<StateFolder> openState() {
        std::string error;
        auto state = StateFolder::open(folder / "state", error);
        EXPECT_TRUE(state) << error;
        return state;
    }
    fs::path folder;
};

TEST_F(UsbStateTest, ProgrammedOtpIsThereForTheNextRunAndConfiguresTheHubAtPowerOn) {
    const Bytes block = {0x80, 0x30, 0x02, 0x02, 0x78, 0x56, 0xFF};
    std::uint8_t x = 0;
    for (auto b : block) x ^= b;
    {
        auto state = openState();
        auto tree = build(kSampleMachine, state.get());
        UsbNode& function = *tree->node("1-2-4");
        Bytes data = block;
        ASSERT_EQ(send(function, {0x41, 0x00, 2, 0, 0}, data).status, TransferStatus::Ok);
        Bytes record = {'I', 'D', 'X', x, 0x00, 0x02, 0x00, static_cast<std::uint8_t>(block.size())};
        ASSERT_EQ(send(function, {0x41, 0x00, 0x1FF8, 0, 0}, record).status, TransferStatus::Ok);
    }
    clock().reset();
    auto state = openState();
    auto tree = build(kSampleMachine, state.get());
    Bytes otp(block.size());
    ASSERT_EQ(send(*tree->node("1-2-4"), {0xC1, 0x01, 2, 0, 0}, otp).status, TransferStatus::Ok);
    EXPECT_EQ(otp, block);
    // No reset is sent in this run. The product 0x5678, stored as 78 56 in the block, is already
    // there when the tree is built.
    EXPECT_EQ(tree->node("1-2")->deviceDescriptor().identity.product, 0x5678);
}

TEST_F(UsbStateTest, TheFlashKeepsWhatWasProgrammedAcrossRunsInAFileOfThePartsSize) {
    constexpr std::string_view kMachine = R"(
[host controller 1]
ports = 2
[hub h]
at = 1-1
ports = 4
vid = 0x0424
pid = 0x9207
family = QH9207
sku = QH9207
spi_flash = EF 30 11
spi.0x100 = 5A
)";
    // Sends one SPI command, with its total byte count in wValue. A failed assertion leaves just
    // this lambda, not the test around it.
    const auto cycle = [](UsbNode& function, Bytes bytes, std::uint16_t total) {
        ASSERT_EQ(send(function, {0x41, 0x61, total, 0, 0}, bytes).status, TransferStatus::Ok);
    };
    {
        auto state = openState();
        auto tree = build(kMachine, state.get());
        UsbNode& function = *tree->node("1-1-4");
        Bytes none;
        ASSERT_EQ(send(function, {0x41, 0x60, 0, 0, 0}, none).status, TransferStatus::Ok);
        // These are the usual serial flash commands: 06 enables writing, 01 00 clears the status
        // register and 02 programs a page. Write enable lapses after each completed write, so it
        // is sent again before the 02, and the 20 ms give the status write time to finish.
        cycle(function, {0x06}, 1);
        cycle(function, {0x01, 0x00}, 2);
        clock().advance(20 * kMillisecond);
        cycle(function, {0x06}, 1);
        // The three bytes after 02 are the address, highest first: 01 23 45 is 0x12345. A5 lands
        // there and 0F at 0x12346.
        cycle(function, {0x02, 0x01, 0x23, 0x45, 0xA5, 0x0F}, 6);
        // Written in place, the part's size: what the delivered contents held is there too.
        const BlobRead saved = state->load("usb-hub-h-spi");
        // The size follows from the last ID byte of the part: 0x11 is 17, and 2 to the 17th is
        // 0x20000 bytes. The file is read while the tree still exists, so the saving does not wait
        // for its destruction.
        ASSERT_EQ(saved.bytes.size(), 0x20000u);
        EXPECT_EQ(saved.bytes[0x100], 0x5A);
        EXPECT_EQ(saved.bytes[0x12345], 0xA5);
    }
    clock().reset();
    auto state = openState();
    auto tree = build(kMachine, state.get());
    const auto flash = tree->hub("h")->firmware->flash().bytes();
    EXPECT_EQ(flash[0x12345], 0xA5);
    EXPECT_EQ(flash[0x12346], 0x0F);
    EXPECT_EQ(flash[0x100], 0x5A);
}

TEST_F(UsbStateTest, ASavedMemoryOfTheWrongSizeIsRefused) {
    auto state = openState();
    std::string error;
    // 0x800 is 2048 bytes where this hub family has 8192. The key is built from the hub's name in
    // the description, here "below".
    ASSERT_TRUE(state->store("usb-hub-below-otp", Bytes(0x800), error)) << error;
    IniError iniError;
    UsbSpec spec;
    ASSERT_TRUE(parseUsbSpec(*IniDocument::parse(kSampleMachine, iniError), spec, iniError));
    EXPECT_EQ(UsbTree::create(spec, state.get(), error), nullptr);
    EXPECT_EQ(error, "the saved OTP of hub below holds 2048 bytes, a QH65XX hub has 8192");

    // The bad OTP is removed first so that the flash is the one memory of the wrong size left, and
    // the second error can name it: 0x42000 is 270336 bytes.
    ASSERT_TRUE(state->remove("usb-hub-below-otp", error)) << error;
    ASSERT_TRUE(state->store("usb-hub-below-spi", Bytes(0x42000), error)) << error;
    EXPECT_EQ(UsbTree::create(spec, state.get(), error), nullptr);
    EXPECT_EQ(error, "the saved SPI flash of hub below holds 270336 bytes, a QH65XX hub has 1048576");
}

TEST(MachineUsb, TheMachineBuildsItsTreeFromItsDescription) {
    TestMachine m(kSampleMachine);
    ASSERT_TRUE(m.ok()) << m.error();
    UsbTree& usb = machine().usb();
    EXPECT_EQ(&usb, &machine().usb());
    ASSERT_NE(usb.node("2-1-3"), nullptr);
    EXPECT_TRUE(usb.node("2-1-3")->present());
}

TEST(MachineUsb, AMalformedHubSectionStopsTheMachineWithItsLine) {
    TestMachine m("[machine]\nadministrator = yes\n[host controller 1]\nports = 2\n[hub a]\nat = 1-3\nports = 2\nvid = 1\npid = 2\n");
    EXPECT_EQ(m.error(), "test machine:5: 1-3: the root hub has no such port");
}

TEST(MachineUsb, TheDefaultMachineHasEveryFamilyAUsb3HubAndAnExcludedHubWithAHubBehindIt) {
    TestMachine m(kDefaultMachine);
    ASSERT_TRUE(m.ok()) << m.error();
    UsbTree& usb = machine().usb();
    std::set<std::string_view> families;
    bool usb3 = false, behindExcluded = false;
    for (const auto& hub : usb.hubs()) {
        EXPECT_TRUE(hub->usb2->present()) << hub->spec.name;
        // A hub may come without firmware. One that has it must also have a controller function,
        // through which its memory is reached.
        if (hub->firmware) {
            families.insert(hub->firmware->generation().family);
            ASSERT_NE(hub->controllerFunction, nullptr) << hub->spec.name;
        }
        usb3 |= hub->superSpeed != nullptr;
        const UsbIdentity& parent = hub->usb2->parent()->deviceDescriptor().identity;
        behindExcluded |= parent.vendor == 0x0424 && parent.product == 0x9240;
    }
    // Families are gathered in a set, so neither the order of hubs nor two hubs of one family
    // matters, but a missing or additional family fails the test.
    EXPECT_EQ(families, (std::set<std::string_view>{"QH9207", "QH21XX", "QH23XX", "QH65XX", "QH17XX"}));
    EXPECT_TRUE(usb3);
    EXPECT_TRUE(behindExcluded);
    // The QH9207 has an EEPROM on its I2C bus and its UART looped back.
    const HubFirmwareSettings& qh9207 = usb.hub("qh9207")->firmware->settings();
    EXPECT_EQ(qh9207.i2cEeproms, std::vector<std::uint8_t>{0x50});
    EXPECT_TRUE(qh9207.uartLoopback);
}

TEST_F(UsbTreeTest, FaultsCanMatchTheDataAnOutTransferCarries) {
    UsbNode& function = at("1-2-4");
    // Only a memory write whose first byte is 0x9F fails, once.
    tree->failTransfersCarrying(TransferStatus::Stall, 1, [](const UsbNode&, const SetupPacket& s, std::span<const std::uint8_t> out) {
        return s.bRequest == 0x03 && !out.empty() && out[0] == 0x9F;
    });
    Bytes b(1);
    EXPECT_EQ(send(function, {0xC1, 0x04, 0x3000, 0, 0}, b).status, TransferStatus::Ok) << "reads carry no data";
    // A write starting with 0x06 does not match and leaves the count at 1. The 0x9F write then
    // stalls and uses it up, so the identical write after it succeeds.
    EXPECT_EQ(writeMemory(function, 0x4A00, {0x06}).status, TransferStatus::Ok);
    EXPECT_EQ(writeMemory(function, 0x4A00, {0x9F, 0x00}).status, TransferStatus::Stall);
    EXPECT_EQ(writeMemory(function, 0x4A00, {0x9F, 0x00}).status, TransferStatus::Ok);
}

TEST(MachineUsb, TheDefaultMachinesHubsCarryTheirPartsAndBootFromRom) {
    TestMachine m(kDefaultMachine);
    ASSERT_TRUE(m.ok()) << m.error();
    // The value is the three-byte ID of the SPI flash in the hub's settings, or nullopt for a hub
    // without one. Having a flash does not mean booting from it, hence the separate check in the
    // loop.
    const std::map<std::string_view, std::optional<std::array<std::uint8_t, 3>>> parts = {
        {"qh9207", std::array<std::uint8_t, 3>{0xEF, 0x30, 0x14}}, {"qh21xx", std::array<std::uint8_t, 3>{0xBF, 0x25, 0x8C}},
        {"qh23xx", std::nullopt},  // QH2371: no SPI port
        {"qh17xx", std::array<std::uint8_t, 3>{0xBF, 0x26, 0x42}}, {"qh65xx", std::array<std::uint8_t, 3>{0xEF, 0x30, 0x14}},
    };
    for (const auto& [name, part] : parts) {
        const auto* hub = machine().usb().hub(name);
        ASSERT_NE(hub, nullptr) << name;
        EXPECT_EQ(hub->firmware->settings().spiFlash, part) << name;
        EXPECT_FALSE(hub->firmware->bootedFromSpi()) << name;
    }
}

TEST(MachineUsb, KeltraSimMachineNamesTheDescriptionTheTreeIsBuiltFrom) {
    std::string pattern = (fs::temp_directory_path() / "keltra-usb-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    const fs::path folder = pattern;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the machine reads it.
    std::ofstream(folder / "machine.ini") << "[host controller 1]\nports = 1\n[hub only]\nat = 1-1\nports = 2\nvid = 1\npid = 2\n";
    ::setenv("KELTRA_SIM_MACHINE", (folder / "machine.ini").c_str(), 1);
    ::setenv("KELTRA_SIM_STATE", (folder / "state").c_str(), 1);
    // The environment is set before the reset, so that the next call to machine() builds from this
    // description and not from one already in memory.
    resetMachine();
    UsbTree& usb = machine().usb();
    EXPECT_EQ(usb.controllers().size(), 1u);
    ASSERT_EQ(usb.hubs().size(), 1u);
    EXPECT_EQ(usb.hubs()[0]->spec.name, "only");
    // The machine is dropped before the variables are cleared and the folder is deleted, so later
    // tests do not inherit it. The reference usb must not be used from here on.
    resetMachine();
    ::unsetenv("KELTRA_SIM_MACHINE");
    ::unsetenv("KELTRA_SIM_STATE");
    fs::remove_all(folder);
}

}  // namespace
}  // namespace sim
