// What the hubs of the machine answer to the vendor-specific messages that the real hub class
// filter carries to them: the maker's hubs on their own device, whether or not their controller
// function is on, and the devices reached only this way.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/filter/PellamHubFilter.h"
#include "tests/drivers/filter/HubFilterBinding.h"
#include "kernel/Pnp.h"
#include "kernel/Registry.h"
#include "kernel/usb/DeviceTree.h"
#include "platform/DeviceIo.h"
#include "platform/LastError.h"
#include "tests/kernel_usb/UsbBusFixture.h"

namespace usbtest {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kHubs = R"(
[host controller 1]
ports = 4
[hub on]
at = 1-1
ports = 4
vid = 0x0424
pid = 0x2734
family = QH21XX
sku = QH2166
otp.0x100 = F0
[hub off]
at = 1-2
ports = 4
vid = 0x0424
pid = 0x2517
family = QH65XX
sku = QH6512
controller_enabled = no
power_state = D2
[hub q]
at = 1-3
ports = 2
vid = 0x0424
pid = 0x2201
family = QH2201
)";

class HubThroughFilter : public UsbBusTest {
protected:
    void SetUp() override { bootWithFilter(true); }

    void bootWithFilter(bool administrator) {
        boot(std::string(kHubs) + "[machine]\nadministrator = " + (administrator ? "yes" : "no") + "\n");
        filtertest::bindHubFilterToUsbClass();
        kern::stopUsbBus();
        ASSERT_EQ(kern::startUsbBus(usb()), kern::status::kSuccess);
    }

    plat::Handle open(std::string_view chain) {
        const std::string path = "\\\\.\\" + node(chain).symbolicName();
        const plat::Handle h = plat::createFile(path, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting, 0);
        EXPECT_NE(h, plat::kInvalidHandleValue) << chain << " " << plat::getLastError();
        return h;
    }
    // One IOCTL_HUB_VSM_TRANSFER; false with the last error when the filter or hub refused it.
    bool transfer(plat::Handle h, std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                  Bytes& data) {
        const std::uint8_t setup[8] = {type, request, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                       static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                                       static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8)};
        std::uint32_t returned = 0;
        const bool ok = plat::deviceIoControl(h, pellam::IOCTL_HUB_VSM_TRANSFER, setup, 8, data.data(),
                                              static_cast<std::uint32_t>(data.size()), &returned);
        EXPECT_EQ(returned, ok ? data.size() : 0u);
        return ok;
    }
    bool out(plat::Handle h, std::uint16_t index, Bytes data) { return transfer(h, 0x40, 0x02, 0, index, data); }
    Bytes in(plat::Handle h, std::uint8_t request, std::uint16_t value, std::uint16_t index, std::size_t n) {
        Bytes data(n);
        EXPECT_TRUE(transfer(h, 0xC0, request, value, index, data)) << plat::getLastError();
        return data;
    }
    static bool controllerPresent(std::string_view hubChain, int port) {
        sim::UsbNode* function = node(hubChain).device(port);
        return function && function->kind() == sim::UsbNode::Kind::ControllerFunction;
    }
};

TEST_F(HubThroughFilter, AHubsOwnDeviceReadsAndWritesMemoryAndOtpAndTellsItsInformation) {
    const plat::Handle h = open("1-1");
    EXPECT_EQ(in(h, 0x01, 0, 0x3000, 4), (Bytes{0x24, 0x04, 0x34, 0x27}));  // its idVendor and idProduct
    EXPECT_TRUE(out(h, 0x2000, {0x03, 0xA5, 0x5A}));
    EXPECT_EQ(in(h, 0x01, 0, 0x2000, 2), (Bytes{0xA5, 0x5A}));
    EXPECT_EQ(in(h, 0x03, 1, 0, 6), (Bytes{0x21, 0x01, 0xB0, 0x04, 0x00, 0x00}));

    // OTP: programming only sets bits.
    EXPECT_TRUE(out(h, 0x100, {0x04, 0x0F, 0x01}));
    EXPECT_EQ(in(h, 0x03, 2, 0x100, 3), (Bytes{0xFF, 0x01, 0x00}));
    EXPECT_TRUE(out(h, 0x100, {0x04, 0x00}));
    EXPECT_EQ(in(h, 0x03, 2, 0x100, 1), Bytes{0xFF});
    EXPECT_EQ(sim::machine().usb().hub("on")->firmware->otp().bytes()[0x101], 0x01);

    // Anything else stalls, which the caller sees as a failed request.
    const struct {
        std::uint8_t type, request;
        std::uint16_t value;
        Bytes data;
    } refused[] = {
        {0xC0, 0x09, 0, Bytes(6)},            // the controller function's request, not the hub's
        {0xC0, 0x03, 3, Bytes(2)},            // no such information
        {0x40, 0x02, 0, {0x05, 0x00}},        // no such message
        {0x40, 0x00, 0, {}},                  // a mailbox register write
    };
    for (auto r : refused) {
        EXPECT_FALSE(transfer(h, r.type, r.request, r.value, 0, r.data)) << int{r.request};
        EXPECT_EQ(plat::getLastError(), plat::err::kGenFailure);
    }
    plat::closeHandle(h);
}

