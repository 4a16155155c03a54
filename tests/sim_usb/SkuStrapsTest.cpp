// The SKU a description names must be the SKU a host's detection reads. The detector below does
// what the host does, request by request, and every key of the SKU family table is tried.

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>

#include "HubFixtures.h"

namespace sim::test {
namespace {

// The host's SKU detection, request by request, kept apart from the machine's SKU encoding so
// that the two check each other.
class SkuDetector {
public:
    explicit SkuDetector(HubFirmware& hub) : host_{hub} {}

    // Byte 3 of the information reply picks the generation, and each generation hides its SKU
    // elsewhere. Two of them simply print two bytes in hex, so 0x65 and 0x12 give "QH6512". A
    // generation not listed gives an empty text, which matches no SKU in the tables.
    std::string detect() {
        const auto info = host_.hub.information();
        switch (info[3]) {
            case 2: return firstGeneration();
            case 4: return "QH" + hex(read(0x4120)) + hex(read(0x4121));
            case 5: return thirdGeneration();
            case 6: return "QH" + hex(read32(0xBFD2341E)) + hex(read32(0xBFD2341F));
            case 7: return fifthGeneration(info[2], info[5]);
        }
        return "";
    }

private:
    // There is no zero padding and letters are lower case: 0x06 prints as "6" and 0x0A as "a". Two
    // bytes therefore give two to four digits. The three characters of the buffer are just enough
    // for 0xFF and the terminator.
    static std::string hex(std::uint8_t v) {
        char t[3];
        std::snprintf(t, sizeof t, "%x", v);
        return t;
    }
    // A failed read leaves the previous value in the work variable.
    std::uint8_t read(std::uint16_t address) {
        std::vector<std::uint8_t> b(1);
        if (host_.in(0x04, address, 0, b).status == TransferStatus::Ok) work_ = b[0];
        return work_;
    }
    void write(std::uint16_t address, std::uint8_t v) { host_.out(0x04, address, 0, {v}); }
    // Goes past work_, so a value read here is never carried into a later read().
    std::uint8_t read32(std::uint32_t address) { return host_.read(address, 1)[0]; }

    // Builds the SKU from strap bits: a mode chooses the first two digits, the number of bits set
    // in h the third, and the number set in x the fourth. Mode 0 leaves early with its own small
    // table. The register accesses must stay in this order, because 0x080F is read under different
    // settings.
    std::string firstGeneration() {
        // Indexed by a count of 0 to 4 bits. The fourth digit counts backwards: four bits in x
        // give '7', none gives '6'.
        static constexpr char kCount[] = "74906";
        // Bit 7 of 0x0802 stays set for the reads of a and b and is cleared again before d is
        // read.
        write(0x0802, read(0x0802) | 0x80);
        const std::uint8_t a = read(0x0802);
        const std::uint8_t b = read(0x080E);
        read(0x080F);
        unsigned mode = (a & 0x08 ? 1u : 0u) | (a & 0x10 ? 2u : 0u);
        // With both mode bits set the upper one wins, so mode is 0, 1 or 2 from here on.
        if (mode == 3) mode = 2;
        write(0x0802, read(0x0802) & 0x7F);
        const std::uint8_t d = read(0x080F);
        // x holds those of bits 1 to 4 that are set in d but not in h, so the two never share a
        // bit here. In mode 1, b = 0x02 and d = 0x1E give h = 0x02 and x = 0x1C: one bit and three
        // bits, hence "44" and, with bit 0 clear, "QH6244".
        std::uint8_t h = b & 0x1F;
        std::uint8_t x = d & ~h & 0x1E;
        // Mode 2 always counts bit 4 as belonging to x. At least one bit is then set in x, and the
        // last digit can't be '6'.
        if (mode == 2) {
            h &= ~0x10;
            x |= 0x10;
        }
        // x goes into both registers before 0x080F is read once more, because bit 0 of that read
        // may still set bit 0 of h, which decides between "62" and "68" or between "03" and "08".
        write(0x300A, x);
        write(0x300B, x);
        if (!(h & 1) && (read(0x080F) & 1)) h |= 1;
        std::string digits;
        if (mode == 0) {
            const std::uint8_t fb = read(0x30FB), fc = read(0x30FC);
            // Counts the zero nibbles of the two bytes. None is QH9206, and one to four give the
            // last digits 0, 9, 4 and 7: fb = 0x10 with fc = 0x11 has one zero nibble and reads as
            // QH9200.
            const int flags = ((fb & 0x0F) == 0) + (fb < 0x10) + ((fc & 0x0F) == 0) + (fc < 0x10);
            if (flags == 0) {
                int markers = 0;
                // The suffix needs all four bytes to match; three are still a plain QH9206.
                for (std::uint16_t i = 0; i < 4; ++i) markers += read(0x413C + i) == 0xD7;
                return markers == 4 ? "QH9206-1050" : "QH9206";
            }
            return std::string("QH920") + "0947"[flags - 1];
        }
        if (mode == 1) {
            int portModes = 0;
            // Bit 2 in a single one of these registers is enough for QH36876, whatever h and x
            // hold.
            for (std::uint16_t a2 : {0x6503, 0x6903, 0x6D03, 0x7103, 0x6103}) portModes += (read(a2) & 0x04) != 0;
            if (portModes) return "QH36876";
            digits = h & 1 ? "68" : "62";
        } else {
            digits = h & 1 ? "08" : "03";
        }
        digits += kCount[std::popcount(static_cast<unsigned>(h & 0x1E))];
        digits += kCount[4 - std::popcount(static_cast<unsigned>(x))];
        return "QH" + digits + (read(0x4130) == 2 ? "-1070" : "");
    }

