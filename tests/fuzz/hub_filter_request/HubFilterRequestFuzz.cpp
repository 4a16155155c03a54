// The hub class filter's device control request reaches kernel code from any process: any input
// bytes, any buffer lengths, from an administrator or not, on a hub that answers in full, short,
// late or never. Whatever comes in, the caller never gets a byte nobody wrote (the output buffer
// starts poisoned), Information never exceeds the output length, a caller without administrator
// rights never reaches the hub, and once the hub's stack is removed nothing of the filter is
// left in the pool.
//
// Input: a flags byte, the output length (2 bytes, little-endian), the input length, the hub's
// answer length (2 bytes), then the input buffer's bytes (missing ones are 0).
//   flags bit 0: the caller is an administrator;
//   bits 1-2: the hub answers, stalls, has left, or never answers;
//   bits 3-4: the bus transfers at once, after a delay (bit 5: past the filter's time-out),
//             never, or fails the request itself;
//   bit 6: a request the filter only passes down (buffered) instead of the transfer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "drivers/filter/PellamHubFilter.h"
#include "kernel/IoManager.h"
#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/Pool.h"
#include "kernel/Registry.h"
#include "kernel/RequestBuffers.h"
#include "kernel/usb/DeviceTree.h"
#include "kernel/usb/Urb.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "tests/drivers/filter/FakeUsbStack.h"

namespace {

using namespace kern;

// A hub control request of the hub's own driver, which the filter passes down.
constexpr std::uint32_t kHubNodeInformation = 0x00220408;

void check(bool ok) {
    if (!ok) std::abort();
}

// Answers a device-to-host transfer with `answerLength` bytes (at most the data stage) of values
// that are never the poison.
class AnsweringHub : public fake::Hub {
public:
    sim::TransferStatus status = sim::TransferStatus::Ok;
    std::size_t answerLength = 0;
    int calls = 0;

    sim::TransferResult controlTransfer(const sim::SetupPacket& setup,
                                        std::span<std::uint8_t> data) override {
        ++calls;
        if (status != sim::TransferStatus::Ok) return {status, 0};
        std::size_t moved = data.size();
        if (setup.deviceToHost()) {
            moved = std::min(answerLength, data.size());
            for (std::size_t i = 0; i < moved; ++i) data[i] = static_cast<std::uint8_t>(0x40 + i % 0x40);
        }
        return {sim::TransferStatus::Ok, static_cast<std::uint32_t>(moved)};
    }
};

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
};

UrbPlan planFrom(std::uint8_t flags) {
    switch ((flags >> 3) & 3) {
    case 0: return {};
    case 1:
        return {UrbPlan::Kind::TransferAfter, (flags & 0x20 ? 150 : 20) * sim::kMillisecond};
    case 2: return {UrbPlan::Kind::NeverComplete};
    default:
        return {UrbPlan::Kind::Fail, 0, flags & 0x20 ? status::kDeviceNotConnected : status::kUnsuccessful};
    }
}

// The filter installed as the tools' installer leaves it. The registry is stored in the
// machine's state once; each input's fresh kernel reads it back from there.
void installFilter() {
    static sim::TestMachine machine("");
    static const bool installed =
        machine.ok() &&
        setRegistryValue(classKey(kGuidDevClassUsb), "UpperFilters", std::vector<std::string>{pellam::kServiceName}) &&
        createRegistryKey(serviceKey(pellam::kServiceName));
    check(installed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    installFilter();

    Input in{data, size};
    const std::uint8_t flags = in.byte();
    const std::uint32_t outputLength = in.word() % 5000;  // beyond the filter's largest
    const std::uint8_t inputLength = in.byte();
    AnsweringHub hub;
    hub.answerLength = in.word();
    constexpr sim::TransferStatus kAnswers[] = {sim::TransferStatus::Ok, sim::TransferStatus::Stall,
                                                sim::TransferStatus::NoDevice, sim::TransferStatus::Timeout};
    hub.status = kAnswers[(flags >> 1) & 3];
    std::vector<std::uint8_t> input(inputLength);
    for (std::uint8_t& b : input) b = in.byte();
    const bool administrator = flags & 1;
    const std::uint32_t code = flags & 0x40 ? kHubNodeInformation : pellam::IOCTL_HUB_VSM_TRANSFER;

    resetKernel();
    registerDriverImage(pellam::kServiceName, pellam::DriverEntry);
    DeviceObject* pdo = fake::createHubPdo(hub);
    check(startDeviceStack(*pdo, {{"USB\\VID_0424&PID_2514"}, kGuidDevClassUsb,
                                  fake::addHubFunctionDevice}) == status::kSuccess);
    check(attachedDeviceTop(*pdo).driver->name == "\\Driver\\pellamhubfilter");
    planUrbs(hub, planFrom(flags));

    Handle handle = 0;
    const std::string path = "\\??\\" + fake::hubPath().substr(4);
    check(createFile(path, kGenericRead | kGenericWrite, IoMode::Synchronous, Caller{administrator},
                     handle) == status::kSuccess);
    std::vector<std::uint8_t> output(outputLength, kBufferPoison);
    const std::shared_ptr<IoOperation> operation =
        startDeviceIoControl(handle, code, input.data(), inputLength, output.data(), outputLength);
    check(operation->wait() == status::kSuccess);
    const IoStatusBlock result = operation->result();

    check(result.information <= outputLength);
    if (!administrator && code == pellam::IOCTL_HUB_VSM_TRANSFER) {
        check(result.status == status::kAccessDenied && hub.calls == 0);
    }
    const bool readsFromHub = code != pellam::IOCTL_HUB_VSM_TRANSFER || (inputLength > 0 && (input[0] & 0x80));
    if (ntSuccess(result.status) && readsFromHub) {
        check(std::none_of(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(result.information),
                           [](std::uint8_t b) { return b == kBufferPoison; }));
    }

    check(closeHandle(handle) == status::kSuccess);
    removeDeviceStack(*pdo);
    fake::deletePdo(*pdo);
    check(outstandingPool().empty());
    return 0;
}
