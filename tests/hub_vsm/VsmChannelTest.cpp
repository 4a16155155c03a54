// The channel through the hub class filter, against the real filter driver and the machine's
// hubs: the packets of each operation, the retries of a semaphore time-out, the mailbox commands
// and their waits, the SPI operations on a mailbox device's flash, and the limits checked before
// anything is sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/filter/PellamHubFilter.h"
#include "tests/drivers/filter/HubFilterBinding.h"
#include "hub/access/Log.h"
#include "hub/access/VsmAccess.h"
#include "kernel/Pnp.h"
#include "kernel/Registry.h"
#include "platform/Faults.h"
#include "platform/LastError.h"
#include "platform/Time.h"
#include "tests/kernel_usb/UsbBusFixture.h"

namespace usbtest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Drives CVsmAccessImpl against two simulated hubs: "1-3" carries the mailbox device with its
// flash, while "1-1" answers memory, OTP and information requests itself. A call passes through
// the bound filter driver to the simulated device, and the tests then compare the result it
// returns with the setup packets in the bus's transfer log. That log, the injected faults and the
// virtual clock are shared state. The log therefore has to be emptied before a step whose packets
// are counted, and a fault left standing would hit later calls.
constexpr std::string_view kHubs = R"(
[machine]
administrator = yes
[host controller 1]
ports = 4
[hub hub]
at = 1-1
ports = 4
vid = 0x0424
pid = 0x2734
family = QH21XX
sku = QH2166
controller_enabled = no
[hub q]
at = 1-3
ports = 2
vid = 0x0424
pid = 0x2201
family = QH2201
spi_boot = yes
)";

// Boots the machine afresh for each test and holds one channel, which stays closed until a test
// calls openOn() or Open() itself.
class VsmChannel : public UsbBusTest {
protected:
    void SetUp() override {
        g_logLevel = 0;
        boot(kHubs);
        // The class binding is in place before the bus is stopped and started again, so the device
        // stacks built by the new start include the filter. Without the restart the hubs would
        // keep the stacks they got at boot.
        filtertest::bindHubFilterToUsbClass();
        kern::stopUsbBus();
        ASSERT_EQ(kern::startUsbBus(usb()), kern::status::kSuccess);
    }
    std::string path(std::string_view chain) { return "\\\\.\\" + node(chain).symbolicName(); }
    // Empties the log after opening, so transfers caused by Open() do not count in a test's first
    // sent().
    void openOn(std::string_view chain) {
        ASSERT_EQ(vsm.Open(path(chain).c_str(), 200), 0);
        usb().clearTransferLog();
    }
    // The setup packets of the transfers that reached the device since the last look.
    std::vector<sim::TransferRecord> sent() {
        // The log is copied before it is cleared, so the records stay valid for the caller and a
        // second call returns only what was sent in between.
        std::vector<sim::TransferRecord> log = usb().transferLog();
        usb().clearTransferLog();
        return log;
    }
    // "q" is the section name of the hub at 1-3. Reading the device through this reference
    // bypasses the channel and adds nothing to the transfer log.
    sim::MailboxDevice& device() { return *usb().hub("q")->mailbox; }

    CVsmAccessImpl vsm;
};

