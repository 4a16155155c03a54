// Decoding a configuration block file of the QH65XX and QH17XX families on described hubs: the
// strings it configures, the records it keeps, the bytes it drops, and cut-off blocks. The
// blocks are written out here from the block format.

#include <fstream>

#include "hub/services/ConfigImage.h"
#include "tests/hub_access/LogCapture.h"
#include "tests/hub_services/api/ServicesFixture.h"

namespace services {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;

// A block built record by record.
struct Block {
    // The records without an end mark. Tests that need a cut-off block take this member directly
    // instead of calling end().
    Bytes bytes;
    // The mark 0x80 and the address, high byte first: 0xBF803013 becomes 80 BF 80 30 13.
    Block& at(std::uint32_t a) {
        bytes.insert(bytes.end(), {0x80, static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                                   static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)});
        return *this;
    }
    // The mode holds for all later runs until the next mode record; a block that sets none is
    // decoded in mode 0.
    Block& mode(std::uint8_t m) {
        bytes.insert(bytes.end(), {0xFE, m});
        return *this;
    }
    // The count is a single byte in the place where 0x80, 0xFE and 0xFF mark other records, so
    // data must stay below 0x80 bytes. Nothing here checks that.
    Block& run(const Bytes& data) {
        bytes.push_back(static_cast<std::uint8_t>(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    // A string descriptor of `text` at `a`.
    Block& descriptor(std::uint32_t a, const std::string& text) {
        // The length counts itself and the type byte as well as two bytes per character: "Hub"
        // becomes 08 03 48 00 75 00 62 00. As one run this allows at most 62 characters, since 2 *
        // 62 + 2 is 126.
        Bytes d = {static_cast<std::uint8_t>(2 * text.size() + 2), 0x03};
        for (char c : text) d.insert(d.end(), {static_cast<std::uint8_t>(c), 0});
        return at(a).run(d);
    }
    // A location record (id, length, 0, address) at `a`.
    Block& location(std::uint32_t a, std::uint16_t id, std::uint8_t length, std::uint32_t address) {
        // The id goes high byte first but the address low byte first: id 0x0107, length 12 and
        // address 0xBFD23204 give 01 07 0C 00 04 32 D2 BF. The length is that of the whole
        // descriptor, so 12 stands for five characters.
        return at(a).run({static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), length, 0,
                          static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                          static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)});
    }
    // Works on a copy, so the block itself can still be extended afterwards.
    Bytes end() const {
        Bytes out = bytes;
        out.push_back(0xFF);
        return out;
    }
};

// (address, mode, byte) of a kept record.
using Kept = std::tuple<std::uint32_t, int, int>;

struct Decoded {
    ConfigImageLoad result;
    Texts names, texts;
    std::vector<Kept> kept;
};

// Boots the machine with the five families before each test; the tests then open the hub they need
// by its port chain. The input file is written to the working directory and removed afterwards.
class ConfigImageTest : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        boot(fiveFamilies());
    }
    void TearDown() override {
        std::remove("image.cfg");
        ServicesTest::TearDown();
    }

    // Writes the bytes as image.cfg and decodes them with a count starting at 0. The loop trusts
    // the count that comes back, so this helper is only for blocks that keep no more than 8192
    // records; the overflow test calls LoadConfigImage itself.
    Decoded decode(std::uint8_t hub, const Bytes& file) {
        std::ofstream("image.cfg", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        Decoded out;
        // Fresh records each time, so nothing from an earlier decode in the same test can be taken
        // for a result of this one.
        records_.assign(8192, ConfigWriteRecord{});
        std::int32_t count = 0;
        // Reading the log here discards older text, so a caller that searches it next sees only
        // what this decode wrote.
        LogCapture::newText();
        out.result = LoadConfigImage(hub, "image.cfg", out.names, out.texts, count, records_.data());
        for (std::int32_t i = 0; i < count; ++i) out.kept.emplace_back(records_[i].address, records_[i].mode, records_[i].data[0]);
        return out;
    }

    std::vector<ConfigWriteRecord> records_;
};

constexpr std::uint32_t kQH17 = 0;
constexpr std::uint32_t kQH65 = 1;

// One block and all it must yield. Names and texts run in parallel, and kept is compared in order,
// so it must follow the order of the bytes in the block.
struct DecodeCase {
    const char* what;
    std::uint32_t family;
    Bytes block;
    Texts names, texts;
    std::vector<Kept> kept;
};

