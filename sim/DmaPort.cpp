/*
 * Checks each device access to host memory before passing it on, and counts it as carried out only
 * once the memory has moved the bytes.
 */
#include "sim/DmaPort.h"

#include "sim/HostMemory.h"

namespace sim {

bool DmaPort::allowed(bool busMaster, std::uint64_t address, std::size_t length, bool write) {
    // The tests run in order and the first failure decides the counter: a write to read-only
    // memory with bus mastering off counts only as refusedNotMaster. A port with no memory counts
    // as outside.
    if (!busMaster) {
        ++counts_.refusedNotMaster;
        return false;
    }
    if (!memory_ || !memory_->contains(address, length)) {
        ++counts_.refusedOutside;
        return false;
    }
    if (write && !memory_->writable(address, length)) {
        ++counts_.refusedReadOnly;
        return false;
    }
    return true;
}

bool DmaPort::read(bool busMaster, std::uint64_t address, std::span<std::uint8_t> out) {
    if (!allowed(busMaster, address, out.size(), false) || !memory_->read(address, out)) return false;
    ++counts_.reads;
    counts_.bytesRead += out.size();
    return true;
}

bool DmaPort::write(bool busMaster, std::uint64_t address, std::span<const std::uint8_t> data) {
    if (!allowed(busMaster, address, data.size(), true) || !memory_->write(address, data)) return false;
    ++counts_.writes;
    counts_.bytesWritten += data.size();
    return true;
}

}  // namespace sim