    // One register carries the whole SKU. 0xF1 has bits 4, 5 and 6 and bit 0 set and reads as
    // "QH2598"; 0x80 reads as "QH2371". Bit 6 without bit 5 still gives the digit 7, and with bit
    // 7 clear the other bits are ignored.
    std::string thirdGeneration() {
        const std::uint8_t v = read(0x4130);
        if (!(v & 0x80)) return "QH2";
        return std::string("QH2") + (v & 0x10 ? '5' : '3') + ((v & 0x60) == 0x60 ? '9' : v & 0x20 ? '4' : '7') +
               (v & 0x01 ? '8' : '1');
    }

    // First finds the kind, then, for kind 1 alone, uses three bits of an identification word to
    // tell the parts apart. Where that word lies depends on the revision and the feature byte.
    std::string fifthGeneration(std::uint8_t revision, std::uint8_t feature) {
        const auto w = host_.read(0xBF800804, 4);
        // Byte 3 of the word just read lives at 0xBF800807. Its bit 7 is set here and cleared
        // below, while kind comes from the bytes read before either write.
        host_.write(0xBF800807, {static_cast<std::uint8_t>(w[3] | 0x80)});
        // Bits 5 to 8 of the little-endian word, so the field spans both bytes: w[0] = 0x20 with
        // w[1] = 0 is kind 1.
        const unsigned kind = ((w[0] | w[1] << 8) >> 5) & 0xF;
        host_.write(0xBF800807, {static_cast<std::uint8_t>(w[3] & 0x7F)});
        std::uint32_t id = 0;
        if (revision == 0xA0 && feature == 0) {
            std::vector<std::uint8_t> otp(16);
            EXPECT_EQ(host_.in(0x01, 0, 0, otp).status, TransferStatus::Ok);
            // Four big-endian words are searched from the last to the first, and the first one
            // found with its top bit set counts. If none has it, id stays 0, which reads as QH1727
            // for kind 1.
            for (int at : {12, 8, 4, 0}) {
                if (otp[at] & 0x80) {
                    id = std::uint32_t{otp[at]} << 24 | otp[at + 1] << 16 | otp[at + 2] << 8 | otp[at + 3];
                    break;
                }
            }
        } else {
            const auto b = host_.read(0xBFD233F8, 4);
            // Little-endian here, unlike the words in OTP.
            id = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24;
        }
        if (kind == 2) return "QH1728";
        if (kind != 1) return "QH1779";
        // A top byte of 0x88 gives 1 and so QH1724; 0x90 gives 2 and so QH1729. The values 3 to 7
        // all read as QH172X.
        switch ((id >> 27) & 7) {
            case 0: return "QH1727";
            case 1: return "QH1724";
            case 2: return "QH1729";
        }
        return "QH172X";
    }

