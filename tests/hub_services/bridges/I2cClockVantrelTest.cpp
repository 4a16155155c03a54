// The I2C clock of each family (presets, clock values, the QH9207's code fragment) and the
// Vantrel port-role request of each family, with the enable bit programmed where it must be.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Time.h"
#include "tests/hub_services/bridges/BridgesFixture.h"

namespace services {
namespace {

TEST_F(BridgesTest, I2cClockOfTheSecondAndThirdGenerationIsThePassThroughsValue) {
    struct Case {
        std::int32_t cr, n;
        std::uint16_t value;
    };
    const Case cases[] = {
        {125, 0, 0xFB83},  // the reload -5 in the high byte
        {0, 1, 0x0080},   {7, 5, 0x0003}, {0, 2, 0x0000},
        {0, 3, 0x0001},   {0, 4, 0x0002}, {625, 9, 0xFF83},
        {-5, 0, 0x7D83},
    };
    for (const char* name : {"qh21xx", "qh23xx"}) {
        const std::uint8_t hub = open(name == std::string("qh21xx") ? "1-2" : "1-3");
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << name << " CR " << c.cr << " n " << c.n);
            EXPECT_EQ(helper(hub).I2CFreqSel(hub, c.cr, c.n), 1);
            EXPECT_EQ(requests(), (std::vector<Request>{{0x41, 0x70, c.value, 0, {}}}));
            EXPECT_EQ(firmware(name).i2c().clockSetting(), c.value);
            EXPECT_TRUE(logged("QH9207_I2CFreqSel : Success, Hubid : " + std::to_string(hub) +
                               ", CRValue: " + std::to_string(c.cr) +
                               ",nValue : " + std::to_string(c.n)));
        }
        g_hubServices.OrvUsbCloseAllHubs();
    }

    const std::uint8_t hub = open("1-2");
    EXPECT_EQ(helper(hub).I2CFreqSel(hub, 0, 0), 0);
    EXPECT_TRUE(logged("QH9207_I2CFreqSel : Failed,Invalid arguments nValue : Hubid : " +
                       std::to_string(hub) + ", nValue : 0"));
    EXPECT_TRUE(requests().empty());
    stallNext(request(0x70));
    EXPECT_EQ(helper(hub).I2CFreqSel(hub, 125, 0), 0);
    EXPECT_EQ(record(hub).lastError, 0x2002u);
    EXPECT_TRUE(logged("QH9207_I2CFreqSel : Failed,Error : 2002 Hubid : " + std::to_string(hub) +
                       ", wFreq: 64387"));
}

TEST_F(BridgesTest, Qh9207RunsTheClockFragmentWithTheReloadOfItsPreset) {
    const std::uint8_t hub = open("1-1");
    struct Case {
        std::int32_t cr, n;
        std::uint8_t reload;
    };
    // Preset 4 is CR 312 whatever the CR argument: -625 / 312 = -2.
    const Case cases[] = {{999, 4, 0xFE}, {0, 1, 0xF6}, {125, 0, 0xFB}, {-625, 7, 0x01}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "CR " << c.cr << " n " << c.n);
        const std::uint32_t start = plat::getTickCount();
        ASSERT_EQ(helper(hub).I2CFreqSel(hub, c.cr, c.n), 1);
        EXPECT_GE(plat::getTickCount() - start, 2000u);
        EXPECT_EQ(firmware("qh9207").i2cClockReload(), c.reload);
        const std::vector<Request> seen = requests();
        ASSERT_EQ(seen.size(), 6u);
        EXPECT_EQ(seen[0], (Request{0x41, 0x70, 0x0000, 0, {}}));
        EXPECT_EQ(seen[1], seen[0]);
        EXPECT_EQ((std::vector<std::uint8_t>{seen[2].request, seen[3].request, seen[4].request,
                                             seen[5].request}),
                  (std::vector<std::uint8_t>{0x03, 0x03, 0x05, 0x03}));
        EXPECT_EQ(seen[2].value, 0x4800);
        ASSERT_EQ(seen[2].data.size(), 22u);
        EXPECT_EQ(seen[2].data[2], c.reload);
        EXPECT_EQ(seen[3], (Request{0x41, 0x03, 0x0844, 0, {0x14, 0x02}}));
        EXPECT_EQ(seen[4], (Request{0x41, 0x05, 0xA000, 0, {}}));
        EXPECT_EQ(seen[5], (Request{0x41, 0x03, 0x0844, 0, {0x89, 0x02}}));
    }

    // No clock value: refused after the first enter.
    EXPECT_EQ(helper(hub).I2CFreqSel(hub, 0, 0), 0);
    EXPECT_EQ(requests().size(), 1u);
    // Failures of the steps.
    struct Failure {
        std::uint8_t request;
        int skip;
        const char* line;
    };
    const Failure failures[] = {
        {0x70, 1, "QH9207API_I2C_Enter_Exit_Passthrough : Failed,Error : 2000 Hubid : %d, "
                  "CRValue: 0,nValue : 1"},
        {0x03, 0, "Failed to Set Selected Frequency"},
        {0x05, 0, "Failed to Set Selected Frequency"},
        {0x03, 2, "Failed to set Selected Frequency"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.line);
        stallNext(request(f.request), f.skip);
        EXPECT_EQ(helper(hub).I2CFreqSel(hub, 0, 1), 0);
        char line[160];
        std::snprintf(line, sizeof line, f.line, hub);
        EXPECT_TRUE(logged(line));
    }
}

