// Hub memory and OTP access: the vendor requests that reach the hub (read from the USB tree's
// transfer log), the memory windows, the OTP fix-up of firmware 0x0121, and what a failed
// transfer reports.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "hub/access/DefaultValueFile.h"
#include "hub/access/SimulatedRegisterMap.h"
#include "platform/Time.h"
#include "tests/hub_discovery/DiscoveryFixture.h"

namespace discovery {
namespace {

// Five hubs, one on each port of a single controller, all with vendor ID 0x0424. Three share
// product, family and SKU and differ in what the OTP fix-up looks at: gen2 has neither line,
// gen2done holds 04 at 0x411D, and gen2new reports firmware 0x0122.
constexpr std::string_view kMachine = R"(
[host controller 1]
ports = 5
[hub gen1]
at = 1-1
ports = 5
vid = 0x0424
pid = 0x2920
family = QH9207
sku = QH9207
[hub gen2]
at = 1-2
ports = 5
vid = 0x0424
pid = 0x2734
family = QH21XX
sku = QH2166
[hub gen2done]
at = 1-3
ports = 5
vid = 0x0424
pid = 0x2734
family = QH21XX
sku = QH2166
memory.0x411D = 04
[hub gen2new]
at = 1-4
ports = 5
vid = 0x0424
pid = 0x2734
family = QH21XX
sku = QH2166
firmware = 0x0122
[hub gen4]
at = 1-5
ports = 5
vid = 0x0424
pid = 0x2651
family = QH65XX
sku = QH6512
)";

// The values double as indexes into the hub table, kFunctionChain and kFamily, so their order must
// follow the ports in kMachine: kGen2Done is 2, the hub at 1-3. SetUp also loops from kGen1 to
// kGen4 and relies on there being no gap.
enum Hub : std::uint8_t { kGen1, kGen2, kGen2Done, kGen2New, kGen4 };
// Vendor requests are logged under the controller function on a hub's last port, not under the
// hub. With five ports each, the hub at 1-2 answers at 1-2-5, so changing a port count in kMachine
// changes these chains too.
constexpr const char* kFunctionChain[] = {"1-1-5", "1-2-5", "1-3-5", "1-4-5", "1-5-5"};
constexpr HubFamilyCode kFamily[] = {kFamilyQH9207, kFamilyQH21XX, kFamilyQH21XX, kFamilyQH21XX,
                                     kFamilyQH65XX};

// One vendor request as the hub saw it.
struct Request {
    // The order of the fields is that of a setup packet, and the expected lists below are filled
    // by position: {0xC1, 0x04, 0x411D, 0, 1} is type, request, value, index, length.
    std::uint8_t type, request;
    std::uint16_t value, index, length;
    bool operator==(const Request&) const = default;
};

// GoogleTest picks this overload up by name when a comparison fails. The length is printed in
// decimal and the rest in hex, as in {C1 01 0410 0000 1024}.
void PrintTo(const Request& r, std::ostream* os) {
    char text[64];
    std::snprintf(text, sizeof text, "{%02X %02X %04X %04X %u}", r.type, r.request, r.value, r.index,
                  r.length);
    *os << text;
}

class MemoryAccessTest : public DiscoveryTest {
protected:
    // Enumeration has to come first, as it fills the records that are then opened and edited.
    // Family code and device flag are set by hand, so the tests depend on them and not on what
    // detection would have stored.
    void SetUp() override {
        boot(kMachine);
        // What the family helpers will say: the QH9207's area is 2 KB, the others' 8 KB.
        familyHooks().configAreaSize = [](const HubRecord& r) {
            // These sizes are the limits the argument test runs into: 0x800 for kGen1 and 0x2000
            // for the other four.
            return std::optional<std::uint16_t>(r.familyCode == kFamilyQH9207 ? 0x800 : 0x2000);
        };
        ASSERT_EQ(hubs().EnumerateHubs(nullptr), 5);
        for (std::uint8_t hub = kGen1; hub <= kGen4; ++hub) {
            ASSERT_EQ(hubs().OpenHubByIndex(hub), 1);
            record(hub).familyCode = kFamily[hub];
            record(hub).realDevice = 1;
        }
        // Enumerating and opening may leave transfers of their own in the log. Dropping them here
        // makes the first call of requests() in a test return only what that test caused.
        usb().clearTransferLog();
    }