TEST_F(VsmChannel, RegistersTravelHighByteFirstAndBuffersInPiecesOf2048) {
    openOn("1-3");
    // With 0 as the second argument the command is only sent, not waited for, so the log holds a
    // single transfer.
    ASSERT_EQ(vsm.RunCommand(0x8003, 0), 0);
    auto log = sent();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.bmRequestType, 0x40);
    EXPECT_EQ(log[0].setup.bRequest, 0x00);
    EXPECT_EQ(log[0].setup.wValue, 0x0380);  // bytes 0x80 0x03 on the wire
    EXPECT_EQ(log[0].setup.wIndex, 0);
    // Nobody waited for the command, so the test moves the virtual clock on itself. The buffer is
    // filled only afterwards, and the status read at the end of the test still tells of an empty
    // one.
    sim::clock().advance(5 * sim::kMillisecond);

    Bytes data(4000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    // The buffer index 96 stays in wValue for each piece, while wIndex carries the offset within
    // the caller's data: 2048 bytes at offset 0, then 4000 - 2048 = 1952 at offset 2048.
    EXPECT_EQ(vsm.WriteBuffer(96, data.data(), 4000), 4000);
    log = sent();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].setup.wValue, 96);
    EXPECT_EQ(log[0].setup.wIndex, 0);
    EXPECT_EQ(log[0].setup.wLength, 2048);
    EXPECT_EQ(log[1].setup.wValue, 96);
    EXPECT_EQ(log[1].setup.wIndex, 2048);
    EXPECT_EQ(log[1].setup.wLength, 1952);
    Bytes back(4000);
    EXPECT_EQ(vsm.ReadBuffer(96, back.data(), 4000), 4000);
    EXPECT_EQ(back, data);
    sent();

    EXPECT_EQ(vsm.WriteBuffer(0, data.data(), 4000), 4000);
    Bytes big(5000);
    EXPECT_LT(vsm.WriteBuffer(0, big.data(), 5000), 0);  // past the device's 4 KB: it stalls the last piece
    log = sent();
    // Two pieces come from the 4000 bytes and three from the 5000: 2048, 2048 and 904. The last
    // one starts at 4096, where the device's buffer ends, so the pieces before it have already
    // been written when the call fails.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[4].setup.wIndex, 4096);
    EXPECT_EQ(log[4].setup.wLength, 904);

    // Starts at a value the device is not expected to give, so a read that stored nothing would
    // show.
    std::uint16_t value = 0xFFFF;
    ASSERT_EQ(vsm.ReadMailboxRegister(0, value), 0);
    EXPECT_EQ(value, 3);  // the SPI command found no command bytes in the buffer
}

TEST_F(VsmChannel, AWaitEndsAtDoneAtAFailureStatusOrAtItsTimeOut) {
    openOn("1-3");
    // The number passed as the command is itself what register 0 then holds, so the wait reads it
    // back as a status. 7 and 1000 count as failures and come back negated at once. 0x1234 is not
    // accepted as a final status: it is polled for the full 3000 ms and only then returned
    // negated. A register still at 0 by then gives kWaitTimedOut.
    const struct {
        std::uint16_t standing;  // what register 0 holds
        std::int32_t result;
        sim::Nanos time;  // virtual time the wait takes, transfers aside
    } cases[] = {
        {7, -7, 1 * sim::kMillisecond},  // judged after one poll interval
        {1000, -1000, 1 * sim::kMillisecond},
        {0x1234, -0x1234, 3000 * sim::kMillisecond},
        {0, vsm::kWaitTimedOut, 3000 * sim::kMillisecond},
    };
    for (const auto& c : cases) {
        const sim::Nanos start = sim::clock().now();
        EXPECT_EQ(vsm.RunCommand(c.standing, 1), c.result) << c.standing;
        // The wait may not end early, but transfers also take virtual time, so the upper bound
        // leaves two seconds of slack. That still separates a wait of one poll from one of 3000
        // ms.
        EXPECT_GE(sim::clock().now() - start, c.time) << c.standing;
        EXPECT_LT(sim::clock().now() - start, c.time + 2 * sim::kSecond) << c.standing;
    }
    EXPECT_EQ(vsm.RunCommand(0x8002, 1), 0);  // a real command: done
}

