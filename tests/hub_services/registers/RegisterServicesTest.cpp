// The family operations on hub registers, against hubs of every family: register access in the
// family's address form, port roles, Vantrel requests and configuration, port remapping.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/services/RegisterServices.h"
#include "platform/Time.h"
#include "tests/hub_services/api/RequestLog.h"
#include "tests/hub_services/api/ServicesFixture.h"

namespace services {
namespace {

const std::string kMachine = fiveFamilies();

using Lines = std::vector<std::string>;

// Runs the family operations against one simulated machine with five hubs, booted anew for each
// test. A test opens a hub by name, calls its family helper, and then compares the USB requests,
// the simulated memory and the log. Both requests() and LogCapture::newText() hand over what came
// since their last call, so a check also sets the starting point for the next one.
class RegisterServicesTest : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        boot(kMachine);
    }

    // Opens the hub named in the machine (its name is its family's, its port chain 1-N); its
    // index.
    std::uint8_t open(const std::string& name) {
        static const std::map<std::string, std::string> kChains = {
            {"qh9207", "1-1"}, {"qh21xx", "1-2"}, {"qh23xx", "1-3"}, {"qh65xx", "1-4"},
            {"qh17xx", "1-5"}};
        // The lookup throws for a name outside the table, so a misspelt family ends the test here.
        const std::uint8_t hub = openHubAt(kChains.at(name));
        EXPECT_NE(record(hub).familyHelper, nullptr) << name;
        // Opening a hub causes traffic and log text of its own. Both are dropped, so the first
        // requests() after open shows only what the test itself did.
        usb().clearTransferLog();
        LogCapture::newText();
        return hub;
    }

    // Dereferences the record's helper pointer without a check, so the hub must have been opened
    // first; open reports a missing helper.
    static ServicesHelp& helper(std::uint8_t hub) { return *record(hub).familyHelper; }
    static sim::HubFirmware& firmware(const std::string& name) { return *usb().hub(name)->firmware; }
    // Reads the simulated firmware's memory directly and not over USB, so calling it between an
    // operation and requests() adds no entry to the request list.
    static Bytes memory(const std::string& name, std::uint32_t address, std::size_t length) {
        Bytes bytes(length);
        firmware(name).memory().read(address, bytes);
        return bytes;
    }

    // The vendor requests since the last call, memory windows left out; data of those going out.
    static std::vector<Request> requests() { return vendorRequests(); }

    // The next transfer that `match` accepts stalls; `skip` matching ones go through first.
    static void stallNext(std::function<bool(const sim::SetupPacket&)> match, int skip = 0) {
        stallNextTransfer(std::move(match), skip);
    }
    // A role value for QH17XX: whether request 0x90 carried it, or the line logged instead.
    struct RoleCase {
        std::uint16_t value;
        bool sent;
        // Text expected between " - " and one more line feed; null means that the log isn't
        // checked for this row.
        const char* logged;
    };
    // Takes the requests recorded so far, so it must run once after each call under test. A
    // refused value has to leave that list empty, not merely return 0.
    static void expectRoleOutcome(const RoleCase& c, std::int32_t result, const std::string& log) {
        EXPECT_EQ(result, c.sent ? 1 : 0) << std::hex << c.value;
        EXPECT_EQ(requests(), (c.sent ? std::vector<Request>{{0x41, 0x90, c.value, 0, {}}}
                                      : std::vector<Request>{}))
            << std::hex << c.value;
        if (c.logged != nullptr) {
            EXPECT_NE(log.find(std::string(" - ") + c.logged + "\n"), std::string::npos)
                << std::hex << c.value;
        }
    }

    // Matches a memory write by its start address, which travels split in two: 0xBFD2345B goes out
    // as wValue 0x345B and wIndex 0xBFD2. A 16-bit address gives wIndex 0. The address is captured
    // by value because the matcher is used after this function has returned.
    static std::function<bool(const sim::SetupPacket&)> writeAt(std::uint32_t address) {
        return [address](const sim::SetupPacket& s) {
            return s.bRequest == 0x03 && s.wValue == (address & 0xFFFF) && s.wIndex == address >> 16;
        };
    }
    static std::function<bool(const sim::SetupPacket&)> readAt(std::uint32_t address) {
        return [address](const sim::SetupPacket& s) {
            return s.bRequest == 0x04 && s.wValue == (address & 0xFFFF) && s.wIndex == address >> 16;
        };
    }
};

