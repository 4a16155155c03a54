// The control device "\\.\QE1377_IOCTL" as the tools and others use it: versions, slots, the
// adapter's modes, lengths, rights, and the commands' answers.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel/Context.h"
#include "kernel/RequestBuffers.h"
#include "kernel/ndis/AdapterControl.h"
#include "platform/DeviceIo.h"
#include "platform/LastError.h"
#include "sim/Clock.h"
#include "tests/drivers/qe1377/UsbFixture.h"

namespace qe1377::test {
namespace {

using lan_test::block;
using lan_test::Reply;
using lan_test::request;
using lan_test::word;

constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorGenFailure = 31;

class Qe1377Control : public ::testing::Test {
protected:
    void SetUp() override { powerOn(machineWith(kToolsMayWrite)); }
    void powerOn(const std::string& description) {
        m.reset();
        m.emplace(description);
        ASSERT_TRUE(m->ok()) << m->error();
        ASSERT_NE(m->adapter(), nullptr);
    }
    Reply send(LanIoctlRequest r, std::uint32_t in = LAN_IOCTL_BUFFER_SIZE, std::uint32_t out = LAN_IOCTL_BUFFER_SIZE) {
        return m->send(r, in, out);
    }

    std::optional<UsbMachine> m;
};

// Requests failed as a whole return nothing; the others answer in the buffer.
TEST_F(Qe1377Control, VersionsAndSlots) {
    LanIoctlRequest r = request(LAN_CMD_NOP);
    r.version = 0x00020002;
    Reply reply = send(r);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, kErrorGenFailure);
    EXPECT_EQ(reply.buffer.version, 0x00020002u);

    r.version = 0x00010001;  // below 2.0: the first adapter answers
    reply = send(r);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status(), LAN_STATUS_BAD_VERSION);
    EXPECT_EQ(reply.buffer.version, LAN_IOCTL_VERSION_1_2);
    EXPECT_EQ(reply.returned, 17u);

    r.version = LAN_IOCTL_VERSION_1_2;
    EXPECT_EQ(send(r).status(), LAN_STATUS_SUCCESS);
    EXPECT_EQ(send(word(LAN_CMD_ADAPTER_MASK, 0)).returned, 28u);
    r.command = LAN_CMD_ADAPTER_MASK;
    EXPECT_EQ(send(r).status(), LAN_STATUS_FAILED);  // only versions 2.x answer it

    for (std::uint32_t slot : {1u, 95u, 96u, 0xFFFFFFFFu}) {
        reply = send(request(LAN_CMD_NOP, slot));
        EXPECT_FALSE(reply.ok) << slot;
        EXPECT_EQ(reply.error, kErrorGenFailure) << slot;
    }
    reply = send(request(LAN_CMD_ADAPTER_MASK, 57));  // the masks whatever the slot
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.buffer.data[0], 0x01);
    EXPECT_FALSE(send(request(LAN_CMD_ADAPTER_MASK), LAN_IOCTL_BUFFER_SIZE, 27).ok);
}

// What the adapter's keywords allow: DrvCmdMode 1 reads but never writes, MdioDisable with its
// bit 1 refuses the PHY commands and nothing else, DrvCmdMode 0 has no channel at all.
TEST_F(Qe1377Control, ModesOfTheAdapter) {
    powerOn(machineWith("keyword.DrvCmdMode = dword:1\n"));
    EXPECT_EQ(send(block(LAN_CMD_EEPROM_READ_BYTE, 0, 0)).status(), LAN_STATUS_SUCCESS);
    EXPECT_EQ(send(block(LAN_CMD_EEPROM_WRITE_BYTE, 0, 1), 17).status(), LAN_STATUS_NOT_ALLOWED);
    EXPECT_EQ(send(word(LAN_CMD_REG_WRITE, 0x70), 20).status(), LAN_STATUS_NOT_ALLOWED);

    powerOn(machineWith(std::string(kToolsMayWrite) + "keyword.MdioDisable = dword:3\n"));
    EXPECT_EQ(send(word(LAN_CMD_PHY_READ, 1)).status(), LAN_STATUS_NOT_ALLOWED);
    EXPECT_EQ(send(word(LAN_CMD_CABLE_TEST, 0)).status(), LAN_STATUS_NOT_ALLOWED);
    EXPECT_EQ(send(word(LAN_CMD_REG_READ, 0)).status(), LAN_STATUS_SUCCESS);

    powerOn(machineWith("keyword.DrvCmdMode = dword:0\n"));
    EXPECT_EQ(lan_test::openControlDevice(LAN_QE1377_OPEN_NAME), 0);
}

