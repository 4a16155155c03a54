// The USB driver's control device takes requests from any administrator's process: any request
// bytes, any buffer lengths, on a handle with or without write access, to an adapter the driver
// brought up. Whatever comes in, Information never exceeds the output length, a request failed as
// a whole answers nothing, the bytes past the input that a status-only answer returns are zero
// (never the I/O manager's poison), and the adapter keeps answering.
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
    // The adapter still answers.
    const lan_test::Reply nop = m.send(lan_test::request(LAN_CMD_NOP));
    check(nop.ok && nop.returned == LAN_IOCTL_MIN_ANSWER && nop.status() == LAN_STATUS_SUCCESS);
    return 0;
}
