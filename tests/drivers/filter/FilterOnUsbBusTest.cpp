// The filter on the USB bus stand-in of a described machine: installed for the USB class, it
// joins the hubs' stacks and its transfers reach the simulated hubs through their bus.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/filter/PellamHubFilter.h"
#include "tests/drivers/filter/HubFilterBinding.h"
#include "kernel/Pnp.h"
#include "kernel/Pool.h"
#include "kernel/Registry.h"
#include "kernel/usb/DeviceTree.h"
#include "platform/DeviceIo.h"
#include "platform/LastError.h"
#include "tests/kernel_usb/UsbBusFixture.h"

namespace usbtest {
namespace {

class FilterOnUsbBus : public UsbBusTest {
protected:
    void SetUp() override {
        boot(std::string(kMachine) + "[machine]\nadministrator = yes\n");
        filtertest::bindHubFilterToUsbClass();
        // The bus builds its stacks again, now with the filter.
        kern::stopUsbBus();
        ASSERT_EQ(kern::startUsbBus(usb()), kern::status::kSuccess);
    }
};

TEST_F(FilterOnUsbBus, TransferOnAHubsPathReachesThatHubAsOneVendorRequest) {
    const std::string path = "\\\\.\\" + node("1-3-2").symbolicName();
    plat::Handle hub = plat::createFile(path, plat::kGenericRead | plat::kGenericWrite, 0,
                                        plat::kOpenExisting, 0);
    ASSERT_NE(hub, plat::kInvalidHandleValue) << plat::getLastError();
    usb().clearTransferLog();

    const std::vector<std::uint8_t> setup{0xC0, 0x09, 0x34, 0x12, 0x78, 0x56, 6, 0};
    std::vector<std::uint8_t> data(6);
    std::uint32_t returned = 0;
    // The hub itself stalls vendor requests: only its controller function knows them.
    EXPECT_FALSE(plat::deviceIoControl(hub, pellam::IOCTL_HUB_VSM_TRANSFER, setup.data(), 8,
                                       data.data(), 6, &returned));
    EXPECT_EQ(plat::getLastError(), plat::err::kGenFailure);

    ASSERT_EQ(usb().transferLog().size(), 1u);
    const sim::TransferRecord& sent = usb().transferLog()[0];
    EXPECT_EQ(sent.chain, "1-3-2");
    EXPECT_EQ(sent.setup.bmRequestType, 0xC0);
    EXPECT_EQ(sent.setup.bRequest, 0x09);
    EXPECT_EQ(sent.setup.wValue, 0x1234);
    EXPECT_EQ(sent.setup.wIndex, 0x5678);
    EXPECT_EQ(sent.setup.wLength, 6);
    EXPECT_EQ(sent.status, sim::TransferStatus::Stall);
    plat::closeHandle(hub);
}

TEST_F(FilterOnUsbBus, EveryHubGetsTheFilterInterfaceAndLosesItWithTheBus) {
    // Every device of the USB class: two host controllers, their root hubs and the two hubs.
    EXPECT_EQ(kern::presentDeviceInterfaces(pellam::GUID_DEVINTERFACE_HUB_VSM).size(), 6u);
    kern::stopUsbBus();
    EXPECT_TRUE(kern::presentDeviceInterfaces(pellam::GUID_DEVINTERFACE_HUB_VSM).empty());
    EXPECT_EQ(kern::findDriver(pellam::kServiceName), nullptr);
    EXPECT_TRUE(kern::outstandingPool().empty());
}

}  // namespace
}  // namespace usbtest
