// A device step that fails (a transfer stalling on each of its attempts) is a failure of what it
// belongs to, never a success: the tools' write reports it, and an adapter whose bring-up met it
// either never comes up or carries the hardware error that makes NDIS reset it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/drivers/qe1377/UsbFixture.h"

namespace qe1377::test {
namespace {

// The control transfers numbered `first` to `first + 2` (the attempts of one register access)
// stall.
void failStep(sim::UsbTree& tree, std::size_t first) {
    auto seen = std::make_shared<std::size_t>(0);
    tree.failTransfers(sim::TransferStatus::Stall, -1, [seen, first](const sim::UsbNode& node, const sim::SetupPacket&) {
        if (!node.ethernet()) return false;
        const std::size_t n = (*seen)++;
        return n >= first && n < first + 3;
    });
}

// The first transfer of each kind (request and register) in `log`, by its number among the
// adapter's control transfers: the steps a fault is tried at.
std::vector<std::size_t> firstOfEachKind(const std::vector<sim::TransferRecord>& log, std::size_t limit) {
    std::vector<std::size_t> steps;
    std::set<std::pair<int, int>> kinds;
    std::size_t n = 0;
    for (const sim::TransferRecord& t : log) {
        if (t.endpoint != 0 || (t.setup.bmRequestType & 0x60) != 0x40) continue;
        if (n >= limit) break;
        if (kinds.insert({t.setup.bRequest, t.setup.wIndex}).second) steps.push_back(n);
        ++n;
    }
    return steps;
}

std::size_t vendorTransfers(const std::vector<sim::TransferRecord>& log) {
    std::size_t n = 0;
    for (const sim::TransferRecord& t : log) n += t.endpoint == 0 && (t.setup.bmRequestType & 0x60) == 0x40;
    return n;
}

// The vendor transfers of one tools' write (`write`) on an adapter of `keys` whose watchdog is
// stopped first, in order: step n of the write is the n-th of them.
std::vector<sim::TransferRecord> writeTransfers(const std::string& keys,
                                                const std::function<bool(const lan_test::Tools&)>& write) {
    UsbMachine m(machineWith(keys));
    StopWatchdog(*m.adapter());
    m.tree().clearTransferLog();
    EXPECT_TRUE(write(m.tools()));
    std::vector<sim::TransferRecord> out;
    for (const sim::TransferRecord& t : m.tree().transferLog()) {
        if (t.endpoint == 0 && (t.setup.bmRequestType & 0x60) == 0x40) out.push_back(t);
    }
    return out;
}

TEST(Qe1377Faults, EachStepOfTheBringUp) {
    std::size_t bringUp = 0;
    std::vector<sim::TransferRecord> reference;
    {
        UsbMachine m(machineWith());
        ASSERT_NE(m.adapter(), nullptr);
        // The transfers up to the first link state: bring-up and what follows it at once.
        reference = m.tree().transferLog();
        bringUp = vendorTransfers(reference);
    }
    const std::vector<std::size_t> steps = firstOfEachKind(reference, bringUp);
    ASSERT_GT(steps.size(), 20u);
    for (std::size_t step : steps) {
        UsbMachine m(machineWith(), false);
        failStep(m.tree(), step);
        m.start();
        const UsbAdapter* adapter = m.adapter();
        EXPECT_TRUE(!adapter || adapter->anyFlag(flag::kHardwareError)) << "step " << step;
    }
}

TEST(Qe1377Faults, EachStepOfAnEepromWrite) {
    const std::vector<std::uint8_t> data = {0xA5, 0x02, 0x11, 0x22};
    const std::vector<sim::TransferRecord> reference =
        writeTransfers(kToolsMayWrite, [&](const lan_test::Tools& tools) { return tools.eepromWrite(0, data); });
    // The write's transfers, numbered from the first after the watchdog stopped; a command's
    // busy polls are tried at their first. Each EEPROM command releases the LED pins it shares
    // (a write of 0x10) and gives them back after it (the next one): giving them back is not part
    // of the write, whose bytes are stored by then.
    struct Step {
        std::size_t number;
        bool givesPinsBack;
    };
    std::vector<Step> steps;
    bool polling = false;
    int pinWrites = 0;
    for (std::size_t index = 0; index < reference.size(); ++index) {
        const sim::TransferRecord& t = reference[index];
        const bool poll = t.setup.bRequest == 0xA1 && t.setup.wIndex == 0x40;
        const bool pins = t.setup.bRequest == 0xA0 && t.setup.wIndex == 0x10;
        if (!(poll && polling)) steps.push_back({index, pins && pinWrites % 2 == 1});
        pinWrites += pins;
        polling = poll;
    }
    ASSERT_GT(steps.size(), 10u);
    for (const Step& step : steps) {
        UsbMachine m(machineWith(kToolsMayWrite));
        StopWatchdog(*m.adapter());
        failStep(m.tree(), step.number);
        const bool written = m.tools().eepromWrite(0, data);
        if (step.givesPinsBack) {
            // The failure is kept: the hang check asks NDIS for a reset.
            EXPECT_TRUE(m.adapter()->anyFlag(flag::kHardwareError)) << "step " << step.number;
        } else {
            EXPECT_FALSE(written) << "step " << step.number;
        }
    }
}

// Each step of the tools' OTP write failing, on either controller: the write reports failure (a
// failed transfer also marks the hardware error, so that later commands of the write are refused).
// A step that polls is tried at its first poll.
TEST(Qe1377Faults, EachStepOfAnOtpWrite) {
    const std::vector<std::uint8_t> data = {0xF3, 0x02, 0x11};
    for (const char* register4 : {"0", "0x22"}) {
        SCOPED_TRACE(std::string("register4 = ") + register4);
        const std::string keys = std::string(kToolsMayWrite) + "eeprom = none\nregister4 = " + register4 + "\n";
        const std::vector<sim::TransferRecord> reference =
            writeTransfers(keys, [&](const lan_test::Tools& tools) { return tools.otpWrite(0, data); });
        std::vector<std::size_t> steps;
        std::pair<int, int> last = {-1, -1};
        for (std::size_t index = 0; index < reference.size(); ++index) {
            const std::pair<int, int> kind = {reference[index].setup.bRequest, reference[index].setup.wIndex};
            const bool poll = kind.first == 0xA1 && kind == last;
            if (!poll) steps.push_back(index);
            last = kind;
        }
        ASSERT_GT(steps.size(), 5u);
        for (std::size_t step : steps) {
            UsbMachine m(machineWith(keys));
            StopWatchdog(*m.adapter());
            failStep(m.tree(), step);
            const bool written = m.tools().otpWrite(0, data);
            if (step == steps.back()) {
                // The last step ends the power-down after the bytes are stored; its failure is
                // kept: the hang check asks NDIS for a reset.
                EXPECT_TRUE(m.adapter()->anyFlag(flag::kHardwareError)) << "step " << step;
            } else {
                EXPECT_FALSE(written) << "step " << step;
            }
        }
    }
}

}  // namespace
}  // namespace qe1377::test
