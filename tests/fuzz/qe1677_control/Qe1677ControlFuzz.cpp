// The control device's request reaches the driver from any administrator's process: any request
// bytes, any buffer lengths, on a handle with or without write access, to an adapter the driver
// brought up. Whatever comes in, Information never exceeds the output length, a status-only
// answer carries no byte beyond its status, and the driver and the machine stay whole.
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
#include <vector>

#include "drivers/common/LanIoctl.h"
#include "kernel/IoManager.h"
#include "platform/DeviceIo.h"
#include "tests/drivers/qe1677/ControlFixture.h"
#include "tests/support/LanControl.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr char kMachine[] =
    "[machine]\nadministrator = yes\n"
    "[pcie nic]\nat = 1:0.0\neeprom.0 = A5 02 11 22 33 44 55\n";

qe1677::test::ControlMachine& machine() {
    static std::optional<qe1677::test::ControlMachine> m;
    if (!m) {
        m.emplace(kMachine);
        check(m->ok());
    }
    return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    qe1677::test::ControlMachine& m = machine();
    const bool readOnly = data[0] & 1;
    const std::uint32_t in = (data[1] | data[2] << 8) % (LAN_IOCTL_BUFFER_SIZE + 1);
    const std::uint32_t out = (data[3] | data[4] << 8) % (LAN_IOCTL_BUFFER_SIZE + 1);
    LanIoctlRequest request{};
    std::memcpy(&request, data + 5, std::min(size - 5, sizeof request));

    const plat::Handle handle = m.open(!readOnly);
    check(handle != 0);
    const qe1677::test::Reply reply = m.send(request, in, out, handle);
    plat::closeHandle(handle);

    check(reply.returned <= out);
    if (reply.ok && reply.returned > LAN_IOCTL_HEADER_SIZE && lan_test::statusOnly(request.command) &&
        request.version != LAN_IOCTL_VERSION_REFUSED) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&reply.buffer);
        for (std::uint32_t i = LAN_IOCTL_HEADER_SIZE; i < reply.returned; ++i) check(bytes[i] == 0);
    }
    // The adapter still answers.
    const qe1677::test::Reply nop = m.send(qe1677::test::request(LAN_CMD_NOP));
    check(nop.ok && nop.returned == LAN_IOCTL_MIN_ANSWER);
    // One machine serves every input: its log of requests would grow without end.
    kern::clearTransferLog();
    return 0;
}
