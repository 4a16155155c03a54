// Devices reached only through the hub class filter: their mailbox registers and buffer, the
// commands their firmware runs on the clock, the OTP they append configuration blocks to, their
// SPI flash, and their restarts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "sim/State.h"
#include "sim/usb/UsbTree.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::string_view kMachine = R"(
[host controller 1]
ports = 4
[hub q]
at = 1-2
ports = 2
vid = 0x0424
pid = 0x2201
family = QH2201
spi_boot = yes
spi.0xFFFA = 32 44 46 55
[hub m]
at = 1-3
ports = 2
vid = 0x0424
pid = 0x2202
family = mailbox
otp.0 = 43 46 47 42 00
)";

// The host side of the mailbox, as the tools drive it through the filter.
class Mailbox {
public:
    explicit Mailbox(UsbNode& device) : device_(device) {}

    TransferResult send(SetupPacket setup, Bytes& data) {
        setup.wLength = static_cast<std::uint16_t>(data.size());
        return device_.controlTransfer(setup, data);
    }
    // The value travels with its high byte in the first byte of wValue.
    TransferResult writeRegister(int number, std::uint16_t value) {
        Bytes none;
        return send({0x40, 0x00, static_cast<std::uint16_t>(value >> 8 | (value & 0xFF) << 8),
                     static_cast<std::uint16_t>(2 * number), 0}, none);
    }
    std::uint16_t readRegister(int number) {
        Bytes data(2);
        EXPECT_EQ(send({0xC0, 0x01, 0, static_cast<std::uint16_t>(2 * number), 0}, data).status, TransferStatus::Ok);
        return static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    }
    void writeBuffer(std::uint16_t offset, Bytes data) {
        EXPECT_EQ(send({0x40, 0x02, offset, 0, 0}, data).status, TransferStatus::Ok);
    }
    Bytes readBuffer(std::uint16_t offset, std::size_t n) {
        Bytes data(n);
        EXPECT_EQ(send({0xC0, 0x03, offset, 0, 0}, data).status, TransferStatus::Ok);
        return data;
    }
    // Starts the command and polls register 0 every 100 us until it is no longer the command.
    std::uint16_t run(std::uint16_t command) {
        EXPECT_EQ(writeRegister(0, command).status, TransferStatus::Ok);
        for (int i = 0; i < 100000 && readRegister(0) == command; ++i) clock().advance(100 * kMicrosecond);
        return readRegister(0);
    }
    std::uint16_t spi(Bytes command, Bytes data = {}, std::size_t readLength = 0) {
        Bytes header(12, 0);
        header[0] = readLength ? 1 : 0;
        header[1] = static_cast<std::uint8_t>(command.size());
        std::copy(command.begin(), command.end(), header.begin() + 2);
        const std::size_t length = readLength ? readLength : data.size();
        header[10] = static_cast<std::uint8_t>(length >> 8);
        header[11] = static_cast<std::uint8_t>(length);
        header.insert(header.end(), data.begin(), data.end());
        writeBuffer(0, header);
        return run(0x8003);
    }
    std::uint8_t byteRegister(std::uint8_t address) {
        writeBuffer(0, {1, address, 0});
        EXPECT_EQ(run(0x8007), 1);
        return readBuffer(2, 1)[0];
    }
    std::uint8_t xdata(std::uint16_t address) {
        writeBuffer(0, {1, 1, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)});
        EXPECT_EQ(run(0x8004), 1);
        return readBuffer(4, 1)[0];
    }

private:
    UsbNode& device_;
};

Bytes cfgb(Bytes data) {
    Bytes block{'C', 'F', 'G', 'B', 1, 0x07, static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
    block[6] = static_cast<std::uint8_t>(block[6] | 0x58);  // bits above the 11-bit length are not length
    block.insert(block.end(), data.begin(), data.end());
    return block;
}

class MailboxDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock().reset();
        std::string pattern = (fs::temp_directory_path() / "keltra-mailbox-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        folder_ = pattern;
        powerOn();
    }
    void TearDown() override {
        tree_.reset();
        state_.reset();
        fs::remove_all(folder_);
    }
    // A new process on the same machine: the tree built again over the saved memories.
    void powerOn() {
        tree_.reset();
        state_.reset();
        clock().reset();
        std::string error;
        state_ = StateFolder::open(folder_ / "state", error);
        ASSERT_TRUE(state_) << error;
        IniError iniError;
        auto doc = IniDocument::parse(kMachine, iniError);
        ASSERT_TRUE(doc);
        UsbSpec spec;
        ASSERT_TRUE(parseUsbSpec(*doc, spec, iniError)) << iniError.message;
        tree_ = UsbTree::create(spec, state_.get(), error);
        ASSERT_TRUE(tree_) << error;
    }
    Mailbox at(std::string_view chain) { return Mailbox(*tree_->node(chain)); }

    fs::path folder_;
    std::unique_ptr<StateFolder> state_;
    std::unique_ptr<UsbTree> tree_;
};