TEST_F(RegisterServicesTest, RegistersAreReachedInTheFamilysAddressForm) {
    const std::uint16_t address16 = 0x3100;
    const std::uint32_t address32 = 0xBFD23410;
    const struct {
        const char* hub;
        // The helper takes an untyped pointer and reads as many bytes as its family's address has.
        // The first three families therefore need a 16-bit variable behind it and the last two a
        // 32-bit one.
        const void* address;
        std::uint32_t expected;  // wIndex:wValue
        std::uint8_t typeOut;    // 0x41 interface recipient (XDATA), 0x40 device
    } cases[] = {
        {"qh9207", &address16, 0x3100, 0x41},
        {"qh21xx", &address16, 0x3100, 0x41},
        {"qh23xx", &address16, 0x3100, 0x41},
        {"qh65xx", &address32, 0xBFD23410, 0x40},
        {"qh17xx", &address32, 0xBFD23410, 0x40},
    };
    for (const auto& c : cases) {
        const std::uint8_t hub = open(c.hub);
        const std::uint16_t value = c.expected & 0xFFFF, index = c.expected >> 16;
        const Bytes written = {0x5A, 0xA5, 0x01};
        EXPECT_EQ(helper(hub).WriteRegister(hub, c.address, 3, written.data()), 1) << c.hub;
        Bytes read(3);
        EXPECT_EQ(helper(hub).ReadRegister(hub, c.address, 3, read.data()), 1) << c.hub;
        EXPECT_EQ(read, written) << c.hub;
        EXPECT_EQ(memory(c.hub, c.expected, 3), written) << c.hub;
        // The read request has the type of the write with the top bit set: 0x41 becomes 0xC1 and
        // 0x40 becomes 0xC0. Its data is recorded as empty, so the bytes read are compared
        // separately above.
        EXPECT_EQ(requests(), (std::vector<Request>{{c.typeOut, 0x03, value, index, written},
                                                   {std::uint8_t(c.typeOut | 0x80), 0x04, value, index, {}}}))
            << c.hub;
        usb().failTransfers(sim::TransferStatus::Stall, 1);
        EXPECT_EQ(helper(hub).ReadRegister(hub, c.address, 3, read.data()), 0) << c.hub;
    }
}

TEST_F(RegisterServicesTest, UsbRegisterWrite32WritesFourBytesAndSaysWhetherItDidIt) {
    const std::uint8_t hub = open("qh17xx");
    const std::uint32_t address = 0xBF800C00;
    const Bytes bytes = {1, 2, 3, 4};
    EXPECT_EQ(UsbRegisterWrite32(hub, &address, bytes.data()), 1);
    EXPECT_EQ(memory("qh17xx", address, 4), bytes);
    EXPECT_EQ(record(hub).lastError, 0u);
    EXPECT_NE(LogCapture::newText().find(" - Successfully wrote xdata\n"), std::string::npos);

    // A failed transfer sets the last error to 0xFFFF, which tells it apart from the closed hub
    // below, where it becomes 3.
    usb().failTransfers(sim::TransferStatus::Stall, 1);
    EXPECT_EQ(UsbRegisterWrite32(hub, &address, bytes.data()), 0);
    EXPECT_EQ(record(hub).lastError, 0xFFFFu);
    EXPECT_NE(LogCapture::newText().find(" - Failed to write xdata\n"), std::string::npos);

    g_hubServices.OrvUsbClose(hub);
    // Removes the traffic of the earlier calls and of closing, so that the empty request list at
    // the end proves the closed hub was sent nothing.
    usb().clearTransferLog();
    EXPECT_EQ(UsbRegisterWrite32(hub, &address, bytes.data()), 0);
    EXPECT_EQ(record(hub).lastError, 3u);
    EXPECT_TRUE(requests().empty());
}

