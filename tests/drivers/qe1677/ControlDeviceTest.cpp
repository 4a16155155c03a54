// The control device as the tools use it: "\\.\QE1677_IOCTL" opened by an administrator, one
// 4096-byte request per call, on adapters the driver brought up through plug and play.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kernel/Context.h"
#include "kernel/RequestBuffers.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/pci/PciBus.h"
#include "platform/DeviceIo.h"
#include "platform/LastError.h"
#include "sim/Clock.h"
#include "sim/pcie/PcieBus.h"
#include "tests/drivers/qe1677/ControlFixture.h"

namespace qe1677::test {
namespace {

constexpr char kAdministrator[] = "[machine]\nadministrator = yes\n";
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorGenFailure = 31;

std::string nic(const std::string& name, int device, std::string_view extra = {}) {
    return "[pcie " + name + "]\nat = 1:" + std::to_string(device) + ".0\n" + std::string(extra);
}

LanIoctlRequest block(LanIoctlCommand command, std::uint16_t offset, std::uint16_t length, std::uint32_t slot = 0) {
    LanIoctlRequest r = request(command, slot);
    r.setBlock(offset, length);
    return r;
}

LanIoctlRequest word(LanIoctlCommand command, std::uint32_t argument, std::uint32_t slot = 0) {
    LanIoctlRequest r = request(command, slot);
    r.argument = argument;
    return r;
}

// The tools' EEPROM and OTP sequences, built from single requests as they build them.
class Tools {
public:
    explicit Tools(ControlMachine& m, std::uint32_t slot = 0) : m_(m), slot_(slot) {}

    bool command(LanIoctlCommand c, std::uint32_t argument) {
        const Reply r = m_.send(word(c, argument, slot_), 17);
        return r.ok && r.status() == LAN_STATUS_SUCCESS;
    }
    bool eepromWrite(std::uint16_t offset, const std::vector<std::uint8_t>& data) {
        if (!command(LAN_CMD_EEPROM_COMMAND, LAN_EEPROM_WRITE_ENABLE)) return false;
        LanIoctlRequest r = block(LAN_CMD_EEPROM_WRITE_BLOCK, offset, static_cast<std::uint16_t>(data.size()), slot_);
        std::memcpy(r.data, data.data(), data.size());
        const Reply reply = m_.send(r, static_cast<std::uint32_t>(16 + data.size()));
        const bool disabled = command(LAN_CMD_EEPROM_COMMAND, LAN_EEPROM_WRITE_DISABLE);
        return reply.ok && reply.status() == LAN_STATUS_SUCCESS && disabled;
    }
    std::vector<std::uint8_t> read(LanIoctlCommand c, std::uint16_t offset, std::uint16_t length) {
        const Reply r = m_.send(block(c, offset, length, slot_));
        if (!r.ok || r.status() != LAN_STATUS_SUCCESS) return {};
        return {r.buffer.data, r.buffer.data + length};
    }
    // The size probe: 0xFF and back at 0, the complement at 256, then whether 0 followed it.
    int probeSize() {
        const auto first = read(LAN_CMD_EEPROM_READ_BLOCK, 0, 1);
        if (first.empty() || !eepromWrite(0, {0xFF}) || !eepromWrite(0, first)) return 0;
        const auto saved = read(LAN_CMD_EEPROM_READ_BLOCK, 256, 1);
        if (saved.empty() || !eepromWrite(256, {static_cast<std::uint8_t>(~first[0])})) return 0;
        const auto again = read(LAN_CMD_EEPROM_READ_BLOCK, 0, 1);
        const int size = again.empty() ? 0 : again[0] == first[0] ? 512 : 256;
        if (!eepromWrite(256, saved) || !eepromWrite(0, first)) return 0;
        return size;
    }

private:
    ControlMachine& m_;
    std::uint32_t slot_;
};

class Qe1677Control : public ::testing::Test {
protected:
    void powerOn(const std::string& description) {
        m.reset();
        m.emplace(description);
        ASSERT_TRUE(m->ok()) << m->error();
    }
    void SetUp() override { powerOn(std::string(kAdministrator) + nic("nic", 0)); }
    void TearDown() override { m.reset(); }

