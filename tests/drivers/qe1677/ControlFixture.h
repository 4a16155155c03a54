#pragma once
// A described machine whose PCIe Ethernet controllers the driver brings up through plug and
// play, and the tools' side of the control channel: "\\.\QE1677_IOCTL" opened as the tools open
// it, one request buffer of 4096 bytes per call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "drivers/common/LanIoctl.h"
#include "platform/DeviceIo.h"
#include "sim/Machine.h"

namespace qe1677::test {

// The answer of one call.
struct Reply {
    bool ok = false;              // the call succeeded
    std::uint32_t error = 0;      // the last error when it did not
    std::uint32_t returned = 0;   // bytes the driver answered
    LanIoctlRequest buffer{};     // the buffer after the call (only `returned` bytes are the driver's)
    std::uint32_t status() const { return buffer.status(); }
};

// A request as the tools build it: zeroed, version 2.1, the command and slot.
LanIoctlRequest request(LanIoctlCommand command, std::uint32_t slot = 0);

class ControlMachine {
public:
    // `description` is a whole machine description; the driver is loaded for its controllers
    // unless `started` is false (start() does it later, after the test set its faults).
    explicit ControlMachine(std::string_view description, bool started = true);
    ~ControlMachine();

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // A new machine of the same description on the same state folder (the old one goes first).
    void restart();

    plat::Handle open(bool write = true);
    // Sends `req` with input `in` and output `out` bytes on `handle` (the fixture's own handle
    // when none is given). The buffer beyond `in` is filled with 0xCC before the call, so an
    // answer byte the driver did not write shows.
    Reply send(LanIoctlRequest req, std::uint32_t in = LAN_IOCTL_BUFFER_SIZE,
               std::uint32_t out = LAN_IOCTL_BUFFER_SIZE, plat::Handle handle = 0);
    // The adapter context of controller `i`, or null.
    PcieAdapter* adapter(std::size_t i);
    void removeAll();

    void start();

private:

    std::string description_;
    std::filesystem::path folder_;
    std::unique_ptr<sim::TestMachine> machine_;
    plat::Handle handle_ = 0;
    bool ok_ = false;
    std::string error_;
};

}  // namespace qe1677::test
