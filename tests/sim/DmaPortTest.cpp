// The DMA port: a device model's bus-master reads and writes of host memory, allowed only with
// its bus-master enable set and only inside memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "sim/DmaPort.h"
#include "sim/HostMemory.h"
#include "sim/Machine.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A device that copies a block of host memory to another through its port, as a descriptor
// engine fetches a descriptor and writes back its status. Its command register's bit 2 is the
// bus-master enable; its status register's bit 13 latches a failed transfer (a master abort).
class CopyDevice {
public:
    static constexpr std::uint16_t kBusMaster = 1u << 2;
    static constexpr std::uint16_t kMasterAbort = 1u << 13;

    explicit CopyDevice(DmaPort port) : port_(port) {}

    std::uint16_t command = 0;
    std::uint16_t status = 0;

    void copy(std::uint64_t from, std::uint64_t to, std::size_t length) {
        Bytes bytes(length);
        const bool master = command & kBusMaster;
        if (!port_.read(master, from, bytes) || !port_.write(master, to, bytes)) status |= kMasterAbort;
    }
    const DmaPort::Counts& counts() const { return port_.counts(); }

private:
    DmaPort port_;
};

class DmaPortTest : public ::testing::Test {
protected:
    DmaPortTest() : machine_("[machine]\ndma_alignment = 64\n") {
        std::iota(source_.begin(), source_.end(), 1);
        from_ = hostMemory().place(source_.data(), 32, 64);
        to_ = hostMemory().place(target_.data(), 32, 64);
    }

    TestMachine machine_;
    Bytes source_ = Bytes(32);
    Bytes target_ = Bytes(32);
    std::uint64_t from_ = 0;
    std::uint64_t to_ = 0;
    CopyDevice device_{DmaPort(hostMemory())};
};

TEST_F(DmaPortTest, ABusMasterMovesBytesByPhysicalAddress) {
    EXPECT_EQ(from_ % 64, 0u);
    EXPECT_NE(from_ % 128, 0u);  // aligned to the machine's alignment and no more
    device_.command = CopyDevice::kBusMaster;
    device_.copy(from_ + 4, to_ + 8, 24);
    EXPECT_EQ(device_.status, 0);
    EXPECT_EQ(Bytes(target_.begin() + 8, target_.end()), Bytes(source_.begin() + 4, source_.begin() + 28));
    EXPECT_EQ(target_[7], 0);
    EXPECT_EQ(device_.counts().reads, 1u);
    EXPECT_EQ(device_.counts().writes, 1u);
    EXPECT_EQ(device_.counts().bytesRead, 24u);
    EXPECT_EQ(device_.counts().bytesWritten, 24u);
}

TEST_F(DmaPortTest, WithoutBusMasteringNothingMovesAndTheRefusalIsCounted) {
    device_.copy(from_, to_, 32);
    EXPECT_EQ(device_.status, CopyDevice::kMasterAbort);
    EXPECT_EQ(target_, Bytes(32));
    EXPECT_EQ(device_.counts().refusedNotMaster, 1u);
    EXPECT_EQ(device_.counts().reads, 0u);
}

TEST_F(DmaPortTest, AnAccessWithAByteOutsideMemoryIsRefusedWhole) {
    device_.command = CopyDevice::kBusMaster;
    struct Case {
        const char* what;
        std::uint64_t to;
        std::size_t length;
    };
    const Case cases[] = {
        {"one byte past the block", to_ + 1, 32},
        {"below every block", 0x1000, 4},
        {"the gap after a block", to_ + 32, 1},
        {"an address that wraps", ~std::uint64_t{0} - 1, 4},
    };
    std::uint64_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device_.status = 0;
        device_.copy(from_, c.to, c.length);
        EXPECT_EQ(device_.status, CopyDevice::kMasterAbort);
        EXPECT_EQ(device_.counts().refusedOutside, ++refused);
        EXPECT_EQ(target_, Bytes(32));
    }
    // A block taken away is no longer memory.
    ASSERT_TRUE(hostMemory().remove(to_));
    device_.status = 0;
    device_.copy(from_, to_, 1);
    EXPECT_EQ(device_.status, CopyDevice::kMasterAbort);
    EXPECT_EQ(device_.counts().writes, 0u);
}

TEST_F(DmaPortTest, ANewMachineStartsWithEmptyMemory) {
    TestMachine next("");
    Bytes byte(1);
    EXPECT_FALSE(hostMemory().read(from_, byte));
}

}  // namespace
}  // namespace sim