// Only the system and administrators open the device, also by a name below it; a handle without
// write access reads but never changes the adapter.
TEST_F(Qe1377Control, Rights) {
    const plat::Handle reader = lan_test::openControlDevice(LAN_QE1377_OPEN_NAME, false);
    ASSERT_NE(reader, 0);
    EXPECT_EQ(lan_test::send(reader, block(LAN_CMD_EEPROM_READ_BYTE, 0, 0)).status(), LAN_STATUS_SUCCESS);
    const Reply write = lan_test::send(reader, word(LAN_CMD_REG_WRITE, 0x70), 20);
    ASSERT_TRUE(write.ok);
    EXPECT_EQ(write.status(), LAN_STATUS_NOT_ALLOWED);
    EXPECT_NE(m->nic().peekRegister(0x70), 0u);
    plat::closeHandle(reader);

    std::string description = machineWith();
    description.replace(description.find("administrator = yes"), 19, "administrator = no");
    powerOn(description);
    for (const char* path : {LAN_QE1377_OPEN_NAME, "\\\\.\\QE1377_IOCTL\\below"}) {
        EXPECT_EQ(plat::createFile(path, plat::kGenericRead | plat::kGenericWrite, 3, 3, 0x80), plat::kInvalidHandleValue)
            << path;
        EXPECT_EQ(plat::getLastError(), kErrorAccessDenied) << path;
    }
}

// The length rules: each a request that meets it and one that does not (status 1, 17 bytes),
// plus the buffers no command may be given.
struct LengthCase {
    const char* name;
    LanIoctlRequest request;
    std::uint32_t in, out;
    bool ok;                 // the call succeeds
    std::uint32_t status;    // when it does
    std::uint32_t returned;  // when it does
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class Qe1377Lengths : public Qe1377Control, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(Qe1377Lengths, AsTheRulesSay) {
    const LengthCase& c = GetParam();
    const std::uint32_t before = m->nic().peekRegister(0x70);
    const Reply reply = send(c.request, c.in, c.out);
    ASSERT_EQ(reply.ok, c.ok) << reply.error;
    if (!c.ok) return;
    EXPECT_EQ(reply.status(), c.status);
    EXPECT_EQ(reply.returned, c.returned);
    // No answer byte is one the driver did not write (the I/O manager poisons the tail past the
    // input).
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&reply.buffer);
    for (std::uint32_t i = std::max(c.in, 16u); i < reply.returned; ++i) EXPECT_NE(bytes[i], kern::kBufferPoison) << i;
    if (c.status != LAN_STATUS_SUCCESS) {
        EXPECT_EQ(m->nic().peekRegister(0x70), before);
    }
}

LanIoctlRequest eepromBlock(std::uint16_t offset, std::uint16_t length) {
    return block(LAN_CMD_EEPROM_WRITE_BLOCK, offset, length);
}

LanIoctlRequest phy(LanIoctlCommand command, std::uint32_t spec) { return word(command, spec); }

