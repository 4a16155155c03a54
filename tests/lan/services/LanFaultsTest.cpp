// Every control request of a memory operation failing once: as a failed call and as a driver
// status. The operation fails with a reason and never reports success, but for steps whose
// outcome it does not depend on: the QE1377 family's unconfirmed closing reset, the write disable
// that only tidies up after an erase, and, when the OTP is programmed, the EEPROM probe (a probe
// that fails reads as no EEPROM, as a missing part answers the same way). The OTP's signature
// never changes unless all the data behind it were written.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "QE1377/L3QE1377Services.h"
#include "platform/Faults.h"
#include "tests/hub_access/LogCapture.h"
#include "tests/lan/services/LanMachine.h"

namespace lan_test {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 3 + 1);
    return bytes;
}

struct Operation {
    const char* name;
    AdapterKeys keys;
    const LanFamilyRow* family;
    int index;  // the adapter it works on
    std::function<int(FoundAdapters&)> run;
    const char* otpAdapter = nullptr;  // whose OTP it programs
    std::size_t otpData = 0;           // data bytes behind the signature
    bool looksUpMemoryFirst = false;   // runs discovery's look-up of the memory in use first
};

void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }

// Whether the operation may still succeed with request k of its clean run failing.
bool outcomeIndependent(const Operation& op, const std::vector<SentRequest>& clean, std::size_t k) {
    const SentRequest& request = clean[k];
    const bool unconfirmedReset =
        op.family == &kQE1377Family &&
        (request.command == LAN_CMD_REG_READ || request.command == LAN_CMD_REG_WRITE) &&
        request.argument == 0x10;
    const bool disableAfterErase = k > 0 && request.command == LAN_CMD_EEPROM_COMMAND &&
                                   request.argument == LAN_EEPROM_WRITE_DISABLE &&
                                   clean[k - 1].argument == LAN_EEPROM_ERASE_ALL;
    const bool probeBesideOtp = op.otpAdapter && (request.command == LAN_CMD_EEPROM_READ_BYTE ||
                                                  request.command == LAN_CMD_EEPROM_WRITE_BYTE ||
                                                  request.command == LAN_CMD_EEPROM_COMMAND);
    return unconfirmedReset || disableAfterErase || probeBesideOtp;
}