    // The vendor requests that reached the hub's controller function since the last call.
    static std::vector<Request> requests(Hub hub) {
        std::vector<Request> seen;
        for (const sim::TransferRecord& t : usb().transferLog()) {
            // Bits 5 and 6 of the request type tell standard, class and vendor requests apart, and
            // 0x40 means vendor. Both 0xC1 and 0x41 pass, while a standard read with 0x80 gives 0
            // and is skipped.
            if (t.chain == kFunctionChain[hub] && (t.setup.bmRequestType & 0x60) == 0x40) {
                seen.push_back({t.setup.bmRequestType, t.setup.bRequest, t.setup.wValue,
                                t.setup.wIndex, t.setup.wLength});
            }
        }
        // The whole log goes, including entries of other hubs. A test that needs the requests of
        // two hubs has to fetch the first hub's before it touches the second.
        usb().clearTransferLog();
        return seen;
    }
};

TEST_F(MemoryAccessTest, OtpGoesInPiecesOfAtMost1024Bytes) {
    // Each piece moves the offset on by 1024 and the last takes the rest: 2500 bytes from 0x10 go
    // as 1024 at 0x010, 1024 at 0x410 and 452 at 0x810. An exact multiple such as 0x800 ends
    // without an empty request. The second-generation case uses kGen2New because firmware 0x0122
    // adds no preparation or fix-up requests to the list.
    const struct {
        Hub hub;
        bool write;
        std::uint16_t offset;
        std::uint32_t length;
        std::vector<Request> sent;
    } cases[] = {
        {kGen2New, false, 0x10, 2500,
         {{0xC1, 0x01, 0x010, 0, 1024}, {0xC1, 0x01, 0x410, 0, 1024}, {0xC1, 0x01, 0x810, 0, 452}}},
        {kGen1, false, 0, 0x800, {{0xC1, 0x01, 0x000, 0, 1024}, {0xC1, 0x01, 0x400, 0, 1024}}},
        {kGen4, true, 0x100, 1100, {{0x41, 0x00, 0x100, 0, 1024}, {0x41, 0x00, 0x500, 0, 76}}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes(c.length);
        std::uint32_t count = 0;
        const HubErrorCode result = c.write ? hubs().WriteOtp(c.hub, c.offset, bytes.data(), c.length, &count)
                                            : hubs().ReadOtp(c.hub, c.offset, bytes.data(), c.length, &count);
        EXPECT_EQ(result, 0u);
        // The count covers all pieces together, not just the last one.
        EXPECT_EQ(count, c.length);
        EXPECT_EQ(requests(c.hub), c.sent) << int{c.hub};
    }
}

TEST_F(MemoryAccessTest, OtpOfFirmware0121IsPreparedAndBank3FixedUpUntilTheHubSaysItIsDone) {
    std::uint8_t bytes[16];
    ASSERT_EQ(hubs().ReadOtp(kGen2, 0, bytes, sizeof bytes, nullptr), 0u);
    const auto& log = usb().transferLog();
    // Must be copied before requests() runs, since that call empties the log this reference points
    // to. The last entry is the return to window 0, so the one before it is the write of bank 3
    // byte 0xB8.
    const std::vector<std::uint8_t> writtenBack = log[log.size() - 2].data;  // before window 0
    EXPECT_EQ(requests(kGen2), (std::vector<Request>{
                                   {0x41, 0x0A, 0, 0, 0},        // XDATA window
                                   {0xC1, 0x04, 0x411D, 0, 1},   // status: fix-up not done
                                   {0x41, 0x05, 0x8DFA, 0, 0},   // OTP preparation
                                   {0xC1, 0x01, 0, 0, 16},       // the OTP read itself
                                   {0x41, 0x0A, 3, 0, 0},        // bank 3 byte 0xB8 ...
                                   {0xC1, 0x04, 0xB8, 0, 1},
                                   {0x41, 0x0A, 0, 0, 0},
                                   {0x41, 0x0A, 3, 0, 0},
                                   {0x41, 0x03, 0xB8, 0, 1},     // ... written back with bit 1
                                   {0x41, 0x0A, 0, 0, 0},        // window 0 again
                               }));
    ASSERT_EQ(writtenBack.size(), 1u);
    // Only bit 1 is checked; the other bits depend on what the read of 0xB8 returned just before.
    EXPECT_EQ(writtenBack[0] & 0x02, 0x02);

    // The same hub except for the 04 at 0x411D: the status is still read through window 0, but
    // preparation and bank 3 requests both drop out.
    ASSERT_EQ(hubs().ReadOtp(kGen2Done, 0, bytes, sizeof bytes, nullptr), 0u);
    EXPECT_EQ(requests(kGen2Done), (std::vector<Request>{
                                       {0x41, 0x0A, 0, 0, 0},
                                       {0xC1, 0x04, 0x411D, 0, 1},
                                       {0xC1, 0x01, 0, 0, 16},
                                   }));
}

TEST_F(MemoryAccessTest, EachMemoryWindowIsSelectedBeforeItsRead) {
    std::uint8_t bytes[4];
    // Request 0x0A selects a window by its value: 0 for XDATA, 2 for code memory, 3 for bank 3.
    // The last two end with a return to 0, while XDATA accesses leave 0 selected anyway. A 32-bit
    // address needs no selection, as it is split over the packet: 0xBF803000 travels as value
    // 0x3000 and index 0xBF80.
    const struct {
        const char* what;
        std::function<void()> access;
        Hub hub;
        std::vector<Request> sent;
    } cases[] = {
        {"XDATA, second generation", [&] { hubs().ReadMemory(kGen2, 0x3000, 0, bytes, 4, nullptr, 0); },
         kGen2, {{0x41, 0x0A, 0, 0, 0}, {0xC1, 0x04, 0x3000, 0, 4}}},
        {"XDATA, first generation: no windows",
         [&] { hubs().ReadMemory(kGen1, 0x3000, 0, bytes, 4, nullptr, 1); }, kGen1,
         {{0xC0, 0x04, 0x3000, 0, 4}}},
        {"XDATA write", [&] { hubs().WriteMemory(kGen2, 0x3100, 0, bytes, 2, nullptr, 0); }, kGen2,
         {{0x41, 0x0A, 0, 0, 0}, {0x41, 0x03, 0x3100, 0, 2}}},
        {"code memory, then window 0 again", [&] { hubs().ReadCodeMemory(kGen2, 0x1000, bytes, 4, nullptr); },
         kGen2, {{0x41, 0x0A, 2, 0, 0}, {0xC1, 0x04, 0x1000, 0, 4}, {0x41, 0x0A, 0, 0, 0}}},
        {"bank 3, then window 0 again", [&] { hubs().ReadBank3(&record(kGen2), 0x10, bytes, 1, nullptr); },
         kGen2, {{0x41, 0x0A, 3, 0, 0}, {0xC1, 0x04, 0x10, 0, 1}, {0x41, 0x0A, 0, 0, 0}}},
        {"32-bit address", [&] { hubs().ReadMemory32(&record(kGen4), 0xBF803000, bytes, 2, nullptr); },
         kGen4, {{0xC0, 0x04, 0x3000, 0xBF80, 2}}},
    };
    for (const auto& c : cases) {
        // The return value is ignored here; only the order and content of the requests count.
        c.access();
        EXPECT_EQ(requests(c.hub), c.sent) << c.what;
    }
}

TEST_F(MemoryAccessTest, EveryOtherWindowIsLeftForWindow0EvenWhenItsAccessFails) {
    // SKU detection reads the identification registers without selecting a window itself.
    const struct {
        const char* what;
        std::uint8_t failedRequest;  // the request that fails once, 0: none
        bool write;
    } cases[] = {
        {"a failed OTP write, bank 3 fixed up after it", 0x00, true},
        {"a failed bank 3 read of the fix-up", 0x04, false},
        {"a failed bank 3 write of the fix-up", 0x03, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        usb().failTransfers(sim::TransferStatus::Stall, 1, [&](const sim::UsbNode&, const sim::SetupPacket& s) {
            // Request 0x04 also reads the status at 0x411D before the OTP access. Matching the
            // address 0xB8 lets that read through, so the failure lands inside the fix-up.
            return s.bRequest == c.failedRequest && (s.bRequest != 0x04 || s.wValue == 0xB8);
        });
        std::uint8_t bytes[16] = {};
        EXPECT_NE(c.write ? hubs().WriteOtp(kGen2, 0x100, bytes, sizeof bytes, nullptr)
                          : hubs().ReadOtp(kGen2, 0x100, bytes, sizeof bytes, nullptr),
                  0u);
        // The injected fault must be gone before the SKU is read, or a leftover could fail the
        // detection and hide which window was left selected.
        usb().clearFaults();
        std::string sku;
        EXPECT_EQ(hubs().ReadHubSku(kGen2, sku), 1);
        EXPECT_EQ(sku, "QH2166");
    }
    // A window some other request left: the detection selects window 0 first.
    ASSERT_NE(hubs().SendVendorCommand(&record(kGen2), 0x0A, 2, 0), 0);
    std::string sku;
    EXPECT_EQ(hubs().ReadHubSku(kGen2, sku), 1);
    EXPECT_EQ(sku, "QH2166");
}

TEST_F(MemoryAccessTest, AFailedTransferIsAnErrorWithOrWithoutASystemError) {
    std::uint8_t bytes[8] = {};
    const struct {
        const char* what;
        // The memory calls and GetHubInfo return 0 on failure and put the reason into the record's
        // last error, so each lambda turns that 0 into true.
        std::function<bool()> fails;  // true when the operation reported failure
    } operations[] = {
        {"ReadMemory", [&] { return hubs().ReadMemory(kGen1, 0x3000, 0, bytes, 2, nullptr, 0) == 0; }},
        {"WriteMemory", [&] { return hubs().WriteMemory(kGen1, 0x3100, 0, bytes, 2, nullptr, 0) == 0; }},
        {"GetHubInfo", [&] { return hubs().GetHubInfo(&record(kGen1), nullptr) == 0; }},
    };
    for (const auto& op : operations) {
        // 31 makes the call fail with a system error code, 0 makes it fail without one. The first
        // must end as error 4, the second as 0xFFFF, and neither may pass for success.
        for (const std::uint32_t systemError : {31u, 0u}) {
            plat::faults().failNext("WinUsb_ControlTransfer", systemError);
            EXPECT_TRUE(op.fails()) << op.what << " " << systemError;
            EXPECT_EQ(record(kGen1).lastError, systemError != 0 ? 4u : 0xFFFFu) << op.what;
        }
    }
    // ReadOtp returns the error code itself, so the same two values are expected as its result and
    // not in the record.
    for (const std::uint32_t systemError : {31u, 0u}) {
        plat::faults().failNext("WinUsb_ControlTransfer", systemError);
        EXPECT_EQ(hubs().ReadOtp(kGen2New, 0, bytes, 8, nullptr), systemError != 0 ? 4u : 0xFFFFu);
    }
    // A raw transfer reports 4 either way, and leaves its result as the last error.
    for (const std::uint32_t systemError : {31u, 0u}) {
        plat::faults().failNext("WinUsb_ControlTransfer", systemError);
        // Reset in each round, because the round before leaves 4 behind and the check below could
        // then pass without the call storing anything.
        record(kGen1).lastError = 0;
        EXPECT_EQ(hubs().ControlTransfer(kGen1, 0xC1, bytes, 0x04, 0x3000, 0, 2), 4) << systemError;
        EXPECT_EQ(record(kGen1).lastError, 4u);
    }
    // A value no call here produces, to show that a successful raw transfer overwrites the last
    // error with 0.
    record(kGen1).lastError = 0x1234;
    EXPECT_EQ(hubs().ControlTransfer(kGen1, 0xC1, bytes, 0x04, 0x3000, 0, 2), 0);
    EXPECT_EQ(record(kGen1).lastError, 0u);
    // A request the hub stalls is one the system reports.
    usb().failTransfers(sim::TransferStatus::Stall);
    EXPECT_EQ(hubs().ReadMemory(kGen1, 0x3000, 0, bytes, 2, nullptr, 0), 0);
    EXPECT_EQ(record(kGen1).lastError, 4u);
}

// Two states are covered, a closed controller and a record without a transport, and both give
// error 3. The log is looked at once at the end, so it answers for all five calls.
TEST_F(MemoryAccessTest, NothingReachesAHubThatIsNotOpen) {
    hubs().CloseHubController(kGen2);
    std::uint8_t bytes[4] = {};
    EXPECT_EQ(hubs().ReadMemory(kGen2, 0x3000, 0, bytes, 4, nullptr, 0), 0);
    EXPECT_EQ(record(kGen2).lastError, 3u);
    EXPECT_EQ(hubs().WriteMemory(kGen2, 0x3000, 0, bytes, 4, nullptr, 0), 0);
    EXPECT_EQ(hubs().ReadOtp(kGen2, 0, bytes, 4, nullptr), 3u);

    record(kGen2).transport = kTransportNone;
    EXPECT_EQ(hubs().ReadOtp(kGen2, 0, bytes, 4, nullptr), 3u);
    EXPECT_EQ(hubs().WriteOtp(kGen2, 0, bytes, 4, nullptr), 3u);
    EXPECT_TRUE(requests(kGen2).empty());
}

// With realDevice at 0 the read is served from the global map. An address the map lacks reads as 0
// and still counts: only 0x3001 is present, so the 0xAA filling becomes 00 12 00 00 with a count
// of 4.
TEST_F(MemoryAccessTest, AnOfflineRecordReadsTheSimulatedRegisterMap) {
    g_simulatedRegisterMap = {{0x3001, 0x12}};
    record(kGen1).realDevice = 0;
    std::uint8_t bytes[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    std::uint32_t count = 0;
    EXPECT_EQ(hubs().ReadMemory(kGen1, 0x3000, 0, bytes, 4, &count, 0), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4), (std::vector<std::uint8_t>{0, 0x12, 0, 0}));
    EXPECT_EQ(count, 4u);
    EXPECT_TRUE(requests(kGen1).empty());
    // The map is global and would otherwise still be there for the tests that follow.
    g_simulatedRegisterMap.clear();
}

TEST_F(MemoryAccessTest, ArgumentsAreCheckedBeforeAnythingIsSent) {
    std::vector<std::uint8_t> bytes(0x2001);
    std::uint8_t* const b = bytes.data();
    CHubClassVirtual& h = hubs();
    HubRecord* const gen1 = &record(kGen1);
    HubRecord* const gen2 = &record(kGen2New);
    // Ranges may end exactly at the limit: 0x1000 + 0x1000 = 0x2000 is accepted, one byte more is
    // refused with 2, as is 0x700 + 0x101 = 0x801 in the 2 KB area. The two cases beyond 4 GB add
    // up to 0 in 32 bits, so a plain 32-bit sum would let them through. 0xFFFF marks an access the
    // first generation does not have, and 3 an index outside the table of twenty.
    const struct {
        const char* what;
        std::function<std::uint32_t()> call;
        std::uint32_t result;
        Hub hub;  // where an accepted call sends its requests
    } cases[] = {
        {"OTP up to the area's end", [&] { return h.ReadOtp(kGen2New, 0x1000, b, 0x1000, nullptr); }, 0, kGen2New},
        {"OTP one byte past it", [&] { return h.ReadOtp(kGen2New, 0x1000, b, 0x1001, nullptr); }, 2, kGen2New},
        {"OTP of no bytes", [&] { return h.ReadOtp(kGen2New, 0, b, 0, nullptr); }, 2, kGen2New},
        {"OTP past a 2 KB area", [&] { return h.ReadOtp(kGen1, 0x700, b, 0x101, nullptr); }, 2, kGen1},
        {"OTP read ending beyond 4 GB", [&] { return h.ReadOtp(kGen2New, 1, b, 0xFFFFFFFF, nullptr); }, 2, kGen2New},
        {"OTP write ending beyond 4 GB", [&] { return h.WriteOtp(kGen2New, 0x10, b, 0xFFFFFFF0, nullptr); }, 2,
         kGen2New},
        {"bank 3, its last address", [&] { return h.ReadBank3(gen2, 0xFF, b, 1, nullptr); }, 0, kGen2New},
        {"bank 3 address 0x100", [&] { return h.ReadBank3(gen2, 0x100, b, 1, nullptr); }, 2, kGen2New},
        {"bank 3 read of 255 bytes", [&] { return h.ReadBank3(gen2, 0, b, 255, nullptr); }, 0, kGen2New},
        {"bank 3 read of 256 bytes", [&] { return h.ReadBank3(gen2, 0, b, 256, nullptr); }, 2, kGen2New},
        {"bank 3 write of 256 bytes", [&] { return h.WriteBank3(gen2, 0, b, 256, nullptr); }, 2, kGen2New},
        {"bank 3 of the first generation", [&] { return h.ReadBank3(gen1, 0x10, b, 1, nullptr); }, 0xFFFF, kGen1},
        {"code memory read of 1024 bytes", [&] { return h.ReadCodeMemory(kGen2New, 0, b, 1024, nullptr); }, 0,
         kGen2New},
        {"code memory read of 1025 bytes", [&] { return h.ReadCodeMemory(kGen2New, 0, b, 1025, nullptr); }, 2,
         kGen2New},
        {"code memory read of no bytes", [&] { return h.ReadCodeMemory(kGen2New, 0, b, 0, nullptr); }, 2, kGen2New},
        {"code memory of the first generation", [&] { return h.ReadCodeMemory(kGen1, 0, b, 4, nullptr); }, 0xFFFF,
         kGen1},
        {"raw transfer on index 20",
         [&] { return static_cast<std::uint32_t>(h.ControlTransfer(20, 0xC1, b, 0x04, 0x3000, 0, 1)); }, 3, kGen2New},
        {"raw transfer on index 255",
         [&] { return static_cast<std::uint32_t>(h.ControlTransfer(255, 0x41, b, 0x03, 0x3000, 0, 1)); }, 3,
         kGen2New},
    };
    for (const auto& c : cases) {
        requests(c.hub);
        // Should a refused call send all the same, its transfer fails at once instead of
        // filling memory past the buffer, and its result shows it.
        const bool refused = c.result != 0;
        if (refused) plat::faults().failNext("WinUsb_ControlTransfer", 31);
        EXPECT_EQ(c.call(), c.result) << c.what;
        // A refused call never uses up the failure armed for it, which would then hit the next
        // accepted case.
        plat::faults().clearAll();
        // Checks both directions: a refused call sent nothing, and an accepted one did send.
        EXPECT_EQ(requests(c.hub).empty(), refused) << c.what;
    }
}

// The result is 0 whether or not the request got through, so only the elapsed time tells the two
// apart. The unsigned difference stays right even if the tick counter wraps in between.
TEST_F(MemoryAccessTest, TheResetRequestWaitsFiveSecondsOnlyWhenItWasTaken) {
    std::uint32_t start = plat::getTickCount();
    EXPECT_EQ(hubs().ResetViaRequest(kGen4), 0);
    EXPECT_GE(plat::getTickCount() - start, 5000u);
    EXPECT_EQ(requests(kGen4), (std::vector<Request>{{0x41, 0x29, 1, 0, 0}}));

    plat::faults().failNext("WinUsb_ControlTransfer", 31);
    start = plat::getTickCount();
    EXPECT_EQ(hubs().ResetViaRequest(kGen4), 0);
    EXPECT_LT(plat::getTickCount() - start, 5000u);
}

}  // namespace
}  // namespace discovery

namespace discovery {
namespace {

// Binary mode keeps line ends as they are in the file, which the exact comparisons below need. A
// file that cannot be opened gives an empty string.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(MemoryAccessTest, ReadsOfARealHubAreCapturedInItsDefaultValueFile) {
    // A destructor does the tidying because a failed ASSERT returns from the test early; the flag,
    // the map and the files would otherwise leak into later tests.
    struct Cleanup {
        ~Cleanup() {
            g_writeDefaultIni = 0;
            g_simulatedRegisterMap.clear();
            std::filesystem::remove("USB9207.ini");
            std::filesystem::remove("USB6512.ini");
        }
    } cleanup;
    // The chip number names the file: 0x9207 leads to USB9207.ini, 0x6512 to USB6512.ini.
    record(kGen1).chipNumber = 0x9207;
    record(kGen4).chipNumber = 0x6512;
    std::uint8_t bytes[4] = {};
    ASSERT_EQ(hubs().ReadMemory(kGen1, 0x3000, 0, bytes, 4, nullptr, 0), 1);
    EXPECT_FALSE(std::filesystem::exists("USB9207.ini"));  // only while the flag is set

