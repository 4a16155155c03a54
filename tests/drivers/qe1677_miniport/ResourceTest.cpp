// The resource requirements the driver filters: which processors the MSI-X messages the machine
// grants are delivered to, how many there are, and the requirements list as the driver rewrites
// it.

#include <cstring>

#include "tests/drivers/qe1677_miniport/MiniportFixture.h"

#include "kernel/Pool.h"
#include "kernel/Registry.h"
#include "kernel/ndis/Hardware.h"

namespace qe1677::test {
namespace {

namespace ndis = kern::ndis;

constexpr char kParametersKey[] = "\\Registry\\Machine\\Software\\Orvane\\Qe1677";

class Qe1677ResourcesTest : public MiniportTest {
protected:
    void bringUp(std::string_view adapterLines, std::string_view machineLines,
                 std::optional<std::uint32_t> disableMsiMsix = std::nullopt) {
        powerOn(oneAdapter(adapterLines, machineLines));
        if (disableMsiMsix) {
            ASSERT_TRUE(kern::setRegistryValue(kParametersKey, "DisableMsiMsix", *disableMsiMsix));
        }
        ASSERT_EQ(startBus(), kern::status::kSuccess);
        ASSERT_TRUE(ndisAdapter());
    }
    // The processors of each message the machine granted, in order.
    std::vector<std::uint64_t> messageTargets() const {
        std::vector<std::uint64_t> targets;
        for (const kern::AssignedResource& r : kern::assignedResources(device()).translated) {
            if (r.type == kern::ResourceType::Interrupt && (r.flags & kern::kInterruptMessage)) {
                targets.push_back(r.affinity);
            }
        }
        return targets;
    }
    bool hasLineInterrupt() const {
        for (const kern::AssignedResource& r : kern::assignedResources(device()).translated) {
            if (r.type == kern::ResourceType::Interrupt && !(r.flags & kern::kInterruptMessage)) return true;
        }
        return false;
    }
};

// On four processors the first two messages go to all of them and each later one to one
// processor in turn; every such message is followed by copies for the other three.
TEST_F(Qe1677ResourcesTest, FourProcessorsGetEveryMessageKind) {
    struct Row {
        const char* entries;
        std::vector<std::uint64_t> targets;
    };
    const Row rows[] = {
        {"4", {0xF, 0xF, 0x1, 0x2, 0x4, 0x8, 0x2, 0x4, 0x8, 0x1}},
        {"8", {0xF, 0xF, 0x1, 0x2, 0x4, 0x8, 0x2, 0x4, 0x8, 0x1, 0x4, 0x8, 0x1,
               0x2, 0x8, 0x1, 0x2, 0x4, 0x1, 0x2, 0x4, 0x8, 0x2, 0x4, 0x8, 0x1}},
    };
    for (const Row& row : rows) {
        bringUp("msix_entries = " + std::string(row.entries) + "\n", "processors = 4\n");
        EXPECT_EQ(messageTargets(), row.targets) << row.entries << " entries";
        EXPECT_TRUE(hasLineInterrupt());
        stopBus();
        // The context and the rebuilt list are gone with the device.
        const auto left = poolLeft();
        EXPECT_EQ(left.count("AddD"), 0u);
        EXPECT_EQ(left.count("ResL"), 0u);
    }
}

TEST_F(Qe1677ResourcesTest, OneProcessorKeepsTheMessagesAsTheDeviceAsks) {
    bringUp("", "processors = 1\n");
    EXPECT_EQ(messageTargets(), std::vector<std::uint64_t>(8, 0x1));
}

TEST_F(Qe1677ResourcesTest, MessagesDroppedByTheMachineWideParameter) {
    bringUp("", "processors = 4\n", 1);
    EXPECT_TRUE(messageTargets().empty());
    EXPECT_TRUE(hasLineInterrupt());
    EXPECT_EQ(context().messageInterrupts, 0u);
}

TEST_F(Qe1677ResourcesTest, SetMsixAffinityOffLeavesThePlacementToTheSystem) {
    powerOn(oneAdapter("msix_entries = 4\n", "processors = 4\n"));
    ASSERT_TRUE(kern::setRegistryValue(kParametersKey, "SetMsixAffinity", std::uint32_t{0}));
    ASSERT_EQ(startBus(), kern::status::kSuccess);
    // The machine's own choice: message i to processor i.
    EXPECT_EQ(messageTargets(), (std::vector<std::uint64_t>{0x1, 0x2, 0x4, 0x8}));
}

// ---- the filter on lists of its own

ndis::IoResourceDescriptor message(std::uint16_t policy = kern::kIrqPolicyMachineDefault,
                                   std::uint64_t targets = 0,
                                   std::uint32_t vector = kern::kInterruptMessageToken) {
    ndis::IoResourceDescriptor d;
    d.type = 2;
    d.flags = kern::kInterruptMessage | kern::kInterruptLatched;
    d.u.interrupt = {vector, vector, policy, 0, 0, targets};
    return d;
}

ndis::IoResourceDescriptor line() {
    ndis::IoResourceDescriptor d;
    d.type = 2;
    d.u.interrupt = {0, 0xFF, kern::kIrqPolicyMachineDefault, 0, 0, 0};
    return d;
}

ndis::IoResourceDescriptor memory() {
    ndis::IoResourceDescriptor d;
    d.type = 3;
    d.u.memory = {0x1000, 0x1000, 0, ~0ull};
    return d;
}

using List = std::vector<ndis::IoResourceDescriptor>;

// A requirements list from the system's pool, in the system's layout.
void* requirements(const std::vector<List>& lists) {
    std::size_t size = sizeof(ndis::IoResourceRequirementsHeader);
    for (const List& l : lists) size += sizeof(ndis::IoResourceListHeader) + l.size() * 32;
    auto* bytes = static_cast<std::uint8_t*>(kern::allocatePool(ndis::kResourceListTag, size));
    ndis::IoResourceRequirementsHeader header;
    header.listSize = static_cast<std::uint32_t>(size);
    header.interfaceType = 5;
    header.busNumber = 1;
    header.alternativeLists = static_cast<std::uint32_t>(lists.size());
    std::memcpy(bytes, &header, sizeof header);
    std::size_t at = sizeof header;
    for (const List& l : lists) {
        ndis::IoResourceListHeader listHeader;
        listHeader.count = static_cast<std::uint32_t>(l.size());
        std::memcpy(bytes + at, &listHeader, sizeof listHeader);
        at += sizeof listHeader;
        std::memcpy(bytes + at, l.data(), l.size() * 32);
        at += l.size() * 32;
    }
    return bytes;
}

struct Decoded {
    ndis::IoResourceRequirementsHeader header;
    std::vector<List> lists;
};

Decoded decode(const void* list) {
    const auto* bytes = static_cast<const std::uint8_t*>(list);
    Decoded d;
    std::memcpy(&d.header, bytes, sizeof d.header);
    std::size_t at = sizeof d.header;
    for (std::uint32_t l = 0; l < d.header.alternativeLists; ++l) {
        ndis::IoResourceListHeader listHeader;
        std::memcpy(&listHeader, bytes + at, sizeof listHeader);
        at += sizeof listHeader;
        List& out = d.lists.emplace_back(listHeader.count);
        std::memcpy(out.data(), bytes + at, listHeader.count * 32);
        at += listHeader.count * 32;
    }
    return d;
}

std::vector<std::uint64_t> targetsOf(const List& list) {
    std::vector<std::uint64_t> out;
    for (const auto& d : list) {
        if (d.type == 2 && (d.flags & kern::kInterruptMessage)) out.push_back(d.u.interrupt.targetedProcessors);
    }
    return out;
}

class Qe1677ResourcesFilterTest : public Qe1677ResourcesTest {
protected:
    void SetUp() override { bringUp("", "processors = 4\n"); }
    // Filters `list` as the system hands it over; the list the request holds afterwards.
    Decoded filter(void* list, AddDeviceContext* context) {
        kern::Irp irp(1);
        irp.ioStatus.information = reinterpret_cast<std::uintptr_t>(list);
        EXPECT_EQ(MpFilterResourceRequirements(context, irp), ndis::status::kSuccess);
        void* now = reinterpret_cast<void*>(irp.ioStatus.information);
        Decoded d = decode(now);
        ndis::freeMemory(now);  // the system's to free
        return d;
    }
    AddDeviceContext freshContext() const { return {ndisAdapter(), nullptr}; }
};

// A descriptor that already names its processors is neither retargeted nor multiplied, and the
// token messages around it are counted without it.
TEST_F(Qe1677ResourcesFilterTest, APreTargetedMessageIsKept) {
    AddDeviceContext context = freshContext();
    const Decoded d = filter(requirements({{memory(), line(), message(), message(), message(),
                                            message(kern::kIrqPolicySpecifiedProcessors, 0x4),
                                            message()}}),
                             &context);
    ASSERT_EQ(d.lists.size(), 1u);
    EXPECT_EQ(targetsOf(d.lists[0]),
              (std::vector<std::uint64_t>{0xF, 0xF, 0x1, 0x2, 0x4, 0x8, 0x4, 0x2, 0x4, 0x8, 0x1}));
    EXPECT_EQ(d.header.listSize, 32u + 8u + 7u * 32u + 6u * 32u);
    EXPECT_EQ(d.lists[0].size(), 13u);
    EXPECT_EQ(d.header.busNumber, 1u);  // the header is copied
    EXPECT_EQ(d.lists[0][1].u.interrupt.maximumVector, 0xFFu);  // the line interrupt untouched
    EXPECT_TRUE(context.rebuiltList);
}

// A message at a vector of its own goes to every processor; only the first list that gave single
// processors is multiplied; the second request for the device keeps the list as presented, after
// the retargeting.
TEST_F(Qe1677ResourcesFilterTest, OnlyTheFirstListIsMultipliedAndOnlyOnce) {
    AddDeviceContext context = freshContext();
    const std::vector<List> lists = {{message(kern::kIrqPolicyMachineDefault, 0, 0x60), message()},
                                     {message(), message(), message()},
                                     {message(), message(), message(), message()}};
    Decoded d = filter(requirements(lists), &context);
    ASSERT_EQ(d.lists.size(), 3u);
    EXPECT_EQ(targetsOf(d.lists[0]), (std::vector<std::uint64_t>{0xF, 0xF}));
    EXPECT_EQ(targetsOf(d.lists[1]), (std::vector<std::uint64_t>{0xF, 0xF, 0x1, 0x2, 0x4, 0x8}));
    EXPECT_EQ(targetsOf(d.lists[2]), (std::vector<std::uint64_t>{0xF, 0xF, 0x1, 0x2}));
    for (const List& l : d.lists) {
        for (const auto& m : l) EXPECT_EQ(m.u.interrupt.affinityPolicy, kern::kIrqPolicySpecifiedProcessors);
    }

    d = filter(requirements(lists), &context);
    EXPECT_EQ(targetsOf(d.lists[1]), (std::vector<std::uint64_t>{0xF, 0xF, 0x1}));
    EXPECT_EQ(targetsOf(d.lists[2]), (std::vector<std::uint64_t>{0xF, 0xF, 0x1, 0x2}));
}

// Without an add-device context the messages are only retargeted; a request without a list is
// answered with success.
TEST_F(Qe1677ResourcesFilterTest, WithoutAContextOnlyTheTargetsChange) {
    const Decoded d = filter(requirements({{line(), message(), message(), message(), message()}}), nullptr);
    EXPECT_EQ(targetsOf(d.lists[0]), (std::vector<std::uint64_t>{0xF, 0xF, 0x1, 0x2}));
    kern::Irp irp(1);
    EXPECT_EQ(MpFilterResourceRequirements(nullptr, irp), ndis::status::kSuccess);
    EXPECT_EQ(irp.ioStatus.information, 0u);
}

TEST_F(Qe1677ResourcesFilterTest, DisableMsiMsixDropsTheMessagesOfEveryList) {
    driverState().disableMsiMsix = 1;
    driverState().setMsixAffinity = 0;
    driverState().addMsixResources = 0;
    AddDeviceContext context = freshContext();
    const Decoded d = filter(requirements({{memory(), line(), message(), message()}, {message(), line()}}),
                             &context);
    ASSERT_EQ(d.lists.size(), 2u);
    ASSERT_EQ(d.lists[0].size(), 2u);
    EXPECT_EQ(d.lists[0][0].type, 3);
    EXPECT_EQ(d.lists[0][1].type, 2);
    ASSERT_EQ(d.lists[1].size(), 1u);
    EXPECT_EQ(d.header.listSize, 32u + 2 * 8u + 3u * 32u);
    driverState().disableMsiMsix = 0;
    driverState().setMsixAffinity = 1;
    driverState().addMsixResources = 1;
}

TEST(Qe1677ResourcesNextSetBit, WalksTheMaskAndWraps) {
    constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
    const struct {
        std::uint64_t mask, previous, next;
    } rows[] = {
        {0, 0, 0},           {0, 0x4, 0},          {0xA, 0, 0x2},       {0xA, 0x2, 0x8},
        {0xA, 0x8, 0x2},     {0xF, 0x8, 0x1},      {0xA, 0x1, 0x2},     {kTop | 1, kTop, 1},
        {kTop | 1, 1, kTop}, {kTop, 0, kTop},      {kTop, kTop, kTop},  {0x10, 0x10, 0x10},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(NextSetBit(r.mask, r.previous), r.next) << std::hex << r.mask << " after " << r.previous;
    }
}

}  // namespace
}  // namespace qe1677::test