INSTANTIATE_TEST_SUITE_P(
    Rules, Qe1377Lengths,
    ::testing::Values(
        LengthCase{"HeaderShort", request(LAN_CMD_NOP), 15, 4096, false, 0, 0},
        LengthCase{"AnswerShort", request(LAN_CMD_NOP), 4096, 16, false, 0, 0},
        LengthCase{"Nop", request(LAN_CMD_NOP), 16, 17, true, LAN_STATUS_SUCCESS, 17},
        LengthCase{"EepromBlockPastTheEnd", eepromBlock(500, 20), 36, 4096, true, LAN_STATUS_FAILED, 17},
        LengthCase{"EepromBlockEmpty", eepromBlock(0, 0), 16, 4096, true, LAN_STATUS_FAILED, 17},
        LengthCase{"EepromReadBlockOutputShort", block(LAN_CMD_EEPROM_READ_BLOCK, 0, 8), 4096, 23, true,
                   LAN_STATUS_FAILED, 17},
        LengthCase{"EepromReadBlock", block(LAN_CMD_EEPROM_READ_BLOCK, 0, 8), 16, 24, true, LAN_STATUS_SUCCESS, 24},
        LengthCase{"EepromCommandOutsideItsField", word(LAN_CMD_EEPROM_COMMAND, 0x20000001), 17, 4096, true,
                   LAN_STATUS_FAILED, 17},
        LengthCase{"RegisterReadAbove16Bits", word(LAN_CMD_REG_READ, 0x10070), 16, 4096, true, LAN_STATUS_FAILED, 17},
        LengthCase{"RegisterWriteAbove16Bits", word(LAN_CMD_REG_WRITE, 0x10070), 20, 4096, true, LAN_STATUS_FAILED, 17},
        LengthCase{"RegisterRead", word(LAN_CMD_REG_READ, 0x70), 16, 20, true, LAN_STATUS_SUCCESS, 20},
        LengthCase{"PhyReadTwoBytes", phy(LAN_CMD_PHY_READ, 2), 16, 18, true, LAN_STATUS_SUCCESS, 18},
        LengthCase{"PhyReadFourBytes", phy(LAN_CMD_PHY_READ, 0x80000002), 16, 20, true, LAN_STATUS_SUCCESS, 20},
        LengthCase{"PhyWriteExtendedWideIsTwoBytes", phy(LAN_CMD_PHY_WRITE, 0xA0000005), 20, 4096, true,
                   LAN_STATUS_FAILED, 17},
        LengthCase{"Statistics", request(LAN_CMD_STATISTICS), 16, 204, true, LAN_STATUS_SUCCESS, 204},
        LengthCase{"StatisticsShort", request(LAN_CMD_STATISTICS), 16, 203, true, LAN_STATUS_FAILED, 17},
        LengthCase{"DumpRefused", request(LAN_CMD_ADAPTER_DUMP), 16, 4096, true, LAN_STATUS_NOT_ALLOWED, 17},
        LengthCase{"Flags", request(LAN_CMD_ADAPTER_FLAGS), 16, 20, true, LAN_STATUS_SUCCESS, 20},
        LengthCase{"LinkModeWithoutItsArgument", word(LAN_CMD_SET_LINK_MODE, 0), 17, 4096, true, LAN_STATUS_FAILED, 17},
        LengthCase{"LinkStateWithoutItsArgument", request(LAN_CMD_SET_LINK_STATE), 16, 4096, true, LAN_STATUS_FAILED, 17},
        LengthCase{"CableTestOutputShort", request(LAN_CMD_CABLE_TEST), 16, 21, true, LAN_STATUS_FAILED, 17},
        LengthCase{"LinkStatistics", request(LAN_CMD_BUS_READ), 16, 80, true, LAN_STATUS_SUCCESS, 80},
        LengthCase{"BusWriteNotServed", block(LAN_CMD_BUS_WRITE, 0, 4), 20, 4096, true, LAN_STATUS_FAILED, 17},
        LengthCase{"IndirectReadNotServed", request(LAN_CMD_PHY_INDIRECT_READ), 16, 4096, true, LAN_STATUS_FAILED, 17},
        LengthCase{"UnknownCommand", request(static_cast<LanIoctlCommand>(40)), 16, 4096, true, LAN_STATUS_FAILED, 17}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Qe1377Control, Answers) {
    Reply reply = send(request(LAN_CMD_DRIVER_VERSION));
    ASSERT_EQ(reply.returned, 32u);
    std::uint32_t version[4] = {};
    std::memcpy(version, reply.buffer.data, 16);
    EXPECT_EQ(std::vector<std::uint32_t>(version, version + 4), (std::vector<std::uint32_t>{3, 5, 3, 0}));

    m->nic().setLinkCounter(15, 0xA1B2C3D4);
    reply = send(request(LAN_CMD_BUS_READ));
    std::uint32_t last = 0;
    std::memcpy(&last, reply.buffer.data + 60, 4);
    EXPECT_EQ(last, 0xA1B2C3D4u);

    reply = send(request(LAN_CMD_LOCATION));
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status(), LAN_STATUS_SUCCESS);
    EXPECT_GT(reply.returned, 16u);
    reply = send(request(LAN_CMD_ADDRESS));
    std::uint32_t port = 0;
    std::memcpy(&port, reply.buffer.data, 4);
    EXPECT_EQ(port, 1u);

    // An OTP failure answers its detail: a word controller whose status says what went wrong.
    m->nic().setFault(sim::UsbEthernetFault::OtpStuck);
    reply = send(block(LAN_CMD_OTP_READ_BLOCK, 0, 4));
    EXPECT_EQ(reply.status(), LAN_STATUS_FAILED);
    EXPECT_EQ(reply.returned, 20u);
}