TEST_F(VsmChannel, ASemaphoreTimeOutIsTriedFourTimesInAll) {
    openOn("1-3");
    // Three time-outs use up the first try and two retries, and the third retry succeeds, hence a
    // RetryCount() of 3.
    usb().failTransfers(sim::TransferStatus::Timeout, 3);
    std::uint16_t value = 0xFFFF;
    EXPECT_EQ(vsm.ReadMailboxRegister(0, value), 0);
    EXPECT_EQ(vsm.RetryCount(), 3u);
    // Four time-outs exhaust the first try and its three retries. RetryCount() adds up over the
    // channel's calls, so it goes from 3 to 6 and is not reset by a new operation.
    usb().failTransfers(sim::TransferStatus::Timeout, 4);
    EXPECT_EQ(vsm.ReadMailboxRegister(0, value), vsm::kSemaphoreTimeout);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(vsm.RetryCount(), 6u);
    EXPECT_EQ(vsm.LastHresult(), vsm::kSemaphoreTimeout);

    // The memory operations try once; another error is not retried either.
    usb().failTransfers(sim::TransferStatus::Timeout, 1);
    Bytes byte(1);
    // Only one failure is queued, so a second try would have succeeded. The result 0 therefore
    // shows that there was none, and the cause has to be taken from the last error.
    EXPECT_EQ(vsm.ReadOtpBytes(0, byte.data(), 1), 0);
    EXPECT_EQ(plat::getLastError(), plat::err::kSemTimeout);
    usb().failTransfers(sim::TransferStatus::Stall, 1);
    // 0x8007001F is the HRESULT form of Win32 error 31, the general device failure that a stall
    // turns into here.
    EXPECT_EQ(vsm.ReadDeviceInfo(byte.data()), static_cast<std::int32_t>(0x8007001F));
    EXPECT_EQ(vsm.RetryCount(), 6u);
}

TEST_F(VsmChannel, MailboxCommandsSendTheirParametersAndFetchTheirResults) {
    openOn("1-3");
    std::uint8_t marker = 0;
    ASSERT_EQ(vsm.XdataCommand(0x3150, 1, &marker, 1), 0);
    EXPECT_NE(marker, 0);  // a QH2201
    auto log = sent();
    ASSERT_GE(log.size(), 3u);
    // The address goes out high byte first, 0x3150 as 0x31 0x50. A read has no data of its own to
    // send, so nothing follows the four header bytes.
    EXPECT_EQ(log[0].data, (Bytes{1, 1, 0x31, 0x50}));  // the header alone
    EXPECT_EQ(log.back().setup.bRequest, 0x03);
    // The result is fetched from buffer index 4, just behind the four header bytes.
    EXPECT_EQ(log.back().setup.wValue, 4);

    const Bytes bytes{0xDE, 0xAD};
    // The same pointer parameter serves reads and writes, so it is not const. With direction 0 the
    // bytes are only sent, which makes the cast harmless for this call.
    ASSERT_EQ(vsm.XdataCommand(0x2000, 0, const_cast<std::uint8_t*>(bytes.data()), 2), 0);
    EXPECT_EQ(device().xdata().read(0x2001), 0xAD);

    std::uint8_t run = 0;
    ASSERT_EQ(vsm.ByteRegisterCommand(0xF9, 1, run), 0);
    EXPECT_EQ(run, 0x88);
    std::uint8_t two[2] = {0x11, 0x22};
    ASSERT_EQ(vsm.ShortAddressCommand(0x40, 0, two, 2), 0);
    std::uint8_t back[2] = {};
    ASSERT_EQ(vsm.ShortAddressCommand(0x40, 1, back, 2), 0);
    EXPECT_EQ(back[1], 0x22);
    std::uint8_t code[4] = {};
    ASSERT_EQ(vsm.ReadMemoryCommand(0x0000, code, 4), 0);
    EXPECT_EQ(code[0], 0xFF);  // running from an erased flash

    // OTP: programmed behind the stored bytes, read back whole; full, the status says so.
    Bytes block{'C', 'F', 'G', 'B', 1, 0x01, 0x00, 0x03, 0xA1, 0xA2, 0xA3};
    // The block's length field 0x00 0x03 announces three data bytes, which with the eight bytes
    // before them makes 11.
    ASSERT_EQ(vsm.ProgramOtpCommand(30, block.data(), static_cast<std::uint32_t>(block.size())), 0);
    Bytes otp(2048);
    ASSERT_EQ(vsm.ReadOtpCommand(0, otp.data(), 2048), 2048);
    EXPECT_EQ(Bytes(otp.begin(), otp.begin() + 11), block);
    Bytes huge{'C', 'F', 'G', 'B', 1, 0x01, 0x07, 0xF8};  // 2048 bytes in all: 11 too many
    huge.resize(8 + 2040, 0x55);
    // 2048 bytes is still an accepted length, so the command does reach the device. With 11 bytes
    // already used only 2037 are free, and the device's failure status 6 comes back negated.
    EXPECT_EQ(vsm.ProgramOtpCommand(30, huge.data(), static_cast<std::uint32_t>(huge.size())), -6);
    std::uint8_t otpStatus = 0;
    ASSERT_EQ(vsm.XdataCommand(0x523A, 1, &otpStatus, 1), 0);
    EXPECT_EQ(otpStatus & 0x20, 0x20);

    // The third argument ends up in register 1 and the byte count in register 2, as the next two
    // checks show.
    EXPECT_EQ(vsm.LoadAndExecute(block.data(), 11, 0x1234, 100), 0);
    EXPECT_EQ(device().reg(1), 0x1234);
    EXPECT_EQ(device().reg(2), 11);
}

