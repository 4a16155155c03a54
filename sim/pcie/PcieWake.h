#pragma once
// The PCIe controller's wake logic and protocol offloads: what a frame from the wire means to
// them, read from the controller's registers. The controller asks once per frame and does the
// rest (wake status, PME, the kept frame, the answer on the wire).
//
// Wake (tested in D3 on frames the receive filter accepts, while 0x014 bit 3 is set):
//   magic packet   0x140 bit 1: six bytes 0xFF, then the station address sixteen times, anywhere
//                  in the frame                                                  -> 0x144 bit 10
//   wake frames    0x140 bit 2: slot i (0-31) with command word 0x150 + 4i (bit 31 enabled, bits
//                  22:16 the offset, bits 15:0 the CRC-16) and mask words 0x200 + 16i (four,
//                  window bit k in bit k % 32 of word k / 32 selecting frame byte offset + k): the
//                  CRC-16 (wakeCrc16, sim/usb/UsbEthernetRecords.h: "abc" gives 0x92EA) of the
//                  selected bytes, in order, equals bits 15:0               -> bit 8, slot in 4:0
//   TCP SYN        0x600 bit 0 (IPv4, fields 0x690 source, 0x694 destination, 0x698 ports) or
//                  bit 1 (IPv6, 0x69C-0x6A8 source, 0x6AC-0x6B8 destination, 0x6BC ports): a TCP
//                  segment with SYN and without ACK whose fields equal the registers', a field of
//                  0 matching any                                               -> bit 15 / 16
// and, while 0x014 bit 1 (selective suspend) is set, any such frame               -> bit 9.
//
// Offloads (in any power state, while 0x600 bit 2 or 3 is set): an ARP request for the host
// address of 0x6C4 from the remote address of 0x6C0 (0: any) gets an ARP reply (RFC 826); a
// neighbour solicitation for a target of NS block 1 (0x610-0x64C) or 2 (0x650-0x68C) gets a
// neighbour advertisement (RFC 4861).
//
// Every address and port field holds the bytes as they stand in the packet, the first in bits
// 7:0 of its word (an IPv6 address in four words, the first bytes in the first word; 0x698 and
// 0x6BC the source port in bits 15:0, the destination port in bits 31:16).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace sim {

// Reads one of the controller's registers without side effects.
using WakeRegisters = std::function<std::uint32_t(std::uint32_t offset)>;
using MacAddress = std::array<std::uint8_t, 6>;

// The wake status bits (of 0x144) a frame (without FCS, as it came from the wire) raises under the
// wake registers; its wake-frame slot in bits 4:0 when bit 8 is among them. 0: no wake.
std::uint32_t frameWakeStatus(std::span<const std::uint8_t> frame, const MacAddress& station,
                              const WakeRegisters& read);

// The frame the controller sends in answer to `frame` under its offload registers (without FCS;
// the wire pads it), or nothing when no enabled offload answers it.
std::optional<std::vector<std::uint8_t>> offloadAnswer(std::span<const std::uint8_t> frame, const MacAddress& station,
                                                       const WakeRegisters& read);

}  // namespace sim