TEST_F(BridgesTest, ThirdGenerationClockPresetsAndTheEarlyFirmwaresEnable) {
    // QH65XX firmware 0x0108 switches its I2C block on first; preset 3 needs its setting.
    std::uint8_t hub = open("1-4");
    sim::HubMemory& memory = firmware("qh65xx").memory();
    ASSERT_EQ(helper(hub).I2CFreqSel(hub, 0, 3), 1);
    EXPECT_EQ(firmware("qh65xx").i2c().clockSetting(), 0x7C7C);
    EXPECT_EQ(memory.read(0xBF80C101), 0x03);
    EXPECT_EQ(memory.read(0xBFD23410), 0x32);
    requests();
    record(hub).firmwareRevision = 0x0109;
    memory.write(0xBFD23410, 0x00);
    struct Case {
        std::int32_t cr, n;
        std::uint16_t value;
    };
    for (const Case& c : {Case{0, 1, 0x3131}, Case{0, 2, 0x0A0D}, Case{0x1234, 4, 0x1234},
                          Case{0x21234, 0, 0x1234}}) {
        ASSERT_EQ(helper(hub).I2CFreqSel(hub, c.cr, c.n), 1);
        EXPECT_EQ(requests(), (std::vector<Request>{{0x41, 0x70, c.value, 0, {}}}))
            << "firmware 0x0109 needs no enable";
    }
    EXPECT_EQ(memory.read(0xBFD23410), 0x00);
    EXPECT_EQ(helper(hub).I2CFreqSel(hub, 0, 5), 0);
    record(hub).firmwareRevision = 0x0108;
    stallNext(request(0x03));
    EXPECT_EQ(helper(hub).I2CFreqSel(hub, 0, 1), 0);
    EXPECT_EQ(record(hub).lastError, 0x2000u);
    EXPECT_TRUE(requests(0x70).empty());
    g_hubServices.OrvUsbCloseAllHubs();

    // QH17XX: the same presets, no memory writes.
    hub = open("1-5");
    ASSERT_EQ(helper(hub).I2CFreqSel(hub, 0, 3), 1);
    EXPECT_EQ(requests(), (std::vector<Request>{{0x41, 0x70, 0x7C7C, 0, {}}}));
    EXPECT_EQ(helper(hub).I2CFreqSel(hub, 0, 4), 0);
}

// ---- Vantrel ----