TEST_F(VsmChannel, TheFlashIsProgrammedReadAndErasedThroughSpiCommands) {
    openOn("1-3");
    std::uint8_t m = 0, t = 0, c = 0;
    ASSERT_EQ(vsm.ReadJedecId(m, t, c), 0);
    EXPECT_EQ(m, 0xEF);
    EXPECT_EQ(c, 0x10);
    Bytes page(256);
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i);
    // The result 0 means only that the SPI commands were carried out. The protected flash ignored
    // the data, so a caller has to read back to know that a page was written.
    ASSERT_EQ(vsm.PageProgram(0x1000, page.data(), 256), 0);
    EXPECT_EQ(device().flash().bytes()[0x1001], 0xFF);  // protected from power-on
    // Clears the protection. The same page program takes effect only after this.
    ASSERT_EQ(vsm.WriteStatus(0), 0);
    ASSERT_EQ(vsm.PageProgram(0x1000, page.data(), 256), 0);
    Bytes back(256);
    ASSERT_EQ(vsm.FastRead(0x1000, back.data(), 256), 0);
    EXPECT_EQ(back, page);
    // The address need not be aligned: 0x1010 lies in the sector that starts at 0x1000, and the
    // bytes from 0x1000 on are erased with it.
    ASSERT_EQ(vsm.SectorErase(0x1010), 0);
    std::uint8_t status = 0xFF;
    ASSERT_EQ(vsm.ReadStatus(status), 0);
    EXPECT_EQ(status & 1, 0);  // the wait saw the erase through
    ASSERT_EQ(vsm.FastRead(0x1000, back.data(), 4), 0);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 4), Bytes(4, 0xFF));
    // Puts four bytes close to the end of the first 64 KB, so the block erase from address 0 can
    // be seen to reach that far.
    ASSERT_EQ(vsm.PageProgram(0xFFFA, reinterpret_cast<const std::uint8_t*>("2DFU"), 4), 0);
    ASSERT_EQ(vsm.BlockErase(0), 0);
    EXPECT_EQ(device().flash().bytes()[0xFFFA], 0xFF);

    // A read that keeps failing is tried four times.
    usb().failTransfers(sim::TransferStatus::Stall, -1,
                        [](const sim::UsbNode&, const sim::SetupPacket& s) { return s.bRequest == 0x02; });
    sent();
    EXPECT_EQ(vsm.FastRead(0, back.data(), 4), static_cast<std::int32_t>(0x8007001F));
    // Each try ends at its first transfer, the stalled buffer write, so four records mean four
    // tries of the whole read.
    EXPECT_EQ(sent().size(), 4u);
    usb().clearFaults();
}

TEST_F(VsmChannel, LimitsAreCheckedBeforeAnythingIsSent) {
    openOn("1-3");
    // Larger than each count below, so a limit that failed to hold would not make the call read
    // past the buffer.
    Bytes big(4096);
    // The memory and OTP writes report refusal as 0, since their success is 1; the commands below
    // return kEInvalidArg instead. 1024 is one too many because a message of 1024 bytes also has
    // to hold the write marker.
    EXPECT_EQ(vsm.WriteMemory(0, 1024, big.data()), 0);
    EXPECT_EQ(vsm.WriteOtpBytes(0, big.data(), 257), 0);
    EXPECT_EQ(vsm.XdataCommand(0, 0, big.data(), 129), vsm::kEInvalidArg);
    EXPECT_EQ(vsm.ShortAddressCommand(0, 1, big.data(), 129), vsm::kEInvalidArg);
    EXPECT_EQ(vsm.SpiCommand(big.data(), 9, 0, nullptr, 0), vsm::kEInvalidArg);
    EXPECT_EQ(vsm.SpiCommand(big.data(), 1, 0, big.data(), 1025), vsm::kEInvalidArg);
    EXPECT_EQ(vsm.ProgramOtpCommand(30, big.data(), 2049), vsm::kEInvalidArg);
    EXPECT_EQ(vsm.LoadAndExecute(big.data(), 2049, 0, 0), vsm::kEInvalidArg);
    EXPECT_TRUE(sent().empty());
}