// A read that fails answers zeros where its data would be, never what the buffer held (here the
// caller's own bytes; an OTP read puts its failure detail first); one that succeeds answers the
// memory's own bytes.
TEST_F(Qe1377Control, ReadsAnswerZerosWhereTheyFail) {
    struct Case {
        const char* name;
        LanIoctlRequest request;
        std::function<void(sim::UsbEthernetController&)> fault;
        std::uint32_t returned;
        std::uint32_t zeroFrom;
    };
    const Case cases[] = {
        {"EepromStuck", block(LAN_CMD_EEPROM_READ_BLOCK, 0, 8),
         [](auto& nic) { nic.setFault(sim::UsbEthernetFault::EepromStuck); }, 24, 16},
        {"EepromDataStalls", block(LAN_CMD_EEPROM_READ_BLOCK, 4, 8),
         [](auto& nic) { nic.failRegisterAccess(sim::RegisterFailure::Stall, -1, 0, 0x44); }, 24, 16},
        {"PhyTwoBytes", word(LAN_CMD_PHY_READ, 2),
         [](auto& nic) { nic.failRegisterAccess(sim::RegisterFailure::Stall, -1, 0, 0x124); }, 18, 16},
        {"PhyFourBytes", word(LAN_CMD_PHY_READ, 0x80000002),
         [](auto& nic) { nic.failRegisterAccess(sim::RegisterFailure::Stall, -1, 0, 0x124); }, 20, 16},
        {"OtpStuck", block(LAN_CMD_OTP_READ_BLOCK, 0, 12),
         [](auto& nic) { nic.setFault(sim::UsbEthernetFault::OtpStuck); }, 28, 20},
        {"OtpPastTheEnd", block(LAN_CMD_OTP_READ_BLOCK, 508, 8), [](auto&) {}, 24, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        powerOn(machineWith(kToolsMayWrite));
        c.fault(m->nic());
        LanIoctlRequest r = c.request;
        std::memset(r.data, 0x5A, sizeof r.data);
        const Reply reply = send(r);
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.status(), LAN_STATUS_FAILED);
        ASSERT_EQ(reply.returned, c.returned);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&reply.buffer);
        for (std::uint32_t i = c.zeroFrom; i < c.returned; ++i) EXPECT_EQ(bytes[i], 0) << i;
    }

    powerOn(machineWith(std::string(kToolsMayWrite) + "otp.2 = 11 22 33 44 55\n"));
    LanIoctlRequest r = block(LAN_CMD_OTP_READ_BLOCK, 1, 8);
    std::memset(r.data, 0x5A, sizeof r.data);
    const Reply reply = send(r);
    ASSERT_EQ(reply.status(), LAN_STATUS_SUCCESS);
    ASSERT_EQ(reply.returned, 24u);
    EXPECT_EQ(std::vector<std::uint8_t>(reply.buffer.data, reply.buffer.data + 8),
              (std::vector<std::uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x00}));
}

// A register address above 16 bits is refused before anything reaches the device, never cut down
// to its low half.
TEST_F(Qe1377Control, RegisterAddressAbove16BitsSendsNothing) {
    for (LanIoctlCommand command : {LAN_CMD_REG_READ, LAN_CMD_REG_WRITE}) {
        m->tree().clearTransferLog();
        LanIoctlRequest r = word(command, 0x10070);
        EXPECT_EQ(send(r, 20).status(), LAN_STATUS_FAILED) << command;
        for (const sim::TransferRecord& t : m->tree().transferLog()) {
            EXPECT_NE(t.setup.wIndex, 0x70) << command;
        }
    }
}