    std::optional<ControlMachine> m;
};

// EEPROM as the tools program it: enable, block, disable; read back; and a new machine on the
// same state reads the same bytes.
TEST_F(Qe1677Control, EepromAsTheToolsProgramIt) {
    Tools tools(*m);
    std::vector<std::uint8_t> image(300);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
    image[0] = 0xA5;
    ASSERT_TRUE(tools.eepromWrite(0, image));
    EXPECT_EQ(tools.read(LAN_CMD_EEPROM_READ_BLOCK, 0, 300), image);

    m->restart();
    ASSERT_TRUE(m->ok()) << m->error();
    Tools again(*m);
    EXPECT_EQ(again.read(LAN_CMD_EEPROM_READ_BLOCK, 0, 300), image);
    // The bring-up took the address from the image it found.
    ASSERT_NE(m->adapter(0), nullptr);
    EXPECT_EQ(m->adapter(0)->permanentAddress[0], image[1]);
}

TEST_F(Qe1677Control, AnEepromWriteWithoutEnableChangesNothing) {
    Tools tools(*m);
    const auto before = tools.read(LAN_CMD_EEPROM_READ_BLOCK, 0, 4);
    LanIoctlRequest r = block(LAN_CMD_EEPROM_WRITE_BLOCK, 0, 4);
    std::memset(r.data, 0x3C, 4);
    const Reply reply = m->send(r, 20);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(tools.read(LAN_CMD_EEPROM_READ_BLOCK, 0, 4), before);
}

TEST_F(Qe1677Control, TheToolsSizeProbe) {
    EXPECT_EQ(Tools(*m).probeSize(), 512);
    powerOn(std::string(kAdministrator) + nic("small", 0, "eeprom = 256\neeprom.0 = A5 02 00 00 00 00 09\n"));
    Tools tools(*m);
    EXPECT_EQ(tools.probeSize(), 256);
    EXPECT_EQ(tools.read(LAN_CMD_EEPROM_READ_BLOCK, 0, 7),
              (std::vector<std::uint8_t>{0xA5, 0x02, 0x00, 0x00, 0x00, 0x00, 0x09}));
}

TEST_F(Qe1677Control, OtpPowerUpReadProgramPowerDown) {
    Tools tools(*m);
    ASSERT_TRUE(tools.command(LAN_CMD_OTP_COMMAND, LAN_OTP_BEFORE_READ));
    EXPECT_EQ(tools.read(LAN_CMD_OTP_READ_BLOCK, 0, 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    ASSERT_TRUE(tools.command(LAN_CMD_OTP_COMMAND, LAN_OTP_BEFORE_PROGRAM));
    LanIoctlRequest w = block(LAN_CMD_OTP_WRITE_BLOCK, 0, 3);
    const std::uint8_t image[] = {0xF3, 0x02, 0x44};
    std::memcpy(w.data, image, 3);
    const Reply written = m->send(w, 19);
    ASSERT_TRUE(written.ok);
    EXPECT_EQ(written.status(), LAN_STATUS_SUCCESS);
    EXPECT_EQ(tools.read(LAN_CMD_OTP_READ_BLOCK, 0, 3), (std::vector<std::uint8_t>{0xF3, 0x02, 0x44}));
    ASSERT_TRUE(tools.command(LAN_CMD_OTP_COMMAND, LAN_OTP_POWER_DOWN));
    const Reply down = m->send(block(LAN_CMD_OTP_READ_BLOCK, 0, 3));
    ASSERT_TRUE(down.ok);
    EXPECT_EQ(down.status(), LAN_STATUS_FAILED);
    EXPECT_EQ(down.returned, 19u);
    EXPECT_EQ(std::vector<std::uint8_t>(down.buffer.data, down.buffer.data + 3), (std::vector<std::uint8_t>{0, 0, 0}));
}

// Versions: 2.2 and above fail whole; below 2.0 other than 1.2 answer status 5 and 1.2; 1.2 goes
// to the default adapter whatever the slot says.
TEST_F(Qe1677Control, Versions) {
    struct Row {
        std::uint32_t version, slot;
        bool ok;
        std::uint32_t returned, status, versionBack;
    };
    const Row rows[] = {
        {0x00020002, 0, false, 0, 0, 0},
        {0x00030000, 0, false, 0, 0, 0},
        {0x00010000, 0, true, 17, LAN_STATUS_BAD_VERSION, 0x00010002},
        {0x00010002, 77, true, 32, LAN_STATUS_SUCCESS, 0x00010002},
        {0x00020000, 0, true, 32, LAN_STATUS_SUCCESS, 0x00020000},
        {0x00020001, 96, false, 0, 0, 0},
        {0x00020001, 1, false, 0, 0, 0},  // an empty slot
    };
    for (const Row& r : rows) {
        LanIoctlRequest q = request(LAN_CMD_DRIVER_VERSION, r.slot);
        q.version = r.version;
        const Reply reply = m->send(q);
        EXPECT_EQ(reply.ok, r.ok) << std::hex << r.version;
        EXPECT_EQ(reply.returned, r.returned) << std::hex << r.version;
        if (!r.ok) continue;
        EXPECT_EQ(reply.status(), r.status) << std::hex << r.version;
        EXPECT_EQ(reply.buffer.version, r.versionBack) << std::hex << r.version;
    }
    const Reply version = m->send(request(LAN_CMD_DRIVER_VERSION));
    const std::uint32_t expected[] = {1, 1, 3, 0};
    EXPECT_EQ(std::memcmp(version.buffer.data, expected, sizeof expected), 0);
}

// Slots: two adapters in slots 0 and 1; the device goes with the last adapter and comes back
// with the next, whose adapter takes slot 0.
TEST_F(Qe1677Control, SlotsAndTheDeviceRecreated) {
    powerOn(std::string(kAdministrator) + nic("a", 0) + nic("b", 1, "eeprom.0 = A5 02 00 00 00 00 0B\n"));
    Reply mask = m->send(request(LAN_CMD_ADAPTER_MASK), 4096, 27);
    EXPECT_FALSE(mask.ok);
    mask = m->send(request(LAN_CMD_ADAPTER_MASK), 4096, 28);
    ASSERT_TRUE(mask.ok);
    EXPECT_EQ(mask.returned, 28u);
    const std::uint32_t both[] = {0x3, 0, 0};
    EXPECT_EQ(std::memcmp(mask.buffer.data, both, sizeof both), 0);
    Tools second(*m, 1);
    EXPECT_EQ(second.read(LAN_CMD_EEPROM_READ_BLOCK, 6, 1), (std::vector<std::uint8_t>{0x0B}));

    m->removeAll();
    EXPECT_EQ(m->open(), 0u);  // no device without an adapter
    ASSERT_EQ(kern::startPciBus(sim::machine().pcie()), kern::status::kSuccess);
    mask = m->send(request(LAN_CMD_ADAPTER_MASK));
    ASSERT_TRUE(mask.ok);
    EXPECT_EQ(std::memcmp(mask.buffer.data, both, sizeof both), 0);
}

// 96 slots: the 97th adapter comes up like the others and cannot be reached.
TEST_F(Qe1677Control, The97thAdapterHasNoSlot) {
    std::string description = kAdministrator;
    for (int i = 0; i < 97; ++i) {
        description += "[pcie n" + std::to_string(i) + "]\nat = " + std::to_string(1 + i / 32) + ":" +
                       std::to_string(i % 32) + ".0\n";
    }
    powerOn(description);
    ASSERT_NE(m->adapter(96), nullptr);
    EXPECT_EQ(m->adapter(96)->kw.drvCmdMode, 2u);
    const Reply mask = m->send(request(LAN_CMD_ADAPTER_MASK));
    const std::uint32_t full[] = {~0u, ~0u, ~0u};
    EXPECT_EQ(std::memcmp(mask.buffer.data, full, sizeof full), 0);
    EXPECT_EQ(m->send(request(LAN_CMD_NOP, 95)).status(), LAN_STATUS_SUCCESS);
    EXPECT_FALSE(m->send(request(LAN_CMD_NOP, 96)).ok);
}

// DrvCmdMode 1 refuses the write commands with status 2; MdioDisable bit 1 the PHY commands.
TEST_F(Qe1677Control, ModesRefuseTheirCommands) {
    powerOn(std::string(kAdministrator) + nic("nic", 0, "keyword.DrvCmdMode = dword:1\n"));
    struct Row {
        LanIoctlRequest request;
        std::uint32_t in;
        std::uint32_t status;
    };
    const Row readOnly[] = {
        {block(LAN_CMD_EEPROM_READ_BLOCK, 0, 4), 4096, LAN_STATUS_SUCCESS},
        {block(LAN_CMD_EEPROM_WRITE_BLOCK, 0, 4), 20, LAN_STATUS_NOT_ALLOWED},
        {block(LAN_CMD_PHY_INDIRECT_READ, 0x10, 0), 4096, LAN_STATUS_SUCCESS},
        {block(LAN_CMD_PHY_INDIRECT_WRITE, 0x10, 0), 18, LAN_STATUS_NOT_ALLOWED},
        {word(LAN_CMD_REG_WRITE, 0x18), 20, LAN_STATUS_NOT_ALLOWED},
    };
    for (const Row& r : readOnly) {
        const Reply reply = m->send(r.request, r.in);
        ASSERT_TRUE(reply.ok) << r.request.command;
        EXPECT_EQ(reply.status(), r.status) << r.request.command;
    }

    powerOn(std::string(kAdministrator) + nic("nic", 0, "keyword.MdioDisable = dword:3\n"));
    EXPECT_EQ(m->send(word(LAN_CMD_PHY_READ, 2)).status(), LAN_STATUS_NOT_ALLOWED);
    EXPECT_EQ(m->send(block(LAN_CMD_PHY_INDIRECT_READ, 0x10, 0)).status(), LAN_STATUS_SUCCESS);

    powerOn(std::string(kAdministrator) + nic("nic", 0, "keyword.DrvCmdMode = dword:0\n"));
    EXPECT_EQ(m->open(), 0u);
}

// Lengths: the table's rules, the safe minimum of header and one answer byte, and the arguments
// the set-link and cable commands read.
TEST_F(Qe1677Control, Lengths) {
    struct Row {
        const char* what;
        LanIoctlRequest request;
        std::uint32_t in, out;
        bool ok;
        std::uint32_t status, returned;
    };
    LanIoctlRequest mode5 = request(LAN_CMD_SET_LINK_MODE);
    mode5.data[0] = 5;
    LanIoctlRequest mode6 = request(LAN_CMD_SET_LINK_MODE);
    mode6.data[0] = 6;
    const Row rows[] = {
        {"input below the header", request(LAN_CMD_NOP), 15, 4096, false, 0, 0},
        {"output below 17", request(LAN_CMD_NOP), 4096, 16, false, 0, 0},
        {"nop", request(LAN_CMD_NOP), 16, 17, true, LAN_STATUS_SUCCESS, 17},
        {"write byte with 18", block(LAN_CMD_EEPROM_WRITE_BYTE, 3, 0), 18, 4096, true, LAN_STATUS_FAILED, 17},
        {"block of 0", block(LAN_CMD_EEPROM_READ_BLOCK, 0, 0), 4096, 17, true, LAN_STATUS_FAILED, 16},
        {"block beyond out", block(LAN_CMD_EEPROM_READ_BLOCK, 0, 8), 4096, 23, true, LAN_STATUS_FAILED, 17},
        {"version out 31", request(LAN_CMD_DRIVER_VERSION), 4096, 31, true, LAN_STATUS_FAILED, 17},
        {"statistics", request(LAN_CMD_STATISTICS), 4096, 212, true, LAN_STATUS_SUCCESS, 212},
        {"phy 31+29: two bytes", word(LAN_CMD_PHY_READ, 0xA0000002), 4096, 18, true, LAN_STATUS_SUCCESS, 18},
        {"phy 31: four bytes", word(LAN_CMD_PHY_READ, 0x80000002), 4096, 19, true, LAN_STATUS_FAILED, 17},
        {"link mode in 19", mode5, 19, 4096, true, LAN_STATUS_FAILED, 17},
        {"link mode 6", mode6, 20, 4096, true, LAN_STATUS_FAILED, 17},
        {"link state in 16", request(LAN_CMD_SET_LINK_STATE), 16, 4096, true, LAN_STATUS_FAILED, 17},
        {"cable test out 21", request(LAN_CMD_CABLE_TEST), 4096, 21, true, LAN_STATUS_FAILED, 17},
        {"unknown command", request(static_cast<LanIoctlCommand>(32)), 4096, 4096, true, LAN_STATUS_FAILED, 17},
    };
    for (const Row& r : rows) {
        const Reply reply = m->send(r.request, r.in, r.out);
        EXPECT_EQ(reply.ok, r.ok) << r.what;
        EXPECT_EQ(reply.returned, r.returned) << r.what;
        EXPECT_LE(reply.returned, r.out) << r.what;
        if (r.ok) {
            EXPECT_EQ(reply.status(), r.status) << r.what;
        }
    }
    // The refused write byte wrote nothing.
    EXPECT_EQ(Tools(*m).read(LAN_CMD_EEPROM_READ_BLOCK, 3, 1), (std::vector<std::uint8_t>{0xFF}));
}

// Registers and configuration space: aligned addresses inside the window; the channels' bus
// address registers, the command register and the BARs are the system's.
TEST_F(Qe1677Control, RegisterAndBusArguments) {
    struct Row {
        const char* what;
        LanIoctlRequest request;
        std::uint32_t in;
        std::uint32_t status;
    };
    LanIoctlRequest busWrite = block(LAN_CMD_BUS_WRITE, 0x04, 2);
    LanIoctlRequest barWrite = block(LAN_CMD_BUS_WRITE, 0x0E, 4);
    LanIoctlRequest capWrite = block(LAN_CMD_BUS_WRITE, 0x3C, 1);
    const Row rows[] = {
        {"read unaligned", word(LAN_CMD_REG_READ, 0x102), 4096, LAN_STATUS_FAILED},
        {"read past the window", word(LAN_CMD_REG_READ, 0x2000), 4096, LAN_STATUS_FAILED},
        {"read", word(LAN_CMD_REG_READ, 0x000), 4096, LAN_STATUS_SUCCESS},
        {"ring base", word(LAN_CMD_REG_WRITE, 0xC4C), 20, LAN_STATUS_NOT_ALLOWED},
        {"head write-back", word(LAN_CMD_REG_WRITE, 0xD50), 20, LAN_STATUS_NOT_ALLOWED},
        {"receive channel 3 head write-back", word(LAN_CMD_REG_WRITE, 0xD14), 20, LAN_STATUS_NOT_ALLOWED},
        {"tail index", word(LAN_CMD_REG_WRITE, 0xC5C), 20, LAN_STATUS_SUCCESS},
        {"write unaligned", word(LAN_CMD_REG_WRITE, 0x11A), 20, LAN_STATUS_FAILED},
        {"bus read past 4096", block(LAN_CMD_BUS_READ, 4090, 8), 4096, LAN_STATUS_FAILED},
        {"bus read", block(LAN_CMD_BUS_READ, 0, 64), 4096, LAN_STATUS_SUCCESS},
        {"command register", busWrite, 18, LAN_STATUS_NOT_ALLOWED},
        {"into BAR0", barWrite, 20, LAN_STATUS_NOT_ALLOWED},
        {"interrupt line", capWrite, 17, LAN_STATUS_SUCCESS},
    };
    for (const Row& r : rows) {
        const Reply reply = m->send(r.request, r.in);
        ASSERT_TRUE(reply.ok) << r.what;
        EXPECT_EQ(reply.status(), r.status) << r.what;
    }
    const Reply id = m->send(word(LAN_CMD_REG_READ, 0x000));
    EXPECT_EQ(id.returned, 20u);
    std::uint32_t value = 0;
    std::memcpy(&value, id.buffer.data, 4);
    EXPECT_EQ(value >> 16, 0x1607u);
}

// Configuration bits under the running driver: a write that would change the power state, MSI-X
// enable or the link control register (capabilities at 0x40, 0x50, 0x70) is refused; one that
// leaves them as they are goes through.
TEST_F(Qe1677Control, ConfigurationWritesKeepWhatTheDriverRunsOn) {
    const auto current = [&](std::uint16_t offset) {
        const Reply read = m->send(block(LAN_CMD_BUS_READ, offset, 2), 4096);
        EXPECT_EQ(read.status(), LAN_STATUS_SUCCESS);
        return std::array<std::uint8_t, 2>{read.buffer.data[0], read.buffer.data[1]};
    };
    const auto write = [&](std::uint16_t offset, std::vector<std::uint8_t> bytes) {
        LanIoctlRequest q = block(LAN_CMD_BUS_WRITE, offset, static_cast<std::uint16_t>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), q.data);
        return m->send(q, static_cast<std::uint32_t>(16 + bytes.size())).status();
    };
    const std::array<std::uint8_t, 2> power = current(0x44), msix = current(0x52), link = current(0x80);
    ASSERT_EQ(power[0] & 0x03, 0);    // D0
    ASSERT_EQ(msix[1] & 0x80, 0x80);  // MSI-X on
    const struct {
        const char* what;
        std::uint16_t offset;
        std::vector<std::uint8_t> bytes;
        std::uint32_t status;
    } rows[] = {
        {"to D3hot", 0x44, {static_cast<std::uint8_t>(power[0] | 0x03), power[1]}, LAN_STATUS_NOT_ALLOWED},
        {"power state as it is", 0x44, {power[0], power[1]}, LAN_STATUS_SUCCESS},
        {"MSI-X off", 0x53, {static_cast<std::uint8_t>(msix[1] & 0x7F)}, LAN_STATUS_NOT_ALLOWED},
        {"MSI-X off within a dword", 0x50, {0x11, 0x70, msix[0], static_cast<std::uint8_t>(msix[1] & 0x7F)},
         LAN_STATUS_NOT_ALLOWED},
        {"link control, clock power management", 0x81, {static_cast<std::uint8_t>(link[1] ^ 0x01)},
         LAN_STATUS_NOT_ALLOWED},
        {"link control as it is", 0x80, {link[0], link[1]}, LAN_STATUS_SUCCESS},
    };
    for (const auto& r : rows) EXPECT_EQ(write(r.offset, r.bytes), r.status) << r.what;
    EXPECT_EQ(current(0x44), power);
    EXPECT_EQ(current(0x52), msix);
    EXPECT_EQ(current(0x80), link);
}

// Rights: only administrators open the device, also by a name below it; a handle without write
// access may not send a write command.
TEST_F(Qe1677Control, RightsOfTheCaller) {
    const plat::Handle readOnly = m->open(false);
    ASSERT_NE(readOnly, 0u);
    const Reply refused = m->send(word(LAN_CMD_EEPROM_COMMAND, LAN_EEPROM_WRITE_ENABLE), 17, 4096, readOnly);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, kErrorAccessDenied);
    EXPECT_TRUE(m->send(request(LAN_CMD_NOP), 4096, 4096, readOnly).ok);
    plat::closeHandle(readOnly);

    powerOn(std::string("[machine]\nadministrator = no\n") + nic("nic", 0));
    for (const char* path : {LAN_QE1677_OPEN_NAME, "\\\\.\\QE1677_IOCTL\\below"}) {
        EXPECT_EQ(plat::createFile(path, plat::kGenericRead | plat::kGenericWrite, 3, 3, 0), plat::kInvalidHandleValue)
            << path;
        EXPECT_EQ(plat::getLastError(), kErrorAccessDenied) << path;
    }
}

// Answers carry no byte the driver did not write: the system buffer's poison never comes back,
// and a failed block read answers zeros for the bytes it did not read.
TEST_F(Qe1677Control, NoPoisonReturned) {
    const LanIoctlRequest requests[] = {
        request(LAN_CMD_NOP),
        block(LAN_CMD_OTP_READ_BLOCK, 0, 64),  // fails: the OTP is powered down
        block(LAN_CMD_EEPROM_READ_BLOCK, 500, 64),
        word(LAN_CMD_PHY_READ, 0x00000002),
        request(LAN_CMD_STATISTICS),
        request(LAN_CMD_CABLE_TEST),
        block(LAN_CMD_BUS_READ, 4000, 96),
    };
    for (const LanIoctlRequest& r : requests) {
        for (std::uint32_t in : {16u, 17u}) {
            const Reply reply = m->send(r, in, 4096);
            ASSERT_TRUE(reply.ok) << r.command;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&reply.buffer);
            for (std::uint32_t i = in; i < reply.returned; ++i) {
                ASSERT_NE(bytes[i], kern::kBufferPoison) << "command " << r.command << " byte " << i;
            }
        }
    }
}

// The dump holds the context with every pointer and handle zeroed.
TEST_F(Qe1677Control, AdapterDumpShowsNoAddress) {
    PcieAdapter* adapter = m->adapter(0);
    ASSERT_NE(adapter, nullptr);
    // Bytes that belong to no field of numbers (here the padding before a pointer) read 0 too:
    // the dump names what it copies rather than what it clears.
    auto* const padding = reinterpret_cast<std::uint8_t*>(&adapter->hasMessageInterrupt) + 1;
    const auto paddingSize = reinterpret_cast<std::uint8_t*>(&adapter->pmCapability) - padding;
    ASSERT_GT(paddingSize, 0);
    std::fill_n(padding, paddingSize, std::uint8_t{0xA5});
    const auto paddingAt = static_cast<std::size_t>(padding - reinterpret_cast<std::uint8_t*>(adapter));
    adapter->linkCounter = 0x12345678;
    const Reply small = m->send(request(LAN_CMD_ADAPTER_DUMP), 4096, 4096);
    ASSERT_TRUE(small.ok);
    EXPECT_EQ(small.status(), LAN_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.buffer.data[0], 16);
    const std::uint32_t size = sizeof(PcieAdapter);
    std::vector<std::uint8_t> buffer(20 + size);
    LanIoctlRequest q = request(LAN_CMD_ADAPTER_DUMP);
    std::memcpy(buffer.data(), &q, 16);
    std::uint32_t returned = 0;
    const plat::Handle h = m->open();
    ASSERT_TRUE(plat::deviceIoControl(h, IOCTL_LAN_CONTROL, buffer.data(), 16, buffer.data(),
                                      static_cast<std::uint32_t>(buffer.size()), &returned));
    plat::closeHandle(h);
    EXPECT_EQ(returned, 20 + size);
    std::uint32_t dumped = 0;
    std::memcpy(&dumped, buffer.data() + 16, 4);
    EXPECT_EQ(dumped, size);
    for (std::ptrdiff_t i = 0; i < paddingSize; ++i) EXPECT_EQ(buffer[20 + paddingAt + static_cast<std::size_t>(i)], 0) << i;
    std::uint32_t counter = 0;  // a field of numbers keeps its place
    std::memcpy(&counter, buffer.data() + 20 + (reinterpret_cast<std::uint8_t*>(&adapter->linkCounter) -
                                                 reinterpret_cast<std::uint8_t*>(adapter)),
                4);
    EXPECT_EQ(counter, 0x12345678u);
    const std::uintptr_t addresses[] = {reinterpret_cast<std::uintptr_t>(adapter),
                                        reinterpret_cast<std::uintptr_t>(adapter->adapterHandle),
                                        reinterpret_cast<std::uintptr_t>(adapter->physicalDevice),
                                        reinterpret_cast<std::uintptr_t>(adapter->interruptHandle),
                                        reinterpret_cast<std::uintptr_t>(adapter->txQueues[0])};
    for (std::size_t at = 20; at + sizeof(std::uintptr_t) <= buffer.size(); ++at) {
        std::uintptr_t value = 0;
        std::memcpy(&value, buffer.data() + at, sizeof value);
        const auto begin = reinterpret_cast<std::uintptr_t>(adapter);
        ASSERT_FALSE(value >= begin && value < begin + size) << "at " << at;  // nothing into the context
        for (std::uintptr_t address : addresses) {
            if (address) {
                ASSERT_NE(value, address) << "at " << at;
            }
        }
    }
}

// A cable test sleeps a second between its polls: a second user context meanwhile finds the
// adapter busy; afterwards commands run again, the link-down flag stays and the test's is gone.
TEST_F(Qe1677Control, BusyDuringACableTest) {
    kern::sleepFor(3 * sim::kSecond);  // the negotiation ends and the link watchdog sees it
    ASSERT_NE(m->adapter(0), nullptr);
    ASSERT_EQ(m->adapter(0)->pendingLinkMode, 0);
    Reply test;
    bool done = false;
    kern::queueContext(kern::ContextKind::User, "tool", [&] {
        test = m->send(request(LAN_CMD_CABLE_TEST));
        done = true;
    });
    kern::sleepFor(500 * sim::kMillisecond);
    ASSERT_FALSE(done);
    EXPECT_EQ(m->send(request(LAN_CMD_NOP)).status(), LAN_STATUS_BUSY);
    kern::waitUntil([&] { return done; }, std::nullopt, "cable test");
    ASSERT_TRUE(test.ok);
    EXPECT_EQ(test.status(), LAN_STATUS_SUCCESS);
    EXPECT_EQ(test.returned, 22u);
    EXPECT_EQ(m->send(request(LAN_CMD_NOP)).status(), LAN_STATUS_SUCCESS);
    const std::uint32_t flags = m->adapter(0)->flags.load();
    EXPECT_EQ(flags & flag::kLinkDown, flag::kLinkDown);
    EXPECT_EQ(flags & flag::kCableTestRunning, 0u);
}

// A reset asked for during a cable test brings the PHY up again only once the test is over (both
// are link sequences): the test reports what it measured, as it does without the reset.
TEST_F(Qe1677Control, AResetDuringACableTestWaitsForIt) {
    kern::sleepFor(3 * sim::kSecond);
    ASSERT_NE(m->adapter(0), nullptr);
    const Reply alone = m->send(request(LAN_CMD_CABLE_TEST));
    ASSERT_EQ(alone.status(), LAN_STATUS_SUCCESS);
    kern::sleepFor(3 * sim::kSecond);
    Reply test;
    bool tested = false, reset = false;
    kern::queueContext(kern::ContextKind::User, "tool", [&] {
        test = m->send(request(LAN_CMD_CABLE_TEST));
        tested = true;
    });
    kern::sleepFor(500 * sim::kMillisecond);
    ASSERT_FALSE(tested);
    kern::queueContext(kern::ContextKind::User, "reset", [&] {
        kern::ndis::resetAdapter(m->adapter(0)->adapterHandle);
        reset = true;
    });
    kern::waitUntil([&] { return tested && reset; }, std::nullopt, "cable test and reset");
    ASSERT_EQ(test.status(), LAN_STATUS_SUCCESS);
    ASSERT_EQ(test.returned, alone.returned);
    EXPECT_TRUE(std::equal(alone.buffer.data, alone.buffer.data + (alone.returned - 16), test.buffer.data));
}

// A command running when the adapter is removed ends before the device is let go.
TEST_F(Qe1677Control, RemovalWaitsForARunningCommand) {
    kern::sleepFor(3 * sim::kSecond);
    Reply test;
    bool done = false;
    kern::queueContext(kern::ContextKind::User, "tool", [&] {
        test = m->send(request(LAN_CMD_CABLE_TEST));
        done = true;
    });
    kern::sleepFor(500 * sim::kMillisecond);
    m->removeAll();
    EXPECT_TRUE(done);
    EXPECT_TRUE(test.ok);
    for (const auto& entry : kern::ndis::errorLog()) EXPECT_NE(entry.errorCode, 0x8000138Fu);
}

// Link state and link mode through the channel: a state already in place is not indicated
// again; a change is; a link mode restarts the negotiation advertising that mode alone.
TEST_F(Qe1677Control, LinkStateAndMode) {
    PcieAdapter* adapter = m->adapter(0);
    ASSERT_NE(adapter, nullptr);
    const auto indications = [&] { return kern::ndis::statusIndications(adapter->adapterHandle).size(); };
    ASSERT_TRUE(adapter->anyFlag(flag::kLinkDown));  // still negotiating
    LanIoctlRequest down = request(LAN_CMD_SET_LINK_STATE);
    std::size_t before = indications();
    EXPECT_EQ(m->send(down, 20).status(), LAN_STATUS_SUCCESS);
    EXPECT_EQ(indications(), before);

    kern::sleepFor(3 * sim::kSecond);
    ASSERT_FALSE(adapter->anyFlag(flag::kLinkDown));
    before = indications();
    EXPECT_EQ(m->send(down, 20).status(), LAN_STATUS_SUCCESS);
    EXPECT_TRUE(adapter->anyFlag(flag::kLinkDown));
    EXPECT_EQ(indications(), before + 1);

    LanIoctlRequest mode = request(LAN_CMD_SET_LINK_MODE);
    mode.data[0] = LAN_LINK_100_FULL;
    const Reply reply = m->send(mode, 20);
    EXPECT_EQ(reply.status(), LAN_STATUS_SUCCESS);
    EXPECT_EQ(reply.buffer.data[0], 0);
    sim::Phy& phy = sim::machine().pcie().controllers().at(0)->phy();
    phy.write(31, 0);
    EXPECT_EQ(phy.read(4) & 0x1E0, 0x100);
    EXPECT_EQ(adapter->kw.mediaType, 4u);
}

// Device properties come from the bus: the location text and the address.
TEST_F(Qe1677Control, DeviceProperties) {
    const Reply location = m->send(request(LAN_CMD_LOCATION));
    ASSERT_TRUE(location.ok);
    EXPECT_EQ(location.status(), LAN_STATUS_SUCCESS);
    std::string text;
    for (std::uint32_t i = 0; i + 1 < location.returned - 16; i += 2) {
        if (location.buffer.data[i]) text += static_cast<char>(location.buffer.data[i]);
    }
    EXPECT_EQ(text, "PCI bus 1, device 0, function 0");
    const Reply address = m->send(request(LAN_CMD_ADDRESS));
    EXPECT_EQ(address.returned, 20u);
    const Reply tooSmall = m->send(request(LAN_CMD_LOCATION), 4096, 40);
    ASSERT_TRUE(tooSmall.ok);
    EXPECT_EQ(tooSmall.status(), LAN_STATUS_FAILED);
    EXPECT_EQ(tooSmall.returned, 17u);
}

}  // namespace
}  // namespace qe1677::test