TEST_F(VsmChannel, AHubsOwnDeviceAnswersMemoryOtpAndItsInformation) {
    openOn("1-1");
    std::uint8_t info[6] = {};
    ASSERT_EQ(vsm.ReadDeviceInfo(info), 6);
    EXPECT_EQ(info[3], 4);
    sent();
    const std::uint8_t bytes[3] = {1, 2, 3};
    // A marker byte leads the data, 0x03 for memory and 0x04 for OTP, so three bytes travel as
    // four. The address goes in wIndex.
    ASSERT_EQ(vsm.WriteMemory(0x2000, 3, bytes), 1);
    auto log = sent();
    EXPECT_EQ(log[0].data, (Bytes{0x03, 1, 2, 3}));
    EXPECT_EQ(log[0].setup.wIndex, 0x2000);
    std::uint8_t back[3] = {};
    ASSERT_EQ(vsm.ReadMemory(0x2000, 3, back), 1);
    EXPECT_EQ(back[2], 3);
    ASSERT_EQ(vsm.WriteOtpBytes(0x10, bytes, 3), 1);
    EXPECT_EQ(sent().back().data, (Bytes{0x04, 1, 2, 3}));
    ASSERT_EQ(vsm.ReadOtpBytes(0x10, back, 3), 1);
    EXPECT_EQ(back[0], 1);
}

TEST_F(VsmChannel, RebootAndResetTakeTheDeviceOffTheBusAndTheChannelEnds) {
    openOn("1-3");
    EXPECT_EQ(vsm.RebootToDfu(), 0);
    // Gives the device time to leave the bus and come back. The open channel still belongs to the
    // instance that left, so it has to be closed and opened again.
    plat::sleepMs(800);
    std::uint16_t value = 0;
    EXPECT_NE(vsm.ReadMailboxRegister(0, value), 0);  // the old device is gone
    EXPECT_EQ(vsm.Close(), 0);
    ASSERT_EQ(vsm.Open(path("1-3").c_str(), 0), 0);
    std::uint8_t run = 0xFF;
    ASSERT_EQ(vsm.ByteRegisterCommand(0xF9, 1, run), 0);
    // The same register read 0x88 while the flash firmware ran, so it tells the two states apart:
    // 0x00 after RebootToDfu() and 0x88 again after ResetDevice().
    EXPECT_EQ(run, 0x00);  // from ROM
    EXPECT_EQ(vsm.ResetDevice(), 0);
    plat::sleepMs(800);
    vsm.Close();
    ASSERT_EQ(vsm.Open(path("1-3").c_str(), 0), 0);
    ASSERT_EQ(vsm.ByteRegisterCommand(0xF9, 1, run), 0);
    EXPECT_EQ(run, 0x88);
    EXPECT_EQ(vsm.Open("\\\\.\\USB#nothing#here", 0), -1);
    // Close() reports success after a failed Open() too, so callers need not track whether opening
    // worked.
    EXPECT_EQ(vsm.Close(), 0);
    plat::faults().failNext("CreateFile", plat::err::kAccessDenied);
    EXPECT_EQ(vsm.Open(path("1-3").c_str(), 0), -1);
    std::uint16_t none = 0;
    // 0x80070006 is the HRESULT form of Win32 error 6, the invalid handle. After a failed Open()
    // an operation fails with it and does not crash.
    EXPECT_EQ(vsm.ReadMailboxRegister(0, none), static_cast<std::int32_t>(0x80070006));  // no handle
}

}  // namespace
}  // namespace usbtest