// One command at a time on an adapter: a second meets status 4 while a cable test sleeps
// between its polls; afterwards the link stays marked down until the next link poll finds it.
TEST_F(Qe1377Control, TwoCommandsAtOnce) {
    kern::sleepFor(3 * sim::kSecond);
    ASSERT_FALSE(m->adapter()->anyFlag(flag::kLinkDown));
    Reply test;
    bool done = false;
    const plat::Handle handle = m->handle();
    kern::queueContext(kern::ContextKind::User, "tool", [&] {
        test = lan_test::send(handle, request(LAN_CMD_CABLE_TEST));
        done = true;
    });
    kern::sleepFor(500 * sim::kMillisecond);
    ASSERT_FALSE(done);
    EXPECT_EQ(send(request(LAN_CMD_NOP)).status(), LAN_STATUS_BUSY);
    EXPECT_TRUE(m->adapter()->anyFlag(flag::kControlCommandRunning));
    kern::waitUntil([&] { return done; }, std::nullopt, "cable test");
    ASSERT_TRUE(test.ok);
    EXPECT_EQ(test.status(), LAN_STATUS_SUCCESS);
    ASSERT_EQ(test.returned, 22u);
    std::uint16_t words[3] = {};
    std::memcpy(words, test.buffer.data, 6);
    EXPECT_EQ(words[0], 0x1111);  // each pair terminated
    EXPECT_EQ(send(request(LAN_CMD_NOP)).status(), LAN_STATUS_SUCCESS);
    EXPECT_TRUE(m->adapter()->anyFlag(flag::kLinkDown));
    kern::sleepFor(5 * sim::kSecond);
    EXPECT_FALSE(m->adapter()->anyFlag(flag::kLinkDown));
    EXPECT_EQ(m->linkIndications(), (std::vector<std::uint32_t>{kMediaConnected, kMediaDisconnected, kMediaConnected}));
}

// Link state and link mode: a state already in place changes nothing; a mode advertises that
// mode alone and negotiates again.
TEST_F(Qe1377Control, LinkStateAndMode) {
    kern::sleepFor(3 * sim::kSecond);
    LanIoctlRequest up = request(LAN_CMD_SET_LINK_STATE);
    up.data[0] = 1;
    EXPECT_EQ(send(up, 20).status(), LAN_STATUS_SUCCESS);
    EXPECT_EQ(m->linkIndications().size(), 1u);
    EXPECT_EQ(send(request(LAN_CMD_SET_LINK_STATE), 20).status(), LAN_STATUS_SUCCESS);
    EXPECT_EQ(m->linkIndications().back(), kMediaDisconnected);

    for (std::uint32_t mode : {0u, 6u}) {
        LanIoctlRequest bad = request(LAN_CMD_SET_LINK_MODE);
        std::memcpy(bad.data, &mode, 4);
        EXPECT_EQ(send(bad, 20).status(), LAN_STATUS_FAILED) << mode;
    }
    LanIoctlRequest mode = request(LAN_CMD_SET_LINK_MODE);
    mode.data[0] = 4;  // 100 Mb/s full duplex
    const Reply reply = send(mode, 20);
    EXPECT_EQ(reply.status(), LAN_STATUS_SUCCESS);
    EXPECT_EQ(reply.buffer.data[0], 0);
    EXPECT_EQ(m->nic().phy().read(4) & 0x1E0, 0x100);
    EXPECT_EQ(m->nic().phy().read(9) & 0x300, 0);
    // The negotiation takes 2 s; the watchdog (it polls every second, after the counters) sees
    // the link within its next two polls.
    kern::sleepFor(sim::kAutoNegotiationTime + 1500 * sim::kMillisecond);
    EXPECT_FALSE(m->adapter()->anyFlag(flag::kLinkDown));
    EXPECT_EQ(m->adapter()->linkSpeed, kSpeed100);
    EXPECT_EQ(m->adapter()->linkDuplex, kDuplexFull);
}

}  // namespace
}  // namespace qe1377::test