TEST_F(BridgesTest, VantrelRequestOfEachFamily) {
    struct Case {
        const char* chain;
        const char* name;
        std::uint16_t value;
        std::uint8_t request;
    };
    const Case cases[] = {
        {"1-1", "qh9207", 0x0101, 0x08},
        {"1-2", "qh21xx", 0x0042, 0x08},  // configuration not in flash: the request alone
        {"1-4", "qh65xx", 0x0021, 0x90},
        {"1-5", "qh17xx", 0x1021, 0x90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t hub = open(c.chain);
        EXPECT_EQ(helper(hub).VantrelRequest(hub, c.value), 1);
        EXPECT_EQ(requests(), (std::vector<Request>{{0x41, c.request, c.value, 0, {}}}));
        EXPECT_EQ(firmware(c.name).portRole(), c.value);
        stallNext(request(c.request));
        EXPECT_EQ(helper(hub).VantrelRequest(hub, c.value), 0);
        g_hubServices.OrvUsbCloseAllHubs();
    }
    // QH65XX's slot of the request with its checks is this one.
    const std::uint8_t hub = open("1-4");
    EXPECT_EQ(helper(hub).OrvUsbVantrel(hub, 0x0031), 1);
    EXPECT_EQ(firmware("qh65xx").portRole(), 0x0031);
}

// The block that sets a bit kept in the configuration, as the hub's configuration area holds it.
bool configHolds(const std::string& name, const Bytes& block) {
    const auto area = sim::machine().usb().hub(name)->firmware->configArea();
    return std::search(area.begin(), area.end(), block.begin(), block.end()) != area.end();
}

TEST_F(BridgesTest, Qh21xxWithItsConfigurationInFlashEnablesVantrelFirst) {
    const Bytes enable = {0x80, 0x41, 0x1C, 0xFE, 0x01, 0x01, 0x02, 0xFF};
    const std::uint8_t hub = open("1-2");
    // The bit already set: read, and the request.
    firmware("qh21xx").memory().write(0x411C, 0x02);
    record(hub).configInSpi = 1;
    EXPECT_EQ(helper(hub).VantrelRequest(hub, 0x0042), 1);
    EXPECT_EQ(requests(0x08).size(), 1u);
    EXPECT_FALSE(configHolds("qh21xx", enable));
    // The bit clear: the block is programmed before the request.
    firmware("qh21xx").memory().write(0x411C, 0x00);
    record(hub).configInSpi = 1;
    EXPECT_EQ(helper(hub).VantrelRequest(hub, 0x0043), 1);
    EXPECT_TRUE(configHolds("qh21xx", enable));
    EXPECT_EQ(record(hub).lastError, 0u);
    EXPECT_EQ(firmware("qh21xx").portRole(), 0x0043);
    // A failed read ends it.
    record(hub).configInSpi = 1;
    stallNext(request(0x04));
    requests();
    EXPECT_EQ(helper(hub).VantrelRequest(hub, 0x0044), 0);
    EXPECT_TRUE(requests(0x08).empty());
    EXPECT_NE(LogCapture::newText().find("Failed to read xdata address"), std::string::npos);
}

TEST_F(BridgesTest, Qh23xxVantrelLoadsItsAreaAndEnablesTheFeatureForAPort) {
    const Bytes enable = {0x80, 0x41, 0x77, 0xFE, 0x01, 0x01, 0x40, 0xFF};
    const std::uint8_t hub = open("1-3");
    sim::HubMemory& memory = firmware("qh23xx").memory();
    // No port bits: the load bit set before the request, nothing programmed, no reset.
    ASSERT_EQ(helper(hub).VantrelRequest(hub, 0x0023), 1);
    EXPECT_EQ(memory.read(0x4177) & 0x02, 0x02);
    EXPECT_EQ(firmware("qh23xx").portRole(), 0x0023);
    EXPECT_FALSE(configHolds("qh23xx", enable));
    // The load bit is written even when it is set already.
    requests();
    ASSERT_EQ(helper(hub).VantrelRequest(hub, 0x0024), 1);
    const std::vector<Request> writes = requests(0x03);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].value, 0x4177);
    // A port bit with the feature off: the enable block programmed and the hub restarted.
    ASSERT_EQ(helper(hub).VantrelRequest(hub, 0x0123), 1);
    EXPECT_TRUE(configHolds("qh23xx", enable));
    EXPECT_EQ(firmware("qh23xx").portRole(), 0x0123);
    plat::sleepMs(2000);
    EXPECT_EQ(memory.read(0x4177) & 0x40, 0x40) << "after the restart, from the configuration";
}

}  // namespace
}  // namespace services