TEST_F(ConfigImageTest, StringsAndKeptRecordsOfABlock) {
    // Many runs start just before or end just after the edge of an area, because each byte is
    // judged by its own address: of the four bytes from 0xBF803015 three are dropped and only 0x44
    // at 0xBF803018 is kept. A text's length comes from its location, not its descriptor: length 8
    // gives (8 - 2) / 2 = 3 characters, so "Fast" is reported as "Fas".
    const std::vector<DecodeCase> cases = {
        {"the end mark alone", kQH17, Block{}.end(), {}, {}, {}},
        {"a string through its enable byte and location record; the other bytes kept", kQH17,
         Block{}.at(0xBF803013).run({0x01})
             .location(0xBFD23468, 0x0107, 12, 0xBFD23204)
             .descriptor(0xBFD23204, "AcmeX")
             .at(0xBF803100).run({0x5A})
             .mode(1).at(0xBF803008).run({0x10})
             .mode(2).at(0xBF803008).run({0x20}).end(),
         {"manufacturer"}, {"AcmeX"},
         {{0xBF803100, 0, 0x5A}, {0xBF803008, 1, 0x10}, {0xBF803008, 2, 0x20}}},
        {"a location record across a run header", kQH17,
         Block{}.at(0xBF803014).run({0x02})
             .at(0xBFD23470).run({0x01, 0x08, 0x08}).run({0x00, 0x10, 0x32, 0xD2, 0xBF})
             .descriptor(0xBFD23210, "Hub").end(),
         {"product"}, {"Hub"}, {}},
        {"an enable byte 0 reports the string empty", kQH17,
         Block{}.at(0xBF803013).run({0x00})
             .location(0xBFD23468, 0x0107, 12, 0xBFD23204)
             .descriptor(0xBFD23204, "AcmeX").end(),
         {"manufacturer"}, {""}, {}},
        {"a location before its enable byte does not count", kQH17,
         Block{}.location(0xBFD23468, 0x0107, 12, 0xBFD23204)
             .at(0xBF803013).run({0x01})
             .descriptor(0xBFD23204, "AcmeX").end(),
         {"manufacturer"}, {""}, {}},
        {"a USB3 location counts without its enable byte, which may follow", kQH17,
         Block{}.at(0xBFCF8018).run({0x08, 0x00, 0xC0, 0x00})
             .descriptor(0xBFCF80C0, "Fast")
             .at(0xBFCF804F).run({0x02}).end(),
         {"usb3product"}, {"Fas"}, {}},
        {"a USB3 string without enable byte is not reported", kQH17,
         Block{}.at(0xBFCF8018).run({0x08, 0x00, 0xC0, 0x00})
             .descriptor(0xBFCF80C0, "Fast").end(),
         {}, {}, {}},
        {"QH17XX dropped and kept bytes", kQH17,
         Block{}.at(0xBF803015).run({0x07, 0x00, 0x00, 0x44})      // 0x15-0x17 dropped, 0x18 kept
             .at(0xBF803013).run({0x05})                            // not an enable value: kept
             .at(0xBFCF801F).run({0x01, 0x02})                      // location words end at 0x1F
             .at(0xBFCF80AF).run({0x03, 0x04})                      // the USB3 string area from 0xB0
             .at(0xBFCF8BFF).run({0x05, 0x06})                      // ... to 0x8BFF, then relocation
             .at(0xBFCF9828).run({0x07, 0x08})                      // the string area ends at 0x9829
             .at(0xBFD232CC).run({0x09, 0x0A, 0x0B})                // the free-offset word
             .at(0xBFD23408).run({0x11})                            // a controller setting
             .at(0xBFD232C0).run({0x12}).end(),                     // past the primary area
         {}, {},
         {{0xBF803018, 0, 0x44}, {0xBF803013, 0, 0x05}, {0xBFCF8020, 0, 0x02}, {0xBFCF80AF, 0, 0x03},
          {0xBFCF9829, 0, 0x08}, {0xBFD232CE, 0, 0x0B}, {0xBFD23408, 0, 0x11}, {0xBFD232C0, 0, 0x12}}},
        {"QH65XX dropped and kept bytes", kQH65,
         Block{}.at(0xBF803015).run({0x07, 0x44})
             .at(0xBF803815).run({0x07, 0x45})
             .at(0xBFD232BF).run({0x01, 0x02})                      // the primary area's last byte
             .at(0xBFD228DB).run({0x03, 0x04})                      // the hce area from 0x28DC
             .at(0xBFD23467).run({0x05, 0x06})                      // location records from 0x3468
             .at(0xBFD242C7).run({0x07, 0x08})                      // relocation area
             .at(0xBFD24FFF).run({0x09, 0x0A}).end(),               // string area end 0x5000
         {}, {},
         {{0xBF803016, 0, 0x44}, {0xBF803816, 0, 0x45}, {0xBFD232C0, 0, 0x02}, {0xBFD228DB, 0, 0x03},
          {0xBFD23467, 0, 0x05}, {0xBFD242C7, 0, 0x07}, {0xBFD25000, 0, 0x0A}}},
        {"QH65XX enables and locations of its first strings at fixed places", kQH65,
         Block{}.at(0xBF803814).run({0x02})
             .location(0xBFD23498, 0x0308, 8, 0xBFD23350)
             .descriptor(0xBFD23350, "Two")
             .at(0xBFD22AE8).run({0x04})
             .location(0xBFD234F8, 0x050A, 14, 0xBFD22B50)
             .descriptor(0xBFD22B50, "A1B2C3").end(),
         {"secondary_product", "hce1_macaddr"}, {"Two", "A1B2C3"}, {}},
        {"an address written twice: two records", kQH65,
         Block{}.at(0xBF803100).run({0x01}).at(0xBF803100).run({0x02}).end(),
         {}, {}, {{0xBF803100, 0, 0x01}, {0xBF803100, 0, 0x02}}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The family only selects the hub: 1-5 for QH17XX and 1-4 for QH65XX.
        const std::uint8_t hub = openHubAt(c.family == kQH17 ? "1-5" : "1-4");
        // The flag is set so that the decode has something to clear. None of the cases yields
        // hce_manufacturer, so it must read 0 after each of them.
        record(hub).stringSets[1].given[0] = 1;  // an earlier call's flag
        const Decoded d = decode(hub, c.block);
        EXPECT_EQ(d.result, kConfigImageDecoded);
        EXPECT_EQ(d.names, c.names);
        EXPECT_EQ(d.texts, c.texts);
        EXPECT_EQ(d.kept, c.kept);
        EXPECT_EQ(record(hub).stringSets[1].given[0], c.names == Texts{"hce_manufacturer"} ? 1u : 0u);
    }
}

TEST_F(ConfigImageTest, AnOfflineRecordKeepsOnlyBitOperations) {
    const std::uint8_t hub = openHubAt("1-5");
    // With realDevice at 0 the enable byte and location produce no string, and the plain write of
    // 0x5A is dropped too. Only the record in mode 1 is left.
    record(hub).realDevice = 0;
    const Decoded d = decode(hub, Block{}.at(0xBF803013).run({0x01})
                                      .location(0xBFD23468, 0x0107, 12, 0xBFD23204)
                                      .at(0xBF803100).run({0x5A})
                                      .mode(1).at(0xBF803101).run({0x01}).end());
    EXPECT_EQ(d.result, kConfigImageDecoded);
    EXPECT_TRUE(d.names.empty());
    EXPECT_EQ(d.kept, (std::vector<Kept>{{0xBF803101, 1, 0x01}}));
}

TEST_F(ConfigImageTest, EachDecodeBuildsTextsFromItsOwnBytesOnly) {
    const std::uint8_t hub = openHubAt("1-5");
    // Leaves the characters of "Old" behind, from 0xBFD23206 on, for the next decode to trip over.
    decode(hub, Block{}.descriptor(0xBFD23204, "Old").end());
    // A location of length 8 with no descriptor bytes: (8 - 2) / 2 = 3 characters, all NUL because
    // this block wrote nothing there.
    const Decoded d = decode(hub, Block{}.at(0xBF803013).run({0x01}).location(0xBFD23468, 0x0107, 8, 0xBFD23204).end());
    EXPECT_EQ(d.texts, Texts{std::string(3, '\0')});
    // The first character's address must be absent, not merely zero, so building the text may not
    // insert entries for bytes it fails to find. Using count() avoids inserting one here.
    EXPECT_EQ(g_configImageMap.count(0xBFD23206), 0u);
}

TEST_F(ConfigImageTest, CutOffBlocksAreMalformedAndUnreadableFilesChangeNothing) {
    const std::uint8_t hub = openHubAt("1-5");
    // A whole address record and run, so each case below fails only because of its tail.
    const Bytes start = Block{}.at(0xBF803013).run({0x01}).bytes;
    const auto with = [&start](const Bytes& tail) {
        Bytes b = start;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // The first tails stop where a byte is still due: no end mark at all, three of the four
    // address bytes, a mode mark without its mode, and two bytes of a run of three. In the sixth
    // the end mark comes after only the first byte of a location's address, so a block can be
    // malformed even though it ends in 0xFF.
    for (const Bytes& block : {with({}), with({0x80, 0xBF, 0x80, 0x30}), with({0xFE}), with({0xFE, 0x03, 0x00}),
                               with({0x03, 0x01, 0x02}),
                               with({0x80, 0xBF, 0xD2, 0x34, 0x6A, 0x03, 0x0C, 0x00, 0x04, 0xFF}),
                               with({0x80, 0xBF, 0xD2, 0x34, 0x6A, 0x03, 0x0C, 0x00, 0x04, 0x84, 0x02, 0x32, 0xD2, 0xFF})}) {
        SCOPED_TRACE(testing::PrintToString(block));
        const Decoded d = decode(hub, block);
        EXPECT_EQ(d.result, kConfigImageMalformed);
        EXPECT_NE(LogCapture::newText().find("Invalid config block"), std::string::npos);
    }

    // The flag and the count of 5 are set beforehand so that the checks at the end can show that
    // neither failed load touched them.
    record(hub).stringSets[0].given[2] = 1;
    Texts names, texts;
    std::int32_t count = 5;
    EXPECT_EQ(LoadConfigImage(hub, "missing.cfg", names, texts, count, records_.data()), kConfigImageUnreadable);
    EXPECT_NE(LogCapture::newText().find("Could not Read Input file missing.cfg"), std::string::npos);
    // A lone 0xFF is a valid block, so it is the size of 8192 bytes that gets this file refused.
    std::ofstream("image.cfg", std::ios::binary) << std::string(8192, '\xFF');
    EXPECT_EQ(LoadConfigImage(hub, "image.cfg", names, texts, count, records_.data()), kConfigImageUnreadable);
    EXPECT_NE(LogCapture::newText().find("Invalid file size"), std::string::npos);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(record(hub).stringSets[0].given[2], 1u);
}

TEST_F(ConfigImageTest, RecordsPastTheArrayOnlyMoveTheCount) {
    const std::uint8_t hub = openHubAt("1-4");
    // The length 12 is needed because the address contains a zero byte, at which a plain literal
    // would end. The block holds three bytes, 01 02 04, in mode 1 from 0xBF803100.
    std::ofstream("image.cfg", std::ios::binary) << std::string("\xFE\x01\x80\xBF\x80\x31\x00\x03\x01\x02\x04\xFF", 12);
    std::vector<ConfigWriteRecord> records(8192);
    Texts names, texts;
    // New records go behind the count passed in, so there is room for very few. The three bytes
    // move the count to 8190 + 3 = 8193.
    std::int32_t count = 8190;
    EXPECT_EQ(LoadConfigImage(hub, "image.cfg", names, texts, count, records.data()), kConfigImageDecoded);
    EXPECT_EQ(count, 8193);
    EXPECT_EQ(records[8190].address, 0xBF803100u);
    // The last slot still has the length 0 it was made with, though the count has passed it. A
    // caller must therefore not use the count as the number of filled records.
    EXPECT_EQ(records[8191].length, 0);
}

TEST_F(ConfigImageTest, OtherFamiliesDecodeNothing) {
    const std::uint8_t hub = openHubAt("1-2");
    // Even a record in mode 1, which an offline QH17XX hub keeps, is dropped here. The result is
    // still decoded, so the caller cannot tell this from a block that holds only the end mark.
    const Decoded d = decode(hub, Block{}.mode(1).at(0xBF803101).run({0x01}).end());
    EXPECT_EQ(d.result, kConfigImageDecoded);
    EXPECT_TRUE(d.kept.empty());
}

}  // namespace
}  // namespace services
