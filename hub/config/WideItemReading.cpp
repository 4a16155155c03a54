// read_widget_values of the QH65XX and QH17XX families: one item of the hub as text, read
// through 32-bit addresses.

#include <bit>
#include <cstdio>
#include <optional>
#include <vector>

#include "hub/config/ConfigItems.h"
#include "hub/config/ItemCall.h"
#include "hub/config/MinihostRules.h"
#include "hub/config/StringLayout.h"

namespace {

// The most descriptor bytes a string reading takes in.
constexpr std::uint32_t kDescriptorBuffer = 256;
// The USB3 string locations hold only a 16-bit offset; adding it to this base gives the 32-bit
// address.
constexpr std::uint32_t kUsb3Block = 0xBFCF8000;

std::string decimal(std::uint32_t value) {
    return std::to_string(value);
}

// Turns one item into text in two stages: special rules for items whose stored form differs from
// their text, then the plain address and mask lookup. Failure to read is kept apart from an empty
// value throughout, because an empty string is a valid answer for a disabled descriptor.
class WideItemReader : public ItemCall {
public:
    WideItemReader(ConfigItemHost& host, std::uint8_t hub, HubRecord& record, const char* method)
        : ItemCall(host, hub, record, method), qh17_(record.familyCode == kFamilyQH17XX) {}

    std::optional<std::string> read(const std::string& name);

private:
    using Text = std::optional<std::string>;

    // The buffer is sized and zeroed before the read. A length of 0 succeeds without touching the
    // hub and ends up as an empty text.
    bool bytesAt(std::uint32_t address, std::vector<std::uint8_t>& bytes, std::uint32_t length) {
        bytes.assign(length, 0);
        return length == 0 || readLogged(address, bytes.data(), length);
    }
    // The characters of a descriptor: the low byte of each code unit below its own length,
    // of the bytes that were read.
    static std::string descriptorText(const std::vector<std::uint8_t>& bytes) {
        std::string text;
        if (bytes.empty()) return text;
        // The first byte is the descriptor's own length; taking the smaller of it and the bytes
        // read keeps the loop inside the buffer. Text starts at index 2, after length and type: 06
        // 03 41 00 42 00 gives "AB". The high byte of each code unit is dropped, so characters
        // above 0xFF do not survive.
        const std::size_t end = std::min<std::size_t>(bytes[0], bytes.size());
        for (std::size_t i = 2; i < end; i += 2) text.push_back(static_cast<char>(bytes[i]));
        return text;
    }
    bool descriptor(const std::string& name, std::string& text);
    bool usb3Descriptor(const std::string& name, std::string& text);
    // On QH65XX these two version items are stored high byte first: 02 01 is read as 0x0201, which
    // is 513 in decimal. The lpmenable rules depend on the same byte orders.
    bool bigEndian(std::string_view name) const {
        return !qh17_ && (name == "usbvcd" || name == "secondary_usbvcd");
    }
    // These fields start at bit 2, so generic() has to shift them down. The highest downstream
    // port accepted is 6 on QH17XX and 5 otherwise.
    bool riseFall(std::string_view name) const {
        int port = 0;
        return name == "upstreamHsRiseFall" || (!qh17_ && name == "secondaryportHsRiseFall") ||
               item_port(name, "downstreamport", "HsRiseFall", 1, qh17_ ? 6 : 5, port);
    }
    std::string generic(const std::string& name, const std::uint8_t* bytes) const;
    // nullopt: failed; an empty text inside: not this rule's.
    std::optional<Text> special(const std::string& name);
    std::optional<Text> special65(const std::string& name);
    std::optional<Text> special17(const std::string& name);
    std::optional<Text> cdc(const std::string& name);