TEST_F(RegisterServicesTest, RoleSwitchOnQH65XXPacksSkuBitsRoleFlagAndPort) {
    const std::uint8_t hub = open("qh65xx");
    // The sent values fit a layout with the port in the low nibble, the flag at 0x10, bits chosen
    // by the chip at 0x20 and 0x40, and the role from 0x100 upwards. Chip 0x6592 with role 1, flag
    // 1 and port 3 gives 0x100 + 0x40 + 0x10 + 0x03 = 0x0153; chip 0x6591 with role 2, flag 0 and
    // port 4 gives 0x0244.
    const struct {
        std::uint16_t chip;
        std::uint8_t role;
        std::uint16_t flag;
        std::uint8_t port;
        std::optional<std::uint16_t> sent;  // nothing: refused with last error 3
    } cases[] = {
        {0x6142, 1, 1, 3, 0x0133}, {0x6546, 1, 1, 3, 0x0113}, {0x6548, 0, 0, 0, 0x0000},
        {0x6592, 1, 1, 3, 0x0153}, {0x6591, 2, 0, 4, 0x0244}, {0x6142, 1, 1, 5, std::nullopt},
        {0x6512, 1, 1, 3, std::nullopt},
    };
    for (const auto& c : cases) {
        // The chip number is overwritten in the hub's record, so one simulated hub can play every
        // SKU in the table.
        record(hub).chipNumber = c.chip;
        // The last two rows are both refused with error 3. Without this reset the second could
        // pass on the value left by the first.
        record(hub).lastError = 0;
        // The final argument, 0x7777, must have no effect on this family; none of the expected
        // values contains it.
        const std::int32_t result = helper(hub).UsbRoleSwitch(hub, c.role, c.flag, c.port, 0x7777);
        if (c.sent) {
            EXPECT_EQ(result, 1) << std::hex << c.chip;
            EXPECT_EQ(requests(), (std::vector<Request>{{0x41, 0x90, *c.sent, 0, {}}}));
            EXPECT_EQ(firmware("qh65xx").portRole(), c.sent);
        } else {
            EXPECT_EQ(result, 0) << std::hex << c.chip;
            EXPECT_EQ(record(hub).lastError, 3u);
            EXPECT_TRUE(requests().empty());
        }
    }
    // The loop never reads the log, so this single read covers all rows.
    const std::string log = LogCapture::newText();
    EXPECT_NE(log.find(" - UsbRoleSwitch wValue:153\n"), std::string::npos);
    EXPECT_NE(log.find(" - UsbRoleSwitch: Invalid port num 5\n\n"), std::string::npos);
    EXPECT_NE(log.find(" - UsbRoleSwitch: Invalid SKU 0x6512\n\n"), std::string::npos);

    usb().failTransfers(sim::TransferStatus::Stall, 1);
    record(hub).chipNumber = 0x6142;
    EXPECT_EQ(helper(hub).UsbRoleSwitch(hub, 1, 1, 3, 0), 0);
}

TEST_F(RegisterServicesTest, RoleSwitchOnQH17XXSendsTheWholeValueOnceItsFieldsAreValid) {
    const std::uint8_t hub = open("qh17xx");
    // Value 7 in the lowest digit is refused as a USB2 port while 6 passes, and 5 in the highest
    // digit is refused as a USB3 port while 4 passes. Of the role types in bits 5 and 6, 0x00 and
    // 0x20 are accepted and 0x40 and 0x60 refused. So 0x4021 is USB3 port 4, role type 0x20 and
    // USB2 port 1.
    const RoleCase cases[] = {
        {0x4021, true, nullptr},
        {0x0006, true, nullptr},
        {0x5003, true, nullptr},  // the USB3 port counts only with role type 0x20
        {0x0040, false, "ROLE_SWITCH_TYPE is not valid in the given value\n"},
        {0x0060, false, "ROLE_SWITCH_TYPE is not valid in the given value\n"},
        {0x5021, false, "Invalid USB3 Vantrel Port Number"},
        {0x0027, false, "Invalid USB2 Vantrel Port Number"},
    };
    for (const RoleCase& c : cases) {
        // Role, flag and port are given out-of-range values on purpose: this family must take
        // everything from the last argument and ignore the others.
        const std::int32_t result = helper(hub).UsbRoleSwitch(hub, 0xFF, 0xFFFF, 0xFF, c.value);
        expectRoleOutcome(c, result, LogCapture::newText());
    }
    // Both port fields bad: both are logged.
    EXPECT_EQ(helper(hub).UsbRoleSwitch(hub, 0, 0, 0, 0x5027), 0);
    const std::string log = LogCapture::newText();
    EXPECT_NE(log.find("Invalid USB2 Vantrel Port Number"), std::string::npos);
    EXPECT_NE(log.find("Invalid USB3 Vantrel Port Number"), std::string::npos);

    // The other families have no role switch.
    for (const char* other : {"qh9207", "qh23xx"}) {
        const std::uint8_t h = open(other);
        EXPECT_EQ(helper(h).UsbRoleSwitch(h, 1, 1, 3, 0x4021), 0) << other;
        EXPECT_TRUE(requests().empty()) << other;
    }
}