    Host host_;
    // Starts at zero, which is what a failed first read returns.
    std::uint8_t work_ = 0;
};

std::string detected(const HubOptions& o) {
    auto hub = makeHub(o);
    return SkuDetector(*hub).detect();
}

// Every key of the SKU family table: the family whose chip reports it (or a part it is the
// prefix of), or none when no chip can report such a text at all.
struct TableKey {
    const char* key;
    // The family whose hub is built for the row.
    const char* family;  // "" when no generation reports it
    // The part actually built. It equals the key or, for a short key, is one part that begins with
    // it.
    const char* sku;
};

// Two printed bytes never exceed four digits, which rules out keys such as QH39249; QH36876 is
// possible because the first generation returns it as a fixed text. QH02b works as the bytes 0x00
// and 0x2B.
constexpr TableKey kSkuFamilyTable[] = {
    {"QH2106", "", ""}, {"QH2100", "", ""}, {"QH2109", "", ""},
    {"QH2166", "QH21XX", "QH2166"}, {"QH2160", "QH21XX", "QH2160"}, {"QH2169", "QH21XX", "QH2169"},
    {"QH21", "QH21XX", "QH2134"}, {"QH91", "QH21XX", "QH91a"},
    {"QH9649", "QH21XX", "QH9649"}, {"QH9699", "QH21XX", "QH9699"},
    {"QH9249B", "", ""}, {"QH9240B", "", ""}, {"QH9246B", "", ""},
    {"QH9241", "QH21XX", "QH9241"},
    {"QH9209", "QH9207", "QH9209"}, {"QH9200", "QH9207", "QH9200"}, {"QH9206", "QH9207", "QH9206"},
    {"QH0840", "QH9207", "QH0840"}, {"QH0340", "QH9207", "QH0340"}, {"QH6876", "QH9207", "QH6876"},
    {"QH6276", "QH9207", "QH6276"}, {"QH6296", "QH9207", "QH6296"}, {"QH6896", "QH9207", "QH6896"},
    {"QH9206-1050", "QH9207", "QH9206-1050"}, {"QH6876-1070", "QH9207", "QH6876-1070"},
    {"QH6276-1070", "QH9207", "QH6276-1070"}, {"QH6896-1070", "QH9207", "QH6896-1070"},
    {"QH6296-1070", "QH9207", "QH6296-1070"},
    {"QH92", "QH9207", "QH9207"}, {"QH02", "QH65XX", "QH02b"}, {"QH08", "QH9207", "QH0890"},
    {"QH03", "QH9207", "QH0374-1070"}, {"QH62", "QH9207", "QH6244"}, {"QH68", "QH9207", "QH6899"},
    {"QH36", "QH9207", "QH36876"},
    {"QH2209B", "", ""}, {"QH2200B", "", ""}, {"QH2206B", "", ""}, {"QH2201B", "", ""},
    {"QH39249", "", ""}, {"QH39240", "", ""}, {"QH39246", "", ""},
    {"QH39867", "", ""}, {"QH39869", "", ""},
    {"QH23", "QH23XX", "QH2371"}, {"QH25", "QH23XX", "QH2598"},
    {"QH65", "QH65XX", "QH6512"}, {"QH61", "QH65XX", "QH61c"},
    {"QH17", "QH17XX", "QH1729"},
};

TEST(SkuStraps, EveryKeyOfTheSkuFamilyTableIsReadBackOrReportedImpossible) {
    constexpr const char* kFamilies[] = {"QH9207", "QH21XX", "QH23XX", "QH65XX", "QH17XX"};
    for (const TableKey& k : kSkuFamilyTable) {
        SCOPED_TRACE(k.key);
        if (*k.family == 0) {
            for (const char* family : kFamilies) {
                std::string why;
                // A key without a family has to be refused by all five generations, and each
                // refusal must name the key.
                EXPECT_FALSE(skuStraps(*findHubGeneration(family), k.key, 0xB0, false, why)) << family;
                EXPECT_NE(why.find(k.key), std::string::npos);
            }
            continue;
        }
        // Guards the table itself: a sku that doesn't begin with its key would test a different
        // key than the row claims.
        EXPECT_TRUE(std::string_view(k.sku).starts_with(k.key));
        EXPECT_EQ(detected({.family = k.family, .sku = k.sku}), k.sku);
    }
}

TEST(SkuStraps, EveryPartOfEachGenerationIsReadBack) {
    // Includes the extremes: two zero bytes (QH00), two full bytes (QHffff), the bare QH2 of a
    // clear bit 7, and the QH172X fallback.
    const HubOptions parts[] = {
        {.family = "QH9207", .sku = "QH9207"}, {.family = "QH9207", .sku = "QH9204"},
        {.family = "QH9207", .sku = "QH0877"}, {.family = "QH9207", .sku = "QH0300"},
        {.family = "QH9207", .sku = "QH6866"}, {.family = "QH9207", .sku = "QH6206-1070"},
        {.family = "QH21XX", .sku = "QH125"}, {.family = "QH21XX", .sku = "QH00"}, {.family = "QH21XX", .sku = "QHffff"},
        {.family = "QH23XX", .sku = "QH2"}, {.family = "QH23XX", .sku = "QH2341"}, {.family = "QH23XX", .sku = "QH2578"},
        {.family = "QH65XX", .sku = "QH650"},
        {.family = "QH17XX", .sku = "QH1779"}, {.family = "QH17XX", .sku = "QH1728"}, {.family = "QH17XX", .sku = "QH172X"},
        {.family = "QH17XX", .sku = "QH1727"}, {.family = "QH17XX", .sku = "QH1724"},
        // Outside the first revision booting from ROM the identification word is in RAM.
        {.family = "QH17XX", .sku = "QH1724", .revision = 0xB0},
        {.family = "QH17XX", .sku = "QH1729", .revision = 0xA0, .spiBoot = true},
    };
    for (const HubOptions& o : parts) EXPECT_EQ(detected(o), o.sku) << o.family << " rev " << int(o.revision.value_or(0));
}

TEST(SkuStraps, PartsNoStrapsCanProduceAreRefused) {
    // For QH6847, the 4 needs one bit in h and the 7 needs four bits in x, but both draw on the
    // same four bits without sharing any. A bare "QH" fails because even two zero bytes print two
    // digits.
    const std::pair<const char*, const char*> impossible[] = {
        {"QH9207", "QH9208"},       // no such strap count digit
        {"QH9207", "QH9204-1050"},  // the marker suffix belongs to the part without strap flags
        {"QH9207", "QH0896"},       // the upper mode cannot free four bits
        {"QH9207", "QH6847"},       // fewer free bits than the bond pattern leaves
        {"QH9207", "QH0840-1050"},
        {"QH21XX", "QH2106"},       // "%x%x" never prints a leading zero
        {"QH21XX", "QH21A"},        // nor upper-case letters
        {"QH23XX", "QH2671"},
        {"QH17XX", "QH1720"},
        {"QH65XX", "QH"},
    };
    for (const auto& [family, sku] : impossible) {
        std::string why;
        EXPECT_FALSE(skuStraps(*findHubGeneration(family), sku, 0xB0, false, why)) << family << " " << sku;
        EXPECT_EQ(why, "no " + std::string(family) + " hub reports the SKU '" + sku + "'");
    }
}

TEST(SkuStraps, ThirdGenerationReportsItsSpiFlashInTheSameRegister) {
    // Bit 0 of 0x4130 is both the last digit and the host's SPI-flash-present flag.
    auto withFlash = makeHub({.family = "QH23XX", .sku = "QH2598"});
    // Differs from the SKU above in the last digit alone, so bit 0 is the one bit of the register
    // that changes.
    auto without = makeHub({.family = "QH23XX", .sku = "QH2591"});
    EXPECT_EQ(Host{*withFlash}.read(0x4130, 1)[0] & 1, 1);
    EXPECT_EQ(Host{*without}.read(0x4130, 1)[0] & 1, 0);
}

}  // namespace
}  // namespace sim::test