TEST_F(MailboxDeviceTest, RegistersTravelHighByteFirstAndACommandHoldsRegisterZeroWhileItRuns) {
    Mailbox q = at("1-2");
    ASSERT_EQ(q.writeRegister(1, 0x1234).status, TransferStatus::Ok);
    EXPECT_EQ(tree_->transferLog().back().setup.wValue, 0x3412);
    Bytes raw(2);
    q.send({0xC0, 0x01, 0, 2, 0}, raw);
    EXPECT_EQ(raw, (Bytes{0x12, 0x34}));

    ASSERT_EQ(q.writeRegister(0, 0x8002).status, TransferStatus::Ok);  // 2 ms
    EXPECT_EQ(q.readRegister(0), 0x8002);
    EXPECT_EQ(q.writeRegister(0, 0x8004).status, TransferStatus::Stall);  // one command at a time
    clock().advance(2 * kMillisecond);
    EXPECT_EQ(q.readRegister(0), 1);
    EXPECT_NE(q.xdata(0x3150), 0);  // a QH2201
    EXPECT_EQ(at("1-3").xdata(0x3150), 0);  // any other mailbox device

    // The buffer is 4 KB; the registers are a handful; other requests are not the mailbox's.
    Bytes tail(2);
    EXPECT_EQ(q.send({0xC0, 0x03, 4094, 0, 0}, tail).status, TransferStatus::Ok);
    Bytes over(3);
    EXPECT_EQ(q.send({0xC0, 0x03, 4000, 94, 0}, over).status, TransferStatus::Stall);  // offset wValue + wIndex
    EXPECT_EQ(q.writeRegister(16, 1).status, TransferStatus::Stall);
    Bytes info(6);
    EXPECT_EQ(q.send({0xC0, 0x09, 0, 0, 0}, info).status, TransferStatus::Stall);
}