TEST_F(RegisterServicesTest, VantrelRequestIsRequest8OnTheFirstFamiliesAndCheckedOnQH17XX) {
    for (const char* name : {"qh9207", "qh21xx"}) {
        const std::uint8_t hub = open(name);
        // Only a nonzero result is required of these two families, whereas the QH17XX rows below
        // expect exactly 1.
        EXPECT_NE(helper(hub).OrvUsbVantrel(hub, 0x0123), 0) << name;
        EXPECT_EQ(requests(), (std::vector<Request>{{0x41, 0x08, 0x0123, 0, {}}})) << name;
        EXPECT_EQ(firmware(name).portRole(), 0x0123) << name;
        usb().failTransfers(sim::TransferStatus::Stall, 1);
        EXPECT_EQ(helper(hub).OrvUsbVantrel(hub, 0x0124), 0) << name;
    }

    const std::uint8_t hub = open("qh17xx");
    // Bit 0x20 decides whether the feature counts as enabled: 0x0001 lacks it and is refused,
    // while 0x0061 has it and is sent, although UsbRoleSwitch refuses role type 0x60. The port
    // limits are the same as there.
    const RoleCase cases[] = {
        {0x4021, true, nullptr},
        {0x0001, false, "Vantrel Feature is not enabled in given value\n"},
        {0x0061, true, nullptr},  // the role type is not checked here
        {0x5021, false, "Invalid USB3 Vantrel Port Number"},
        {0x0027, false, "Invalid USB2 Vantrel Port Number"},
    };
    for (const RoleCase& c : cases) {
        const std::int32_t result = helper(hub).OrvUsbVantrel(hub, c.value);
        const std::string log = LogCapture::newText();
        expectRoleOutcome(c, result, log);
        char start[48];
        // The value is logged in hexadecimal without a prefix before it is judged, so the line
        // must appear for refused values too.
        std::snprintf(start, sizeof start, " - OrvUsbVantrel wValue: %x\n", c.value);
        EXPECT_NE(log.find(start), std::string::npos) << std::hex << c.value;
    }
    // 0x0061 was the last value sent. The two refused rows after it must not have changed the
    // firmware's role.
    EXPECT_EQ(firmware("qh17xx").portRole(), 0x0061);
}

TEST_F(RegisterServicesTest, VantrelConfigOfThe32BitFamiliesGoesToItsArea) {
    for (const char* name : {"qh65xx", "qh17xx"}) {
        const std::uint8_t hub = open(name);
        const Bytes data = {0xC1, 0xC2, 0xC3};
        EXPECT_EQ(helper(hub).WriteVantrelConfig(hub, data.data(), 3, 1), 1) << name;
        // Three writes in a fixed order: the enable byte at 0xBFD2345B, the length as two bytes
        // with the low one first at 0xBFD2345C, then the data at 0xBFD23800. Length 3 is therefore
        // sent as 03 00.
        EXPECT_EQ(requests(), (std::vector<Request>{{0x40, 0x03, 0x345B, 0xBFD2, {0x01}},
                                                    {0x40, 0x03, 0x345C, 0xBFD2, {0x03, 0x00}},
                                                    {0x40, 0x03, 0x3800, 0xBFD2, data}}))
            << name;
        EXPECT_EQ(memory(name, 0xBFD23800, 3), data);
        EXPECT_NE(LogCapture::newText().find(
                      " - Successfully updated configuration to Vantrel config area\n"),
                  std::string::npos);

        // Disabling writes the enable byte only.
        EXPECT_EQ(helper(hub).WriteVantrelConfig(hub, data.data(), 3, 0), 1) << name;
        EXPECT_EQ(requests(), (std::vector<Request>{{0x40, 0x03, 0x345B, 0xBFD2, {0x00}}})) << name;

        const Bytes most(1024, 0x77);
        EXPECT_EQ(helper(hub).WriteVantrelConfig(hub, most.data(), 1024, 1), 1) << name;
        // Reads the enable byte and the length together: 1024 is 0x0400, stored as 00 04 behind
        // the 01.
        EXPECT_EQ(memory(name, 0xBFD2345B, 3), (Bytes{0x01, 0x00, 0x04}));
        EXPECT_EQ(memory(name, 0xBFD23800 + 1023, 1), Bytes{0x77});
        // Drops the requests of the accepted 1024-byte call, so that the empty list below belongs
        // to the refused 1025-byte call alone.
        requests();
        const Bytes tooLong(1025, 0x77);
        EXPECT_EQ(helper(hub).WriteVantrelConfig(hub, tooLong.data(), 1025, 1), 0) << name;
        EXPECT_EQ(record(hub).lastError, 8u);
        EXPECT_TRUE(requests().empty()) << name;
        EXPECT_NE(LogCapture::newText().find(" - Invalid Configuration data length \n\n"),
                  std::string::npos);

        // Stalls each of the three writes in turn. Whichever one fails, the whole call has to
        // return 0 with the same message.
        for (const std::uint32_t failing : {0xBFD2345Bu, 0xBFD2345Cu, 0xBFD23800u}) {
            stallNext(writeAt(failing));
            EXPECT_EQ(helper(hub).WriteVantrelConfig(hub, data.data(), 3, 1), 0) << std::hex << failing;
            EXPECT_NE(LogCapture::newText().find(" - Failed to Write xdata address \n\n"),
                      std::string::npos);
            usb().clearFaults();
        }
    }
    const std::uint8_t hub = open("qh21xx");
    const Bytes data = {1};
    EXPECT_EQ(helper(hub).WriteVantrelConfig(hub, data.data(), 1, 1), 0);
    EXPECT_TRUE(requests().empty());
}