    g_writeDefaultIni = 1;
    // The hub's identity words: vendor 0x0424, product 0x2920, little-endian.
    ASSERT_EQ(hubs().ReadMemory(kGen1, 0x3000, 0, bytes, 4, nullptr, 0), 1);
    ASSERT_EQ(hubs().ReadMemory(kGen1, 0x3004, 0, bytes, 1, nullptr, 0), 1);
    ASSERT_EQ(hubs().ReadMemory32(&record(kGen4), 0xBF803000, bytes, 2, nullptr), 1);
    // The failed read at 0x3100 must leave no entry, which the comparison of the whole file below
    // confirms.
    plat::faults().failNext("WinUsb_ControlTransfer", 31);
    EXPECT_EQ(hubs().ReadMemory(kGen1, 0x3100, 0, bytes, 2, nullptr, 0), 0);
    // Each key is the address as eight hex digits, each value the bytes in address order, so its
    // length shows how many were read.
    EXPECT_EQ(fileText("USB9207.ini"),
              "[DEFAULT_VALUE_LIST]\n0x00003000=24042029\n0x00003004=00\n");
    EXPECT_EQ(fileText("USB6512.ini"), "[DEFAULT_VALUE_LIST]\n0xbf803000=2404\n");
    // A later read from the same address replaces the value.
    ASSERT_EQ(hubs().ReadMemory(kGen1, 0x3004, 0, bytes, 2, nullptr, 0), 1);
    EXPECT_EQ(fileText("USB9207.ini"),
              "[DEFAULT_VALUE_LIST]\n0x00003000=24042029\n0x00003004=0001\n");

    // A read that cannot be recorded fails, so the snapshot is never reported complete without it.
    plat::faults().failNext("WritePrivateProfileString", 5);
    EXPECT_EQ(hubs().ReadMemory(kGen1, 0x3000, 0, bytes, 2, nullptr, 0), 0);
    EXPECT_EQ(record(kGen1).lastError, 4u);
    EXPECT_EQ(fileText("USB9207.ini"),
              "[DEFAULT_VALUE_LIST]\n0x00003000=24042029\n0x00003004=0001\n");
    g_writeDefaultIni = 0;

    // The file loaded again gives an offline record what the hub answered.
    EXPECT_EQ(hubs().LoadDefaultValueList("USB9207.ini"), 1);
    record(kGen1).realDevice = 0;
    std::uint8_t offline[6] = {};
    // Six bytes span two entries of the file: four from 0x3000 and two from 0x3004.
    ASSERT_EQ(hubs().ReadMemory(kGen1, 0x3000, 0, offline, 6, nullptr, 0), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(offline, offline + 6),
              (std::vector<std::uint8_t>{0x24, 0x04, 0x20, 0x29, 0x00, 0x01}));
}

}  // namespace
}  // namespace discovery