    bool qh17_;
};

// Returns nullopt only when reading failed.
std::optional<std::string> WideItemReader::read(const std::string& name) {
    const std::optional<Text> step = special(name);
    if (!step) return std::nullopt;
    // Tests whether a rule produced a text, not whether that text is empty: Text("") from a
    // disabled string is returned here, while Text() continues to the plain lookup.
    if (*step) return **step;
    std::uint8_t bytes[2] = {};
    // Only a full 16-bit mask needs the second byte; for the rest it stays 0.
    if (!readLogged(A(name), bytes, W(name) == 0xFFFF ? 2 : 1)) return std::nullopt;
    int port = 0;
    // Port maps share a byte between two ports, so the upper nibble has to be shifted down. With
    // byte 0x32, mask 0x0F yields 2 and mask 0xF0 yields 0x30 >> 4 = 3. generic() would not shift
    // it.
    if (item_port(name, "port", "mapping", 1, 7, port)) {
        std::uint32_t nibble = bytes[0] & M(name);
        if (W(name) >= 0x10 && W(name) <= 0xFE) nibble >>= 4;
        return decimal(nibble);
    }
    return generic(name, bytes);
}

// Follows the item's 8-byte location record: byte 2 is the descriptor length and bytes 4 to 7 the
// address, low byte first. The bytes 00 50 D2 BF give 0xBFD25000.
bool WideItemReader::descriptor(const std::string& name, std::string& text) {
    std::uint8_t location[8] = {};
    if (!readLogged(A(name + "_memoffset"), location, 8)) return false;
    const std::uint32_t address = static_cast<std::uint32_t>(
        location[4] | location[5] << 8 | location[6] << 16 | location[7] << 24);
    std::vector<std::uint8_t> bytes;
    // A one-byte length is at most 255, so the 256-byte cap does not shorten anything here.
    if (!bytesAt(address, bytes, std::min<std::uint32_t>(location[2], kDescriptorBuffer))) {
        return false;
    }
    text = descriptorText(bytes);
    return true;
}

// The USB3 location is 4 bytes long: a 16-bit length, then a 16-bit offset, both low byte first.
// This length can exceed the buffer, so the cap matters here; a longer descriptor is cut to its
// first 256 bytes.
bool WideItemReader::usb3Descriptor(const std::string& name, std::string& text) {
    std::uint8_t word[4] = {};
    if (!readLogged(A(name + "_memoffset"), word, 4)) return false;
    const std::uint32_t length = static_cast<std::uint32_t>(word[0] | word[1] << 8);
    const std::uint32_t offset = static_cast<std::uint32_t>(word[2] | word[3] << 8);
    std::vector<std::uint8_t> bytes;
    if (!bytesAt(kUsb3Block + offset, bytes, std::min(length, kDescriptorBuffer))) return false;
    text = descriptorText(bytes);
    return true;
}

// Rules common to both families come first, then those of the family. String items are recognised
// through the same table the layout uses, so a name added there is also read as a string here.
std::optional<WideItemReader::Text> WideItemReader::special(const std::string& name) {
    int set = 0;
    int string = 0;
    if (string_item_place(record.familyCode, name, set, string)) {
        std::string text;
        // MAC items skip the enable test that the other strings go through.
        if (name == "hce1_macaddr" || name == "hce2_macaddr") {
            if (!descriptor(name, text)) return std::nullopt;
            std::string mac;
            // Puts back the colons the layout strips: "0A1B2C" becomes "0A:1B:2C". With an odd
            // number of characters the last group has just one.
            for (std::size_t i = 0; i < text.size(); i += 2) {
                if (i > 0) mac.push_back(':');
                mac += text.substr(i, 2);
            }
            return Text(mac);
        }
        std::uint8_t enable[2] = {};
        if (!readLogged(A(name + "enable"), enable, 2)) return std::nullopt;
        // A disabled string is an empty text and a success; its location is not read, so stale
        // descriptor contents do not show up.
        if (enable[0] == 0) return Text("");
        // On QH17XX set 2 holds the USB3 strings, whose location record has the shorter form.
        const bool ok = qh17_ && set == 2 ? usb3Descriptor(name, text) : descriptor(name, text);
        if (!ok) return std::nullopt;
        return Text(text);
    }
    if (name == "usb2uuid" || name == "secondary_usb2uuid" || name == "usb3uuid") {
        // usb3uuid follows this rule only on QH17XX, the two USB2 names only on QH65XX. For the
        // other combinations the item goes on to the plain lookup.
        if (qh17_ != (name == "usb3uuid")) return Text();
        std::string value;
        if (!readUuid(A(name), value)) return std::nullopt;
        return Text(value);
    }
    if (name == "cdcenable") return cdc(name);
    return qh17_ ? special17(name) : special65(name);
}

// The answer combines the stored byte with the configuration mode the attached device reports.
// mode stays empty when there is no real device or the query returns 0; that does not fail the
// item.
std::optional<WideItemReader::Text> WideItemReader::cdc(const std::string& name) {
    std::uint8_t byte = 0;
    if (!readByte(A(name), byte)) return std::nullopt;
    std::optional<std::uint8_t> mode;
    if (record.realDevice != 0) {
        std::uint8_t m = 0;
        if (host.OrvUsbConfigMode(hub, m) != 0) mode = m;
    }
    const std::uint16_t chip = record.chipNumber;
    if (qh17_) {
        // On QH17XX a set bit means off. Without a real device the bit alone decides; with one,
        // the mode must also be 3 and the chip must not be 0x1728. An empty mode does not compare
        // equal to 3, so a failed query gives "0".
        if ((byte & M(name)) != 0) return Text("0");
        if (record.realDevice == 0) return Text("1");
        return Text(mode == 3 && chip != 0x1728 ? "1" : "0");
    }
    // On QH65XX the whole byte must be zero, not just the masked bit, and an unknown mode means
    // "0" even without a real device.
    if (byte != 0 || !mode) return Text("0");
    // Which modes count depends on the chip: 2 and 4 for 0x6142, 3 for 0x6548 and 0x6591, and 5
    // for all three. Chip 0x6142 in mode 3 therefore gives "0".
    const bool on = ((*mode == 2 || *mode == 4) && chip == 0x6142) ||
                    (*mode == 3 && (chip == 0x6548 || chip == 0x6591)) ||
                    (*mode == 5 && (chip == 0x6548 || chip == 0x6591 || chip == 0x6142));
    return Text(on ? "1" : "0");
}

// Returns Text() for names without a rule here, which sends them to the plain lookup in read().
std::optional<WideItemReader::Text> WideItemReader::special65(const std::string& name) {
    std::uint8_t b[2] = {};
    int port = 0;
    if (item_port(name, "enableport", "", 1, 5, port)) {
        if (!readLogged(A(name), b, 2)) return std::nullopt;
        // The nibble is picked by port parity, not by the item's mask: port 3 tests 0x0F, port 4
        // tests 0xF0. A port counts as enabled when its map nibble is not zero.
        return Text((b[0] & (port % 2 == 1 ? 0x0F : 0xF0)) != 0 ? "1" : "0");
    }
    if (item_port(name, "nrdeviceport", "", 1, 7, port)) {
        if (!readByte(A(name), b[0])) return std::nullopt;
        return Text((b[0] & M(name)) != 0 ? "1" : "0");
    }
    // Known codes become small choice numbers, for example 0x15 becomes "2". Other codes go to
    // generic(), which uses both bytes under a 16-bit mask; hence the two-byte read.
    if (item_port(name, "downstreamBCsettingport", "", 1, 4, port) || name == "hceenable") {
        if (!readLogged(A(name), b, 2)) return std::nullopt;
        if (name == "hceenable") {
            if (b[0] == 0x00 || b[0] == 0x01) return Text("1");
            if (b[0] == 0x02) return Text("0");
        } else {
            if (b[0] == 0x00) return Text("0");
            if (b[0] == 0x21) return Text("1");
            if (b[0] == 0x15) return Text("2");
        }
        return Text(generic(name, b));
    }
    if (name == "vantrel") {
        if (!readLogged(A(name), b, 2)) return std::nullopt;
        // Only the values 1 to 4 count as on; 0 and anything from 5 up give "0".
        return Text(b[0] >= 1 && b[0] <= 4 ? "1" : "0");
    }
    // Combines two registers into three states. The second one is read only if bit 0 of the first
    // is set, and then its bit 4 chooses between "2" and "1".
    if (name == "suspendindication") {
        if (!readByte(0xBF800C15, b[0])) return std::nullopt;
        if ((b[0] & 0x01) == 0) return Text("0");
        if (!readByte(0xBF803008, b[0])) return std::nullopt;
        return Text((b[0] & 0x10) != 0 ? "2" : "1");
    }
    // A derived value with no byte of its own: both hubs must report version 0x0201 (02 01, high
    // byte first), and the two inhibiting bits must be clear. One failed read fails the item, as
    // no partial answer is given.
    if (name == "lpmenable") {
        std::uint8_t link = 0, inhibit = 0, u[2] = {}, s[2] = {};
        if (!readByte(0xBF803104, link) || !readLogged(A("usbvcd"), u, 2) ||
            !readByte(A("hubresumeinhibit"), inhibit) || !readLogged(A("secondary_usbvcd"), s, 2)) {
            return std::nullopt;
        }
        const bool on = (link & 0x02) == 0 && u[0] == 0x02 && u[1] == 0x01 &&
                        (inhibit & 0x04) == 0 && s[0] == 0x02 && s[1] == 0x01;
        return Text(on ? "1" : "0");
    }
    return Text();
}

std::optional<WideItemReader::Text> WideItemReader::special17(const std::string& name) {
    std::uint8_t b[4] = {};
    int port = 0;
    if (item_port(name, "port", "type", 1, 6, port)) {
        if (!readLogged(A(name), b, 2)) return std::nullopt;
        // Values 1 and 3 of the two-bit field are Type C, 0 and 2 are Type A.
        return Text((b[0] & 3) == 1 || (b[0] & 3) == 3 ? "Type C" : "Type A");
    }
    if (item_port(name, "enableport", "", 1, 6, port)) {
        if (!readLogged(A(name), b, 2)) return std::nullopt;
        return Text((b[0] & (port % 2 == 1 ? 0x0F : 0xF0)) != 0 ? "1" : "0");
    }
    if (item_port(name, "usb3enableport", "", 1, 5, port)) {
        if (!readLogged(A(name), b, 2)) return std::nullopt;
        // The sense is inverted: a set bit 5 means the USB3 port is disabled. The computed port
        // mapping further down reads bit 5 the same way.
        return Text((b[0] & 0x20) != 0 ? "0" : "1");
    }
    if (item_port(name, "usb3nrdeviceport", "", 1, 5, port)) {
        if (!readLogged(A(name), b, 2)) return std::nullopt;
        return Text((b[0] & M(name)) != 0 ? "1" : "0");
    }
    // A common flag governs the per-port bits: while it is clear, each port reports "0" whatever
    // its own bit holds.
    if (item_port(name, "port", "splitting", 3, 5, port)) {
        if (!readByte(A("portsplittingflag"), b[0])) return std::nullopt;
        if ((b[0] & M("portsplittingflag")) == 0) return Text("0");
        if (!readByte(A(name), b[0])) return std::nullopt;
        return Text((b[0] & M(name)) != 0 ? "1" : "0");
    }
    if (name == "pstimeout") {
        if (!readByte(A(name), b[0])) return std::nullopt;
        // Values 0 to 6 are returned directly. For a larger one Text() makes read() fetch the item
        // again and format it by its mask.
        if (b[0] <= 6) return Text(decimal(b[0]));
        return Text();
    }
    if (item_port(name, "nrdeviceport", "", 1, 6, port)) {
        if (!readByte(A(name), b[0])) return std::nullopt;
        return Text((b[0] & M(name)) != 0 ? "1" : "0");
    }
    if (item_port(name, "downstreamBCsettingport", "", 1, 6, port)) {
        if (!readByte(A(name), b[0])) return std::nullopt;
        if (b[0] == 0x00) return Text("0");
        if (b[0] == 0x21) return Text("1");
        if (b[0] == 0x15) return Text("2");
        // An unknown code is shown as two-digit hex, such as "0x1f", unlike QH65XX, where
        // generic() formats it. The text needs 5 of the 8 bytes, terminator included.
        char text[8];
        std::snprintf(text, sizeof text, "0x%02x", b[0]);
        return Text(text);
    }
    if (name == "minihost") {
        if (!readLogged(A(name), b, 4)) return std::nullopt;
        // Taken as a 32-bit value with the low byte first, the two masks cover bits 21 to 26; one
        // set bit is enough for "1".
        return Text((b[2] & 0xE0) != 0 || (b[3] & 0x07) != 0 ? "1" : "0");
    }
    static constexpr std::pair<std::string_view, std::string_view> kCounts[] = {
        {"minihost_vidpidindex", "VIDPIDIndex"},
        {"minihost_vidpidmaskindex", "VIDPIDMaskIndex"},
        {"minihost_deviceclassindex", "DeviceClassIndex"}};
    // These items are read from the address of a different key, so the lookup must use key and not
    // name. The whole byte is shown as hex, without applying a mask.
    for (const auto& [item, key] : kCounts) {
        if (name != item) continue;
        if (!readByte(A(key), b[0])) return std::nullopt;
        char text[8];
        std::snprintf(text, sizeof text, "0x%02x", b[0]);
        return Text(text);
    }
    if (name == "minihostrulesconfigured") {
        std::string text;
        if (!read_minihost_rules(*this, text)) return std::nullopt;
        return Text(text);
    }
    if (name == "hceenable" || name == "pdport1" || name == "pdport3" || name == "pdupstream") {
        if (!readLogged(A(name), b, 2)) return std::nullopt;
        // Here a set bit means disabled, so the result is the reverse of the usual single-bit
        // item.
        return Text((b[0] & M(name)) != 0 ? "0" : "1");
    }
    if (name == "lpmenable") {
        std::uint8_t link = 0, inhibit = 0, u[2] = {};
        if (!readByte(0xBF803104, link) || !readLogged(A("usbvcd"), u, 2) ||
            !readByte(A("hubresumeinhibit"), inhibit)) {
            return std::nullopt;
        }
        // On QH17XX the version lies low byte first, so 10 02 stands for 0x0210. There is no
        // secondary version to compare, unlike on QH65XX.
        const bool on =
            (link & 0x02) == 0 && u[0] == 0x10 && u[1] == 0x02 && (inhibit & 0x04) == 0;
        return Text(on ? "1" : "0");
    }
    if (item_port(name, "usb3port", "mapping", 1, 6, port)) {
        if (!readByte(0xBF803858, b[0])) return std::nullopt;
        // Bit 0 tells whether the stored map is in use. If it is, the port's nibble is returned as
        // for the USB2 ports; if not, the numbers are worked out from the enabled ports.
        if ((b[0] & 0x01) != 0) {
            if (!readByte(A(name), b[0])) return std::nullopt;
            std::uint32_t nibble = b[0] & M(name);
            if (W(name) >= 0x10 && W(name) <= 0xFE) nibble >>= 4;
            return Text(decimal(nibble));
        }
        // Enabled ports are numbered consecutively from 1 and disabled ones get 0. With only port
        // 2 disabled, ports 1 to 6 become 1, 0, 2, 3, 4, 5.
        std::uint32_t next = 1;
        std::uint32_t number = 0;
        // The loop reads all six port registers even after the wanted one, so a failed read on any
        // port fails the item.
        for (int p = 1; p <= 6; ++p) {
            if (!readByte(0xBF803C04 + 4 * static_cast<std::uint32_t>(p - 1), b[0])) {
                return std::nullopt;
            }
            const std::uint32_t mine = (b[0] & 0x20) != 0 ? 0 : next++;
            if (p == port) number = mine;
        }
        return Text(decimal(number));
    }
    return Text();
}

// Formats by the shape of the mask: 16-bit values in decimal, low byte first unless bigEndian()
// says otherwise (34 12 gives 4660), single bits as "0" or "1", other fields in decimal.
std::string WideItemReader::generic(const std::string& name, const std::uint8_t* bytes) const {
    const std::uint16_t mask = W(name);
    if (mask == 0xFFFF) {
        return decimal(bigEndian(name) ? (bytes[0] << 8 | bytes[1]) : (bytes[0] | bytes[1] << 8));
    }
    std::uint32_t field = bytes[0] & M(name);
    // Must come before the formatting: a field of 0x0C becomes 3, not 12. Other multi-bit fields
    // are not shifted and keep the weight of their bit position.
    if (riseFall(name)) field >>= 2;
    if (std::popcount(mask) == 1) return field != 0 ? "1" : "0";
    return decimal(field);
}

// Translates the optional into the 1 or 0 that callers expect. On failure text keeps its previous
// contents.
int read_wide_item(const char* method, ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                   const std::string& name, std::string& text) {
    WideItemReader reader(host, hub, record, method);
    const std::optional<std::string> value = reader.read(name);
    if (!value) return 0;
    text = *value;
    return 1;
}

}  // namespace

// The two entry points differ only in the method name they pass. Which rules apply depends on
// record.familyCode, so the record must belong to the matching family.
int read_qh65xx_item(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                     const std::string& name, std::string& text) {
    return read_wide_item("CHubQH65XXServicesHelp::read_widget_values", host, hub, record, name,
                          text);
}

int read_qh17xx_item(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                     const std::string& name, std::string& text) {
    return read_wide_item("CHubQH17XXServicesHelp::read_widget_values", host, hub, record, name,
                          text);
}