TEST_F(MailboxDeviceTest, CommandsRefuseWhatTheyCannotDo) {
    Mailbox m = at("1-3");
    const struct {
        Bytes parameters;
        std::uint16_t command;
        std::uint16_t status;
    } cases[] = {
        {{}, 0x800B, 2},
        {{1, 0, 0x10, 0x00}, 0x8004, 3},           // no length
        {{1, 129, 0x10, 0x00}, 0x8004, 3},         // more than 128 bytes
        {{1, 2, 0xFF, 0xFF}, 0x8004, 3},           // past the end of XDATA
        {{1, 2, 0xFF}, 0x8005, 3},                 // past the last byte register
        {{1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x8003, 3},  // nine command bytes
        {{1, 1, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x01}, 0x8003, 3},  // 1025 data bytes
        {{'C', 'F', 'G', 'X'}, 0x8001, 5},          // nothing to program at offset 30
    };
    for (const auto& c : cases) {
        Bytes buffer = c.parameters;
        buffer.resize(64, 0);
        m.writeBuffer(0, buffer);
        EXPECT_EQ(m.run(c.command), c.status) << std::hex << c.command;
    }
    m.writeRegister(2, 0);
    EXPECT_EQ(m.run(0x8008), 3);  // no code length
    m.writeRegister(2, 16);
    EXPECT_EQ(m.run(0x8008), 1);
}

TEST_F(MailboxDeviceTest, OtpBlocksAreAppendedBehindTheLastProgrammedByteUntilNoneFits) {
    Mailbox m = at("1-3");  // its OTP holds "CFGB" and a zero count at 0
    const Bytes first = cfgb(Bytes(100, 0x11));
    m.writeBuffer(30, first);
    const Nanos start = clock().now();
    EXPECT_EQ(m.run(0x8001), 1);
    EXPECT_GE(clock().now() - start, 5 * kMillisecond + 20 * kMicrosecond * static_cast<Nanos>(first.size()));

    // A block ending in zeros: the next one starts over those zeros.
    Bytes second = cfgb({0x22, 0x00, 0x00});
    m.writeBuffer(30, second);
    EXPECT_EQ(m.run(0x8001), 1);
    Bytes third = cfgb({0x0F});
    m.writeBuffer(30, third);
    EXPECT_EQ(m.run(0x8001), 1);

    EXPECT_EQ(m.run(0x8002), 1);
    const Bytes otp = m.readBuffer(0, 2048);
    EXPECT_EQ(Bytes(otp.begin(), otp.begin() + 4), (Bytes{'C', 'F', 'G', 'B'}));
    EXPECT_EQ(Bytes(otp.begin() + 4, otp.begin() + 4 + first.size()), first);
    const std::size_t secondAt = 4 + first.size();
    EXPECT_EQ(Bytes(otp.begin() + secondAt, otp.begin() + secondAt + second.size() - 2),
              Bytes(second.begin(), second.end() - 2));
    const std::size_t thirdAt = secondAt + second.size() - 2;
    EXPECT_EQ(Bytes(otp.begin() + thirdAt, otp.begin() + thirdAt + third.size()), third);

    EXPECT_EQ(m.xdata(0x523A) & 0x20, 0);
    const Bytes big = cfgb(Bytes(2048 - thirdAt - third.size() - 7, 0x33));  // one byte too many
    m.writeBuffer(30, big);
    EXPECT_EQ(m.run(0x8001), 6);
    EXPECT_EQ(m.xdata(0x523A) & 0x20, 0x20);
    EXPECT_EQ(m.run(0x8002), 1);
    EXPECT_EQ(m.readBuffer(0, 2048), otp);

    // What was programmed is there for the next process.
    powerOn();
    Mailbox again = at("1-3");
    EXPECT_EQ(again.xdata(0x523A) & 0x20, 0);
    EXPECT_EQ(again.run(0x8002), 1);
    EXPECT_EQ(again.readBuffer(0, 2048), otp);
}

TEST_F(MailboxDeviceTest, SpiTransactionsReachAFlashThatKeepsTheRules) {
    Mailbox q = at("1-2");
    EXPECT_EQ(q.spi({0x9F}, {}, 3), 1);
    EXPECT_EQ(q.readBuffer(12, 3), (Bytes{0xEF, 0x30, 0x10}));
    EXPECT_EQ(q.spi({0x0B, 0x00, 0xFF, 0xFA, 0x00}, {}, 6), 1);
    EXPECT_EQ(q.readBuffer(12, 6), (Bytes{'2', 'D', 'F', 'U', 0xFF, 0xFF}));  // as described

    // Protected from power-on: a program does nothing until the status is written.
    q.spi({0x06});
    q.spi({0x02, 0x00, 0x10, 0x00}, {0x00});
    q.spi({0x05}, {}, 1);
    EXPECT_EQ(q.readBuffer(12, 1)[0], 0x1C);
    q.spi({0x06});
    q.spi({0x01, 0x00});
    q.spi({0x05}, {}, 1);
    EXPECT_EQ(q.readBuffer(12, 1)[0] & 0x01, 0x01);  // busy with the status write
    clock().advance(15 * kMillisecond);
    q.spi({0x06});
    EXPECT_EQ(q.spi({0x02, 0x00, 0x10, 0xFE}, {0x01, 0x02, 0x03}), 1);
    clock().advance(1 * kMillisecond);
    q.spi({0x03, 0x00, 0x10, 0x00}, {}, 1);
    EXPECT_EQ(q.readBuffer(12, 1)[0], 0x03);  // wrapped to the page's start

    q.spi({0x06});
    q.spi({0xD7, 0x00, 0xF0, 0x1E});
    clock().advance(45 * kMillisecond);
    powerOn();
    const auto flash = tree_->hub("q")->mailbox->flash().bytes();
    EXPECT_EQ(flash[0x10FE], 0x01);
    EXPECT_EQ(flash[0x10FF], 0x02);
    EXPECT_EQ(flash[0x1000], 0x03);
    EXPECT_EQ(flash[0xEFFF], 0xFF);
    EXPECT_EQ(flash[0xFFFA], 0xFF);  // the saved flash, erased from 0xF000, not the described marker
}

TEST_F(MailboxDeviceTest, ARebootIntoDfuComesBackFromRomAndAResetAsDescribed) {
    Mailbox q = at("1-2");
    UsbNode& device = *tree_->node("1-2");
    EXPECT_EQ(q.byteRegister(0xF9), 0x88);  // running from SPI flash
    q.writeBuffer(0, {0, 0xF9, 0x00});
    EXPECT_EQ(q.run(0x8007), 1);  // the run status is read-only
    EXPECT_EQ(q.byteRegister(0xF9), 0x88);
    q.writeBuffer(0, {0, 2, 0x00, 0x00});
    EXPECT_EQ(q.run(0x8006), 1);
    EXPECT_EQ(q.readBuffer(4, 2), (Bytes{0xFF, 0xFF}));  // code memory is the flash

    EXPECT_EQ(q.writeRegister(0, 0x8009).status, TransferStatus::Ok);
    clock().advance(2 * kMillisecond);
    EXPECT_FALSE(device.present());
    clock().advance(750 * kMillisecond);
    ASSERT_TRUE(device.present());
    EXPECT_EQ(q.readRegister(0), 0);
    EXPECT_EQ(q.byteRegister(0xF9), 0x00);  // the ROM's DFU mode
    q.writeBuffer(0, {0, 2, 0x00, 0x00});
    EXPECT_EQ(q.run(0x8006), 1);
    EXPECT_EQ(q.readBuffer(4, 2), (Bytes{0x00, 0x00}));

    EXPECT_EQ(q.writeRegister(0, 0x800A).status, TransferStatus::Ok);
    clock().advance(752 * kMillisecond);
    ASSERT_TRUE(device.present());
    EXPECT_EQ(q.byteRegister(0xF9), 0x88);
    EXPECT_EQ(at("1-3").byteRegister(0xF9), 0x00);  // spi_boot = no
}

}  // namespace
}  // namespace sim
