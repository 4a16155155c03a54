#pragma once
// The machine most USB tests run on: a USB 3 hub of the maker with a composite controller
// function and a hub below it, and on a second controller a hub the tools exclude with a hub of
// the maker behind it.

#include <string_view>

namespace sim::test {

constexpr std::string_view kSampleMachine = R"(
[host controller 1]
ports = 4
[host controller 2]
ports = 2
description = Second Controller

[hub top]
at = 1-2
ports = 4
vid = 0x0424
pid = 0x2734
superspeed_at = 1-4
superspeed_pid = 0x5734
family = QH21XX
sku = QH2166
controller = composite
controller_interfaces = ports, hid, winusb
controller_driver_delay_ms = 1500
memory.0x3006 = 80 08
otp.0x10 = 0A0B

[hub leaf]
at = 1-2-1
ports = 2
vid = 0xABCD
pid = 0x0001

[hub excluded]
at = 2-1
ports = 4
vid = 1060
pid = 0x9240
did = 0x0321
description = Dock Hub

[hub below]
at = 2-1-3
ports = 5
vid = 0x0424
pid = 0x2517
family = QH65XX
sku = QH6512
)";

}  // namespace sim::test
