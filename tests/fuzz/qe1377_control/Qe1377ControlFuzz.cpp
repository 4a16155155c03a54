// The USB driver's control device takes requests from any administrator's process: any request
// bytes, any buffer lengths, on a handle with or without write access, to an adapter the driver
// brought up. Whatever comes in, Information never exceeds the output length, a request failed as
// a whole answers nothing, the bytes past the input that a status-only answer returns are zero
// (never the I/O manager's poison), a read answers zeros where it failed and the memory's or
// device's own bytes where it succeeded, and the adapter keeps answering.
//
// Input: a flags byte (bit 0: the handle has no write access), the input length (2 bytes,
// little-endian, taken modulo 4097), the output length (2 bytes, the same), then the request
// bytes (missing ones are 0).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "drivers/common/LanIoctl.h"
#include "kernel/IoManager.h"
#include "platform/DeviceIo.h"
#include "tests/drivers/qe1377/UsbFixture.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

qe1377::test::UsbMachine& machine() {
    static std::optional<qe1377::test::UsbMachine> m;
    if (!m) {
        m.emplace(qe1377::test::machineWith(std::string(qe1377::test::kToolsMayWrite) +
                                            "eeprom = none\notp.0 = F3 02 11 22 33 44 55\n"));
        check(m->ok() && m->adapter() != nullptr);
    }
    return *m;
}

// Set once an input has driven the OTP controller or written a register itself: from then on the
// controller may sit in any mode (powered down, program mode) where a read that reports success
// answers what that mode gives instead of the cells.
bool otpControllerDriven = false;

// The answer of a read that carries data, bytes [16, Information): where the read failed zeros
// (an OTP read keeps its failure detail in the first four); where it succeeded the OTP's own
// cells (while no input drove the controller), the link counters no one set (zeros), a PHY value
// of the size asked for.
void checkDataAnswer(qe1377::test::UsbMachine& m, const LanIoctlRequest& request, const lan_test::Reply& reply) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&reply.buffer);
    const std::uint32_t end = reply.returned;
    if (end <= LAN_IOCTL_MIN_ANSWER) return;  // a length rule failed: the status alone
    const bool failed = reply.status() != LAN_STATUS_SUCCESS;
    std::uint32_t zeroFrom = LAN_IOCTL_HEADER_SIZE;
    switch (request.command) {
    case LAN_CMD_EEPROM_READ_BLOCK: break;  // no EEPROM: every read fails
    case LAN_CMD_PHY_READ:
        check(end == LAN_IOCTL_HEADER_SIZE + lan_phy_value_size(request.argument));
        if (!failed) return;
        break;
    case LAN_CMD_BUS_READ: break;
    case LAN_CMD_OTP_READ_BLOCK:
        if (!failed) {
            if (otpControllerDriven) return;
            const auto otp = m.nic().otp();
            const std::uint32_t length = end - LAN_IOCTL_HEADER_SIZE;
            check(request.offset() + length <= otp.size());
            check(std::memcmp(bytes + LAN_IOCTL_HEADER_SIZE, otp.data() + request.offset(), length) == 0);
            return;
        }
        zeroFrom += 4;
        break;
    default: return;
    }
    for (std::uint32_t i = zeroFrom; i < end; ++i) check(bytes[i] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    qe1377::test::UsbMachine& m = machine();
    const bool readOnly = data[0] & 1;
    const std::uint32_t in = (data[1] | data[2] << 8) % (LAN_IOCTL_BUFFER_SIZE + 1);
    const std::uint32_t out = (data[3] | data[4] << 8) % (LAN_IOCTL_BUFFER_SIZE + 1);
    LanIoctlRequest request{};
    std::memcpy(&request, data + 5, std::min(size - 5, sizeof request));
    // A cable test holds its request for seconds of the machine's time: the fuzzer tries the
    // others.
    if (request.command == LAN_CMD_CABLE_TEST) return 0;

    if (request.command == LAN_CMD_OTP_COMMAND || request.command == LAN_CMD_REG_WRITE) otpControllerDriven = true;

    const plat::Handle handle = lan_test::openControlDevice(LAN_QE1377_OPEN_NAME, !readOnly);
    check(handle != 0);
    const lan_test::Reply reply = lan_test::send(handle, request, in, out);
    plat::closeHandle(handle);

    check(reply.returned <= out);
    if (!reply.ok) check(reply.returned == 0);
    if (reply.ok && lan_test::statusOnly(request.command)) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&reply.buffer);
        for (std::uint32_t i = std::max<std::uint32_t>(in, LAN_IOCTL_HEADER_SIZE); i < reply.returned; ++i) {
            check(bytes[i] == 0);
        }
    }
    if (reply.ok) checkDataAnswer(m, request, reply);
    // The adapter still answers.
    const lan_test::Reply nop = m.send(lan_test::request(LAN_CMD_NOP));
    check(nop.ok && nop.returned == LAN_IOCTL_MIN_ANSWER && nop.status() == LAN_STATUS_SUCCESS);
    // One machine serves every input: its logs of requests and of USB transfers would grow
    // without end.
    kern::clearTransferLog();
    m.tree().clearTransferLog();
    return 0;
}