// The device node of a hub, as the configuration manager shows it.
std::optional<kern::DeviceNodeInfo> deviceNodeWithId(kern::DevInst from, const std::string& instanceId) {
    for (kern::DevInst n = kern::firstChild(from); n; n = kern::nextSibling(n)) {
        const std::optional<kern::DeviceNodeInfo> info = kern::deviceNode(n);
        if (info && info->instanceId == instanceId) return info;
        if (auto below = deviceNodeWithId(n, instanceId)) return below;
    }
    return std::nullopt;
}

TEST_F(HubThroughFilter, TheControllerFunctionGoesAndComesBackAsTheMessagesChoose) {
    const auto restart = [] { sim::clock().advance(sim::kHubResetLeaveDelay + sim::kHubResetAbsence); };
    EXPECT_FALSE(controllerPresent("1-2", 4));  // described as off
    EXPECT_TRUE(controllerPresent("1-1", 4));

    plat::Handle h = open("1-2");
    EXPECT_TRUE(out(h, 0, {0x01, 0x00}));
    restart();
    EXPECT_FALSE(controllerPresent("1-2", 4));  // chosen, not applied yet
    EXPECT_TRUE(out(h, 0, {0x01, 0x02}));
    sim::clock().advance(sim::kHubResetLeaveDelay);
    EXPECT_FALSE(node("1-2").present());
    sim::clock().advance(sim::kHubResetAbsence);
    EXPECT_TRUE(controllerPresent("1-2", 4));
    plat::closeHandle(h);

    // The hub came back as a new device, with the filter on its new stack.
    h = open("1-2");
    EXPECT_TRUE(out(h, 0, {0x02, 0x00}));
    EXPECT_TRUE(out(h, 0, {0x01, 0x02}));
    restart();
    EXPECT_FALSE(controllerPresent("1-2", 4));
    plat::closeHandle(h);

    // A reset restores the power-on state: on for this hub, whatever was applied before.
    h = open("1-1");
    EXPECT_TRUE(out(h, 0, {0x02, 0x00}));
    EXPECT_TRUE(out(h, 0, {0x01, 0x02}));
    restart();
    EXPECT_FALSE(controllerPresent("1-1", 4));
    plat::closeHandle(h);
    h = open("1-1");
    EXPECT_TRUE(out(h, 0x080A, {0x03, 0x40}));  // the register reset of the 16-bit chips
    restart();
    EXPECT_TRUE(controllerPresent("1-1", 4));
    plat::closeHandle(h);

    EXPECT_EQ(deviceNodeWithId(kern::rootDeviceNode(), node("1-2").instanceId())->powerState, kern::DevicePowerState::D2);
    EXPECT_EQ(deviceNodeWithId(kern::rootDeviceNode(), node("1-1").instanceId())->powerState, kern::DevicePowerState::D0);
}

TEST_F(HubThroughFilter, AMailboxDeviceRunsItsCommandsThroughTheFilter) {
    const plat::Handle h = open("1-3");
    Bytes none;
    // Register 0 = 0x8004 (XDATA), its value's high byte first in wValue; the parameters first.
    Bytes parameters{1, 1, 0x31, 0x50};
    EXPECT_TRUE(transfer(h, 0x40, 0x02, 0, 0, parameters));
    EXPECT_TRUE(transfer(h, 0x40, 0x00, 0x0480, 0, none));
    sim::clock().advance(sim::kMillisecond);
    EXPECT_EQ(in(h, 0x01, 0, 0, 2), (Bytes{0x00, 0x01}));
    EXPECT_NE(in(h, 0x03, 4, 0, 1)[0], 0);  // a QH2201
    plat::closeHandle(h);
}

class HubThroughFilterAsUser : public HubThroughFilter {
protected:
    void SetUp() override { bootWithFilter(false); }
};

TEST_F(HubThroughFilterAsUser, OnlyAnAdministratorsRequestsReachTheHub) {
    const plat::Handle h = open("1-1");
    usb().clearTransferLog();
    Bytes data(6);
    EXPECT_FALSE(transfer(h, 0xC0, 0x03, 1, 0, data));
    EXPECT_EQ(plat::getLastError(), plat::err::kAccessDenied);
    EXPECT_TRUE(usb().transferLog().empty());
    plat::closeHandle(h);
}

}  // namespace
}  // namespace usbtest