class LanFaultsMemory : public testing::TestWithParam<Operation> {
protected:
    static void SetUpTestSuite() {
        LogCapture::open();
        std::filesystem::create_directories("UI");
        const std::vector<std::uint8_t> defaults = pattern(64);
        std::ofstream("UI/qe1377.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(defaults.data()), 64);
    }
};

TEST_P(LanFaultsMemory, EveryRequestFailingOnceFailsTheOperation) {
    const Operation& op = GetParam();
    std::vector<SentRequest> clean;
    {
        FoundAdapters m(fourAdapters(op.keys), *op.family);
        ASSERT_TRUE(m.ok()) << m.error();
        takeSent();
        ASSERT_EQ(op.run(m), 1) << op.name;
        clean = takeSent();
    }
    ASSERT_FALSE(clean.empty());
    for (const bool status : {false, true}) {
        for (std::size_t k = 0; k < clean.size(); ++k) {
            const std::string what = std::string(status ? "driver status at " : "call failed at ") +
                                     std::to_string(k) + " (command " + std::to_string(clean[k].command) + ")";
            FoundAdapters m(fourAdapters(op.keys), *op.family);
            ASSERT_TRUE(m.ok()) << m.error();
            const std::vector<std::uint8_t> otpBefore = op.otpAdapter ? otpOf(op.otpAdapter) : std::vector<std::uint8_t>{};
            if (status) {
                plat::faults().answerNext("DeviceIoControl", 8, LAN_STATUS_BUSY, static_cast<int>(k));
            } else {
                plat::faults().failNext("DeviceIoControl", 31, 1, static_cast<int>(k));
            }
            const int result = op.run(m);
            plat::faults().clearAll();
            if (!outcomeIndependent(op, clean, k)) {
                EXPECT_EQ(result, 0) << what;
                EXPECT_NE(lan_record(op.index).lastError, 0u) << what;
            }
            if (op.otpAdapter) {
                const std::vector<std::uint8_t> otp = otpOf(op.otpAdapter);
                if (otp[0] != otpBefore[0]) {
                    // The signature went in last: every data byte is there.
                    const std::vector<std::uint8_t> data = pattern(op.otpData + 1);
                    const std::size_t start = otp[0] == 0xF7 ? 0x101 : 1;
                    EXPECT_TRUE(std::equal(data.begin() + 1, data.end(), otp.begin() + start)) << what;
                }
            }
        }
    }
}

// Discovery with each of its requests failing once: an adapter is listed with what its memory
// says or, when that could not be read, as one without configuration (its chip as the product);
// the probe never leaves byte 0 changed.
TEST(LanFaultsDiscovery, EveryRequestOfTheWalkFailingOnce) {
    std::vector<SentRequest> clean;
    std::vector<std::string> listed;
    {
        LanMachine m(fourAdapters());
        ASSERT_TRUE(m.ok()) << m.error();
        takeSent();
        listed = get_qe1377_devices();
        clean = takeSent();
        EXPECT_EQ(roundTripExcess(clean), "");
        OrvLANCloseAll();
    }
    ASSERT_EQ(listed.size(), 2u);
    const std::vector<std::string> unconfigured = {
        R"({"Index":"0","VID":"0424","PID":"1377","Mac":"00:80:0F:37:70:01"})",
        R"({"Index":"1","VID":"0424","PID":"1377","Mac":"00:80:0F:37:70:22"})",
    };
    for (const bool status : {false, true}) {
        for (std::size_t k = 0; k < clean.size(); ++k) {
            const std::string what = std::string(status ? "driver status at " : "call failed at ") +
                                     std::to_string(k);
            LanMachine m(fourAdapters());
            ASSERT_TRUE(m.ok()) << m.error();
            if (status) {
                plat::faults().answerNext("DeviceIoControl", 8, LAN_STATUS_BUSY, static_cast<int>(k));
            } else {
                plat::faults().failNext("DeviceIoControl", 31, 1, static_cast<int>(k));
            }
            const std::vector<std::string> devices = get_qe1377_devices();
            plat::faults().clearAll();
            for (std::size_t i = 0; i < devices.size(); ++i) {
                EXPECT_TRUE(devices[i] == listed[i] || devices[i] == unconfigured[i]) << what << ": " << devices[i];
            }
            if (devices.size() < 2 && g_qe1377AdapterCount > devices.size()) {
                EXPECT_NE(lan_record(static_cast<int>(devices.size())).lastError, 0u) << what;
            }
            EXPECT_EQ(eepromOf("u0")[0], 0xA5) << what;
            OrvLANCloseAll();
        }
    }
}

int programFile(FoundAdapters& m, int index, LanMemoryType target, std::size_t size) {
    return m.services(index).program_file(index, target, m.file("image.bin", pattern(size)), nullptr);
}

std::vector<Operation> memoryOperations() {
    return {
        Operation{"UsbProgramEeprom", {}, &kQE1377Family, 0,
                  [](FoundAdapters& m) { return programFile(m, 0, LAN_MEMORY_EEPROM, 20); }},
        Operation{"UsbProgramFirstOtpImage", {}, &kQE1377Family, 0,
                  [](FoundAdapters& m) { return programFile(m, 0, LAN_MEMORY_OTP, 20); }, "u0", 19},
        Operation{"UsbProgramSecondOtpImage", {{"u0", "otp.0 = F3 00 80 0F 37 70 11"}}, &kQE1377Family, 0,
                  [](FoundAdapters& m) { return programFile(m, 0, LAN_MEMORY_OTP, 20); }, "u0", 19},
        Operation{"PcieProgramEeprom", {}, &kQE1677Family, 0,
                  [](FoundAdapters& m) { return programFile(m, 0, LAN_MEMORY_EEPROM, 20); }},
        Operation{"PcieProgramSecondOtpImage", {}, &kQE1677Family, 1,
                  [](FoundAdapters& m) { return programFile(m, 1, LAN_MEMORY_OTP, 20); }, "p1", 19},
        Operation{"UsbRestore", {}, &kQE1377Family, 0,
                  [](FoundAdapters& m) {
                      std::string memory;
                      m.services(0).get_lan_memory(0, memory);
                      return m.services(0).restore_factory_default(0);
                  },
                  nullptr, 0, true},
        Operation{"PcieDumpEeprom", {}, &kQE1677Family, 0,
                  [](FoundAdapters& m) {
                      std::string path = "eeprom.dump";
                      return m.services(0).read_memory(0, 0, 0, path);
                  }},
        Operation{"UsbDumpOtp", {}, &kQE1377Family, 1,
                  [](FoundAdapters& m) {
                      std::string path = "otp.dump";
                      return m.services(1).read_memory(1, 1, 0, path);
                  }},
        Operation{"PcieErase", {}, &kQE1677Family, 0, [](FoundAdapters& m) { return m.services(0).eeprom_erase(0); }},
        Operation{"UsbErase", {}, &kQE1377Family, 0, [](FoundAdapters& m) { return m.services(0).eeprom_erase(0); }},
    };
}

std::string operationName(const testing::TestParamInfo<Operation>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Operations, LanFaultsMemory, testing::ValuesIn(memoryOperations()), operationName);

// A clean run reaches each memory no more often than it must: one EEPROM probe and one whole
// OTP read until the operation writes that memory. (A run that looks up the memory in use first
// is two operations; the restore alone is checked with the other restore tests.)
class LanFaultsMemoryRoundTrips : public testing::TestWithParam<Operation> {};

TEST_P(LanFaultsMemoryRoundTrips, CleanRunProbesOnceAndReadsTheOtpOnce) {
    const Operation& op = GetParam();
    FoundAdapters m(fourAdapters(op.keys), *op.family);
    ASSERT_TRUE(m.ok()) << m.error();
    takeSent();
    ASSERT_EQ(op.run(m), 1) << op.name;
    EXPECT_EQ(roundTripExcess(takeSent()), "");
}

std::vector<Operation> singleOperations() {
    std::vector<Operation> operations = memoryOperations();
    std::erase_if(operations, [](const Operation& op) { return op.looksUpMemoryFirst; });
    return operations;
}

INSTANTIATE_TEST_SUITE_P(Operations, LanFaultsMemoryRoundTrips, testing::ValuesIn(singleOperations()),
                         operationName);

}  // namespace
}  // namespace lan_test
