#pragma once
// A device's way into host memory: the port a controller model makes its bus-master reads and
// writes through. The machine hands it to the model as it hands it its interrupt sink.
//
// The model says with each access whether its bus-master enable (command register bit 2) is set.
// An access while it is clear, one with a byte outside memory (sim/HostMemory.h), or a write to
// memory mapped only for the device to read (a transmit buffer), is refused:
// nothing moves, the port counts it, and the model records the failure in its own error bit, as
// the hardware records a master abort.

#include <cstdint>
#include <span>

namespace sim {

class HostMemory;

class DmaPort {
public:
    struct Counts {
        std::uint64_t reads = 0;   // accesses carried out
        std::uint64_t writes = 0;
        std::uint64_t bytesRead = 0;
        std::uint64_t bytesWritten = 0;
        std::uint64_t refusedNotMaster = 0;  // refused: bus-master enable clear
        std::uint64_t refusedOutside = 0;    // refused: a byte outside memory
        std::uint64_t refusedReadOnly = 0;   // refused: a write to memory mapped for reading
    };

    // Connected to nothing: every access is refused as outside memory.
    DmaPort() = default;
    explicit DmaPort(HostMemory& memory) : memory_(&memory) {}

    // True when the bytes moved.
    bool read(bool busMaster, std::uint64_t address, std::span<std::uint8_t> out);
    bool write(bool busMaster, std::uint64_t address, std::span<const std::uint8_t> data);

    const Counts& counts() const { return counts_; }

private:
    bool allowed(bool busMaster, std::uint64_t address, std::size_t length, bool write);

    HostMemory* memory_ = nullptr;
    Counts counts_;
};

}  // namespace sim