// The configuration blocks that change the Vantrel bits of QH23XX's XDATA 0x4177, as they must
// land in its OTP area (data start 7).
const Bytes kSetVantrelBit6 = {0x80, 0x41, 0x77, 0xFE, 0x01, 0x01, 0x40, 0xFF};
// Differs from the block above only in its seventh byte, 0x01 for bit 0 in place of 0x40 for bit
// 6. The clearing block below differs from this one only in its fifth byte. All three are 8 bytes
// long, the length the tests read back from OTP.
const Bytes kSetVantrelBit0 = {0x80, 0x41, 0x77, 0xFE, 0x01, 0x01, 0x01, 0xFF};
const Bytes kClearVantrelBit0 = {0x80, 0x41, 0x77, 0xFE, 0x02, 0x01, 0x01, 0xFF};

// Works on one opened QH23XX hub, whose Vantrel bits live in XDATA 0x4177. Tests preset that
// register, run an operation, and ask seen() whether the change was programmed into OTP and the
// hub reset, or whether ordinary register traffic was enough.
class QH23XXVantrelTest : public RegisterServicesTest {
protected:
    void SetUp() override {
        RegisterServicesTest::SetUp();
        hub_ = open("qh23xx");
    }

    // Copies cells straight from the simulated chip, which causes no requests. Offset plus length
    // must stay within the OTP area, as the range isn't checked.
    static Bytes otp(std::size_t offset, std::size_t length) {
        const auto& cells = firmware("qh23xx").otp().bytes();
        return Bytes(cells.begin() + static_cast<std::ptrdiff_t>(offset),
                     cells.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
    // Presets the register behind the driver's back, so the write doesn't appear among the
    // requests that seen() sorts.
    static void setControl(std::uint8_t value) { firmware("qh23xx").memory().write(0x4177, value); }

    // What the requests since the last call did: OTP programmed, the soft reset written, and the
    // other requests (OTP, status and reset traffic left out).
    struct Seen {
        bool otpWritten = false;
        bool resetWritten = false;
        std::vector<Request> others;
    };
    // Takes the recorded requests, so two calls in a row don't see the same traffic. OTP
    // programming and the reset are reduced to flags because their number of transfers doesn't
    // matter to the tests; what remains keeps its order and can be compared exactly.
    static Seen seen() {
        Seen result;
        for (Request& r : requests()) {
            if (r.request == 0x00) result.otpWritten = true;
            const bool resetting = r.request == 0x03 && r.value == 0x080A;
            // A write to 0x080A counts as the reset only if bit 0x40 is set in its first byte. The
            // check for empty data comes first because the byte is read right after it.
            if (resetting && !r.data.empty() && (r.data[0] & 0x40) != 0) result.resetWritten = true;
            const bool status = r.request == 0x04 && r.value == 0x411D;
            const bool control = r.value == 0x0804;
            // Filters by request and address: the OTP requests 0x00 and 0x01, reads of 0x411D, any
            // access to 0x0804 and any write to 0x080A. A new register used by the OTP or reset
            // path would turn up in others and break the exact comparisons.
            if (r.request != 0x00 && r.request != 0x01 && !status && !control && !resetting) {
                result.others.push_back(std::move(r));
            }
        }
        return result;
    }

    std::uint8_t hub_ = 0;
};

TEST_F(QH23XXVantrelTest, VantrelConfigIsWrittenAndItsEnableBitProgrammedOnlyWhenItChanges) {
    const Bytes data = {0xD1, 0xD2, 0xD3};
    const Request lengthWrite{0x41, 0x03, 0x4168, 0, {0x03, 0x00}};
    const Request dataWrite{0x41, 0x03, 0x4D00, 0, data};
    const Request controlRead{0xC1, 0x04, 0x4177, 0, {}};
    // In both pairs bit 0 of the register already equals the wanted state, so nothing may be
    // programmed. Unlike the 32-bit families, this one writes the length and data even when
    // disabling.
    for (const auto& [control, enable] : {std::pair{0x01, 1}, std::pair{0x00, 0}}) {
        setControl(static_cast<std::uint8_t>(control));
        EXPECT_EQ(helper(hub_).WriteVantrelConfig(hub_, data.data(), 3, enable), 1) << enable;
        const Seen s = seen();
        EXPECT_FALSE(s.otpWritten) << enable;
        EXPECT_FALSE(s.resetWritten) << enable;
        EXPECT_EQ(s.others, (std::vector<Request>{lengthWrite, dataWrite, controlRead})) << enable;
    }
    EXPECT_EQ(memory("qh23xx", 0x4168, 2), (Bytes{0x03, 0x00}));
    EXPECT_EQ(memory("qh23xx", 0x4D00, 3), data);

    const Bytes most(256, 0x5A);
    EXPECT_EQ(helper(hub_).WriteVantrelConfig(hub_, most.data(), 256, 0), 1);
    // 256 is 0x0100 and is stored low byte first, as 00 01; one byte more is refused.
    EXPECT_EQ(memory("qh23xx", 0x4168, 2), (Bytes{0x00, 0x01}));
    requests();
    const Bytes tooLong(257, 0x5A);
    EXPECT_EQ(helper(hub_).WriteVantrelConfig(hub_, tooLong.data(), 257, 0), 0);
    EXPECT_EQ(record(hub_).lastError, 8u);
    EXPECT_TRUE(requests().empty());

    const struct {
        std::function<bool(const sim::SetupPacket&)> match;
        const char* logged;
    } failures[] = {
        {writeAt(0x4168), "Failed to Write xdata address \n"},
        {writeAt(0x4D00), "Failed to Write xdata address \n"},
        {readAt(0x4177), "Failed to read xdata address \n"},
    };
    LogCapture::newText();
    // The register still holds 0x00 from the loop above while enable is 1, so a call that got
    // through would program OTP. The check after the loop covers all three failures together and
    // shows that none of them went that far.
    for (const auto& f : failures) {
        stallNext(f.match);
        EXPECT_EQ(helper(hub_).WriteVantrelConfig(hub_, data.data(), 3, 1), 0) << f.logged;
        EXPECT_NE(LogCapture::newText().find(std::string(" - ") + f.logged + "\n"),
                  std::string::npos)
            << f.logged;
        usb().clearFaults();
    }
    EXPECT_FALSE(seen().otpWritten);
}

TEST_F(QH23XXVantrelTest, VantrelConfigEnableBitChangeIsProgrammedAndTheHubReset) {
    const Bytes data = {0xD1};
    // Bit 0 is clear while enabling is asked for, and this difference is what sends the call to
    // OTP. The block must start at cell 7, the beginning of the data area.
    setControl(0x00);
    EXPECT_EQ(helper(hub_).WriteVantrelConfig(hub_, data.data(), 1, 1), 1);
    EXPECT_EQ(record(hub_).lastError, 0u);
    EXPECT_EQ(otp(7, 8), kSetVantrelBit0);
    EXPECT_TRUE(seen().resetWritten);
    // Back from the reset, the hub has the bit from its configuration.
    plat::sleepMs(1000);
    EXPECT_EQ(memory("qh23xx", 0x4177, 1)[0] & 0x01, 0x01);
}

TEST_F(QH23XXVantrelTest, VantrelConfigDisabledThroughTheFilterResetsThroughTheFilter) {
    setControl(0x01);
    record(hub_).enabledThroughFilter = 1;
    LogCapture::newText();
    // Null data with length 0 is accepted, so the feature can be switched off without supplying a
    // configuration.
    EXPECT_EQ(helper(hub_).WriteVantrelConfig(hub_, nullptr, 0, 0), 1);
    EXPECT_EQ(otp(7, 8), kClearVantrelBit0);
    // With the filter flag set, the soft reset register must stay untouched; the log line below
    // shows that the other way of resetting was taken.
    EXPECT_FALSE(seen().resetWritten);
    EXPECT_NE(LogCapture::newText().find("Resetting device using VSM Hub Controller Enable command"),
              std::string::npos);
}

TEST_F(QH23XXVantrelTest, VantrelRequestLoadsTheAreaAndEnablesTheFeatureForAPortValue) {
    // No port named (bits 8 to 10 clear): nothing programmed, the load bit set, the request sent.
    setControl(0x00);
    // Bit 0x40 is clear here too, yet nothing is programmed, because 0x0023 names no port. Only
    // the load bit 0x02 is added to the register before the request goes out.
    EXPECT_EQ(helper(hub_).OrvUsbVantrel(hub_, 0x0023), 1);
    Seen s = seen();
    EXPECT_FALSE(s.otpWritten);
    EXPECT_EQ(s.others, (std::vector<Request>{{0xC1, 0x04, 0x4177, 0, {}},
                                              {0x41, 0x03, 0x4177, 0, {0x02}},
                                              {0x41, 0x08, 0x0023, 0, {}}}));
    EXPECT_EQ(firmware("qh23xx").portRole(), 0x0023);

    // A port value with the feature already enabled and the load bit set: read twice, request.
    setControl(0x42);
    EXPECT_EQ(helper(hub_).OrvUsbVantrel(hub_, 0x0123), 1);
    s = seen();
    EXPECT_FALSE(s.otpWritten);
    EXPECT_EQ(s.others, (std::vector<Request>{{0xC1, 0x04, 0x4177, 0, {}},
                                              {0xC1, 0x04, 0x4177, 0, {}},
                                              {0x41, 0x08, 0x0123, 0, {}}}));

    // A port value with the feature off: the block enabling it goes to OTP, the hub is reset.
    setControl(0x00);
    EXPECT_EQ(helper(hub_).OrvUsbVantrel(hub_, 0x0423), 1);
    s = seen();
    EXPECT_TRUE(s.otpWritten);
    EXPECT_TRUE(s.resetWritten);
    // Only the last request is compared: the Vantrel request must come after the programming and
    // the reset, whatever other register traffic lies between.
    EXPECT_EQ(s.others.back(), (Request{0x41, 0x08, 0x0423, 0, {}}));
    EXPECT_EQ(otp(7, 8), kSetVantrelBit6);
    plat::sleepMs(1000);
    EXPECT_EQ(memory("qh23xx", 0x4177, 1)[0] & 0x40, 0x40);
}

TEST_F(QH23XXVantrelTest, VantrelRequestStopsAtAFailedStep) {
    setControl(0x00);
    const struct {
        std::function<bool(const sim::SetupPacket&)> match;
        const char* logged;
    } failures[] = {
        {readAt(0x4177), "Failed to read xdata address \n"},
        {[](const sim::SetupPacket& p) { return p.bRequest == 0x00; },  // an OTP write piece
         "OTP Configuration Failed... error 4\n"},
    };
    for (const auto& f : failures) {
        // 0x0123 names a port while the feature is off, so the call has to read the register and
        // then program OTP; each row stalls one of those steps.
        stallNext(f.match);
        EXPECT_EQ(helper(hub_).OrvUsbVantrel(hub_, 0x0123), 0) << f.logged;
        const Seen s = seen();
        EXPECT_FALSE(s.resetWritten) << f.logged;
        // The list is empty when the very first read fails, so that is tested before back() is
        // used. In neither case may request 0x08 be sent.
        EXPECT_TRUE(s.others.empty() || s.others.back().request != 0x08) << f.logged;
        EXPECT_NE(LogCapture::newText().find(std::string(" - ") + f.logged + "\n"),
                  std::string::npos)
            << f.logged;
        usb().clearFaults();
    }
    EXPECT_EQ(record(hub_).lastError, 4u);
    // The stalled piece must have changed nothing: all eight cells where the block would start are
    // still zero.
    EXPECT_EQ(otp(7, 8), Bytes(8, 0x00));

    stallNext(writeAt(0x4177));
    // Without a port in the value, the only write to 0x4177 is the one setting the load bit, so
    // this stall hits exactly that step.
    EXPECT_EQ(helper(hub_).OrvUsbVantrel(hub_, 0x0023), 0);
    EXPECT_NE(LogCapture::newText().find(" - Failed to Write xdata address \n\n"), std::string::npos);
}

const Lines kRemappingLines = {
    "USB2 Dynamic Port mapping:\n",
    "0xbf8030e8 |= 0x40 \n",
    "0xbf8030fb = 0x21 \t 0x43 \t 0x65 \t 0x07 \n",
    "0xbf8030e8 |= 0x80 \n",
    "USB3 Dynamic Port mapping: \n",
    "0xbf803864 &=~ 0x01 \n",
    "0xbf803858 |= 0x01 \n",
    "0xbf803860 = 0x34 \t 0x10 \t 0x32 \t 0x09 \n",
    "0xbf803864 |= 0x01 \n",
};
// Only the low nibble of each port number counts.
const std::uint8_t kUsb2Map[7] = {1, 2, 3, 4, 5, 6, 7};
// The low nibbles are 4, 3, 0, 1, 2, 3 and 9. They are packed in pairs with the second of each
// pair on top, giving 0x34, 0x10, 0x32 and then 0x09 for the seventh port alone. The USB2 map
// packs the same way into 0x21, 0x43, 0x65 and 0x07.
const std::uint8_t kUsb3Map[7] = {0x14, 0x23, 0x00, 0x01, 0xF2, 0x03, 0x19};

TEST_F(RegisterServicesTest, PortRemappingWritesBothMapsBetweenTheirControlBitsAndListsEachStep) {
    const std::uint8_t hub = open("qh17xx");
    // Bits that the remapping doesn't own are preset to prove they survive: 0x05 gains 0x40 and
    // 0x80 and becomes 0xC5, while 0x81 goes to 0x80 and back to 0x81.
    firmware("qh17xx").memory().write(0xBF8030E8, 0x05);
    firmware("qh17xx").memory().write(0xBF803864, 0x81);
    Lines lines;
    EXPECT_EQ(helper(hub).DynamicPortRemapping(hub, kUsb2Map, kUsb3Map, lines), 1);
    EXPECT_EQ(lines, kRemappingLines);
    EXPECT_EQ(memory("qh17xx", 0xBF8030E8, 1), Bytes{0xC5});
    EXPECT_EQ(memory("qh17xx", 0xBF8030FB, 4), (Bytes{0x21, 0x43, 0x65, 0x07}));
    EXPECT_EQ(memory("qh17xx", 0xBF803858, 1), Bytes{0x01});
    EXPECT_EQ(memory("qh17xx", 0xBF803860, 4), (Bytes{0x34, 0x10, 0x32, 0x09}));
    EXPECT_EQ(memory("qh17xx", 0xBF803864, 1), Bytes{0x81});
    // The USB3 apply bit went off before its map was written and on again after it.
    std::vector<std::uint8_t> applyWrites;
    for (const Request& r : requests()) {
        if (r.request == 0x03 && r.value == 0x3864) applyWrites.push_back(r.data.at(0));
        // 0xAA isn't a byte sent to the hub but a marker for the map write, which puts its place
        // between the two apply writes into one comparable list.
        if (r.request == 0x03 && r.value == 0x3860) applyWrites.push_back(0xAA);
    }
    EXPECT_EQ(applyWrites, (std::vector<std::uint8_t>{0x80, 0xAA, 0x81}));

    for (const char* other : {"qh65xx", "qh21xx"}) {
        const std::uint8_t h = open(other);
        // An unsupported family leaves the caller's list alone, whereas a step that fails on
        // QH17XX empties it.
        Lines kept = {"earlier"};
        EXPECT_EQ(helper(h).DynamicPortRemapping(h, kUsb2Map, kUsb3Map, kept), 0) << other;
        EXPECT_EQ(kept, Lines{"earlier"});
        EXPECT_TRUE(requests().empty()) << other;
    }
}

TEST_F(RegisterServicesTest, PortRemappingFailingAtAnyStepEmptiesTheListAndUndoesNothing) {
    const std::uint8_t hub = open("qh17xx");
    const struct {
        const char* step;
        std::function<bool(const sim::SetupPacket&)> match;
        // Matching transfers to let through first. The enable and apply steps write the same
        // register, so the apply step is reached by skipping one write; the USB3 apply bit
        // likewise is written off before it is written on.
        int skip;
        const char* logged;
        // Whether the USB2 map has already reached the hub when the step fails. It then stays
        // there, since nothing is rolled back.
        bool usb2Written;
    } cases[] = {
        {"USB2 enable", readAt(0xBF8030E8), 0, "Failed to Write xdata address \n", false},
        {"USB2 map", writeAt(0xBF8030FB), 0, "Failed to Write xdata address \n", false},
        {"USB2 apply", writeAt(0xBF8030E8), 1, "Failed to Write xdata address \n", true},
        {"USB3 apply off", readAt(0xBF803864), 0, "Failed to clear bit\n", true},
        {"USB3 enable", writeAt(0xBF803858), 0, "Failed to Set bit\n", true},
        {"USB3 map", writeAt(0xBF803860), 0, "Failed to Write xdata address \n", true},
        {"USB3 apply on", writeAt(0xBF803864), 1, "Failed to Set bit\n", true},
    };
    for (const auto& c : cases) {
        // Zeroes the map directly in memory, so a map written in an earlier row can't pass for one
        // written in this row.
        firmware("qh17xx").memory().write(0xBF8030FB, std::vector<std::uint8_t>{0, 0, 0, 0});
        stallNext(c.match, c.skip);
        Lines lines = {"earlier"};
        EXPECT_EQ(helper(hub).DynamicPortRemapping(hub, kUsb2Map, kUsb3Map, lines), 0) << c.step;
        EXPECT_TRUE(lines.empty()) << c.step;
        EXPECT_NE(LogCapture::newText().find(std::string(" - ") + c.logged + "\n"),
                  std::string::npos)
            << c.step;
        EXPECT_EQ(memory("qh17xx", 0xBF8030FB, 4),
                  (c.usb2Written ? Bytes{0x21, 0x43, 0x65, 0x07} : Bytes{0, 0, 0, 0}))
            << c.step;
        // Each row starts without leftover faults, so a stall can't carry over into the next step
        // under test.
        usb().clearFaults();
    }
}

}  // namespace
}  // namespace services
