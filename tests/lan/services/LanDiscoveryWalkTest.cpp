// Discovery of both families through their control devices, open, close and close-all.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QE1377/L3QE1377Services.h"
#include "QE1677/L3QE1677Services.h"
#include "kernel/Pnp.h"
#include "kernel/pci/PciBus.h"
#include "lan/LanErrors.h"
#include "platform/Faults.h"
#include "tests/hub_access/LogCapture.h"
#include "tests/lan/services/LanMachine.h"

namespace lan_test {
namespace {

class LanDiscoveryWalk : public testing::Test {
protected:
    static void SetUpTestSuite() { LogCapture::open(); }
    void SetUp() override { LogCapture::newText(); }
    void TearDown() override {
        for (LanAdapterRecord& record : g_lanServices.m_adapters) record = LanAdapterRecord{};
    }
};

// Each family lists its adapters by slot, with the IDs of the memory the device configures from
// (a USB adapter on its second OTP image takes that image's descriptor) and the MAC address its
// registers hold; a PCIe adapter shows its subsystem IDs and the caller's index offset, and each
// record gets its own device's instance path.
TEST_F(LanDiscoveryWalk, DeviceTextsOfBothFamilies) {
    LanMachine m(fourAdapters());
    ASSERT_TRUE(m.ok()) << m.error();
    const std::vector<std::string> usb = get_qe1377_devices();
    const std::vector<std::string> expectedUsb = {
        R"({"Index":"0","VID":"0424","PID":"7500","Mac":"00:80:0F:37:70:01"})",
        R"({"Index":"1","VID":"0424","PID":"2222","Mac":"00:80:0F:37:70:22"})",
    };
    EXPECT_EQ(usb, expectedUsb);
    EXPECT_EQ(g_qe1377AdapterCount, 2u);
    EXPECT_EQ(lan_record(0).state, LAN_ADAPTER_FOUND);
    EXPECT_EQ(lan_record(1).memoryInUse, LAN_MEMORY_OTP);
    EXPECT_EQ(lan_record(1).otpImage, 2u);
    EXPECT_EQ(lan_record(2).state, LAN_ADAPTER_NONE);
    EXPECT_EQ(lan_record(2).services, nullptr);
    EXPECT_EQ(lan_record(0).services->OrvLANOpen(2), 0);
    EXPECT_EQ(lan_record(2).lastError, 2u);
    OrvLANCloseAll();

    takeSent();
    const std::vector<std::string> pcie = get_QE1677_devices(2);
    EXPECT_EQ(roundTripExcess(takeSent()), "");
    const std::vector<std::string> expectedPcie = {
        R"({"Index":"2","VID":"1055","PID":"0001","Mac":"00:80:0F:16:07:01"})",
        R"({"Index":"3","VID":"1055","PID":"0001","Mac":"00:80:0F:16:07:02"})",
    };
    EXPECT_EQ(pcie, expectedPcie);
    // Discovery of one family empties the other's records.
    EXPECT_EQ(lan_record(1).memoryInUse, LAN_MEMORY_OTP);
    EXPECT_EQ(lan_record(1).otpImage, 1u);
    const std::string prefix = "PCI\\VEN_1055&DEV_1607&SUBSYS_00011055&REV_10\\";
    EXPECT_EQ(lan_record(0).instancePath.substr(0, prefix.size()), prefix);
    EXPECT_EQ(lan_record(1).instancePath.substr(0, prefix.size()), prefix);
    EXPECT_NE(lan_record(0).instancePath, lan_record(1).instancePath);
    EXPECT_NE(LogCapture::newText().find(std::string("get_QE1677_devices(): ") + expectedPcie[1]),
              std::string::npos);
    OrvPCIECloseAll();
}

// The instance ID of the PCIe device at the location the record's driver reported.
std::string instanceIdAt(const LanAdapterRecord& record) {
    std::string location;
    for (std::size_t i = 0; i + 1 < record.location.size() && record.location[i] != 0; i += 2) {
        location += static_cast<char>(record.location[i]);
    }
    for (const kern::PciDevice* device : kern::pciDevices()) {
        if (device->location() == location) return device->instanceId();
    }
    return {};
}

// Each record holds the instance path of its own adapter, also when the adapters came back from
// a restart in the other order, so that the slots no longer follow the device list (the restart
// removes the device the path names: a wrong one would take another adapter down).
TEST_F(LanDiscoveryWalk, EachRecordHoldsItsOwnInstancePath) {
    LanMachine m(fourAdapters());
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_EQ(get_QE1677_devices().size(), 2u);
    ASSERT_EQ(restart_pci_device(1), 1);
    ASSERT_EQ(restart_pci_device(0), 1);
    OrvPCIECloseAll();
    kern::waitForPnpRestarts();
    const std::vector<std::string> devices = get_QE1677_devices();
    ASSERT_EQ(devices.size(), 2u);
    // The second adapter came back first and took slot 0.
    EXPECT_NE(devices[0].find("00:80:0F:16:07:02"), std::string::npos) << devices[0];
    for (int index : {0, 1}) {
        EXPECT_EQ(lan_record(index).instancePath, instanceIdAt(lan_record(index))) << index;
    }
    EXPECT_NE(lan_record(0).instancePath, lan_record(1).instancePath);
    OrvPCIECloseAll();
}

// No network device found for the adapter: the walk ends there with code 1 and its message.
TEST_F(LanDiscoveryWalk, InstancePathNotFound) {
    for (const char* call : {"SetupDiGetClassDevs", "SetupDiGetDeviceInstanceId"}) {
        SCOPED_TRACE(call);
        LanMachine m(fourAdapters());
        ASSERT_TRUE(m.ok()) << m.error();
        LogCapture::newText();
        plat::faults().failNext(call, 31);
        const std::vector<std::string> devices = get_QE1677_devices();
        plat::faults().clearAll();
        EXPECT_TRUE(devices.empty());
        EXPECT_EQ(lan_record(0).lastError, 1u);
        EXPECT_TRUE(lan_record(0).instancePath.empty());
        EXPECT_NE(LogCapture::newText().find(" - Failed to get device instance path, error:1\n"),
                  std::string::npos);
        OrvPCIECloseAll();
    }
}

// A control device that is not there, or not for a user without administrator rights: an empty
// list and each family's code in record 0.
TEST_F(LanDiscoveryWalk, ControlDeviceRefused) {
    const struct {
        const char* what;
        std::string machine;
        bool usb;
        LanLastError code;
    } cases[] = {
        {"no USB adapter", twoFamilies("eeprom.0 = A5\n", ""), true, 1},
        {"no PCIe adapter", twoFamilies("", "keyword.DrvCmdMode = dword:2\n"), false, 2},
        {"USB, not administrator", fourAdapters({}, false), true, 0x6000},
        {"PCIe, not administrator", fourAdapters({}, false), false, 5},
    };
    for (const auto& c : cases) {
        LanMachine m(c.machine);
        ASSERT_TRUE(m.ok()) << m.error();
        const std::vector<std::string> list = c.usb ? get_qe1377_devices() : get_QE1677_devices();
        EXPECT_TRUE(list.empty()) << c.what;
        EXPECT_EQ(lan_record(0).lastError, c.code) << c.what;
        EXPECT_EQ(c.usb ? g_qe1377AdapterCount : g_qe1677AdapterCount, 0u) << c.what;
    }
}

// A USB driver that only reads: the EEPROM is found without a write to byte 0 and the adapter
// listed with its descriptor's IDs; an adapter whose OTP cannot be read is listed with the chip.
TEST_F(LanDiscoveryWalk, ReadOnlyUsbDriver) {
    LanMachine m(fourAdapters({{"u0", "keyword.DrvCmdMode = dword:1"},
                               {"u1", "keyword.DrvCmdMode = dword:1"}}));
    ASSERT_TRUE(m.ok()) << m.error();
    const std::vector<std::uint8_t> before = eepromOf("u0");
    const std::vector<std::string> usb = get_qe1377_devices();
    const std::vector<std::string> expected = {
        R"({"Index":"0","VID":"0424","PID":"7500","Mac":"00:80:0F:37:70:01"})",
        R"({"Index":"1","VID":"0424","PID":"1377","Mac":"00:80:0F:37:70:22"})",
    };
    EXPECT_EQ(usb, expected);
    EXPECT_EQ(lan_record(0).eepromSize, 256u);
    EXPECT_EQ(eepromOf("u0"), before);
    OrvLANCloseAll();
}

// Open names the chip; open and close answer by the record's state; the close-all closes the
// control device, after which the records report the family's lost handle.
TEST_F(LanDiscoveryWalk, OpenCloseAndCloseAll) {
    LanMachine m(fourAdapters());
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_EQ(get_QE1677_devices().size(), 2u);
    L3LanServices& first = *lan_record(0).services;
    ASSERT_EQ(first.OrvLANOpen(0), 1);
    EXPECT_EQ(lan_record(0).state, LAN_ADAPTER_OPEN);
    EXPECT_EQ(lan_record(0).chipId, 0x1607);
    EXPECT_EQ(lan_record(0).familyCode, LAN_FAMILY_QE1677);
    ASSERT_EQ(lan_record(1).services->OrvLANOpen(1), 1);
    // An index beyond the count: the family's code; an open record again: not initialised.
    EXPECT_EQ(first.OrvLANOpen(2), 0);
    EXPECT_EQ(lan_record(2).lastError, 4u);
    EXPECT_EQ(first.OrvLANOpen(0), 0);
    EXPECT_EQ(lan_record(0).lastError, 2u);
    // Close lets go of the record's object; a found record that is not open stays as it is.
    lan_record(0).services->OrvLANClose(0);
    EXPECT_EQ(lan_record(0).state, LAN_ADAPTER_CLOSED);
    EXPECT_EQ(lan_record(0).openIndex, -1);
    EXPECT_EQ(lan_record(0).services, nullptr);
    OrvPCIECloseAll();
    EXPECT_EQ(g_qe1677Driver, 0);
    EXPECT_EQ(lan_record(1).state, LAN_ADAPTER_CLOSED);
    EXPECT_EQ(lan_record(1).services, nullptr);
    EXPECT_EQ(g_qe1677AdapterCount, 2u);
    lan_record(0).familyCode = LAN_FAMILY_QE1677;
    EXPECT_EQ(GetOrvLANLastErr(0), 2u);
    L3QE1677Services fresh;
    EXPECT_EQ(fresh.OrvLANOpen(0), 0);
    EXPECT_EQ(lan_record(0).lastError, 3u);
    const std::string log = LogCapture::newText();
    EXPECT_NE(log.find("OrvLANOpen Success: PCIEAdapterIndex : 0"), std::string::npos);
    EXPECT_NE(log.find("OrvLANOpen : Invalid LAN adapter index 2,Total lan adapters were found 2"),
              std::string::npos);
    EXPECT_NE(log.find("OrvPCIECloseAll : Success"), std::string::npos);
}

}  // namespace
}  // namespace lan_test
