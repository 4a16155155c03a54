// read_widget_values of the families with 16-bit addresses: one item of the hub as text.
// Numbers come back in decimal (programming takes them as hexadecimal), fields in register
// position unless a rule says otherwise, strings one character per UTF-16 code unit.

#include <bit>
#include <cstdio>
#include <optional>
#include <vector>

#include "hub/access/Log.h"
#include "hub/config/ConfigItems.h"
#include "hub/config/ItemCall.h"

namespace {

std::string decimal(std::uint32_t value) {
    return std::to_string(value);
}

// The characters of UTF-16LE text: the low byte of each code unit.
std::string low_bytes(const std::vector<std::uint8_t>& bytes, std::size_t from) {
    // Whole descriptors are read from index 2, past their length and type bytes, and bare
    // characters from 0. The bytes 41 00 42 00 give "AB"; a character above 0xFF loses its high
    // byte.
    std::string text;
    for (std::size_t i = from; i < bytes.size(); i += 2) text.push_back(static_cast<char>(bytes[i]));
    return text;
}

// QH21XX and QH23XX share many rules, which the code tests as "not QH9207".
enum class Family { QH9207, QH21XX, QH23XX };

// An item passes through up to three stages. Rules that do their own reads come first; then the
// item's register is read and the rules that interpret it are tried; what is left becomes a number
// by its mask. The first stage that yields a text or a failure ends the read.
class ItemReader : public ItemCall {
public:
    ItemReader(ConfigItemHost& host, std::uint8_t hub, HubRecord& record, Family family,
               const char* method)
        : ItemCall(host, hub, record, method), family_(family) {}

    // The item's text, or nothing when a read failed (logged).
    std::optional<std::string> read(const std::string& name);

private:
    // nullopt: failed. An empty optional text inside: the rule passes the item on.
    using Step = std::optional<std::optional<std::string>>;

    static Step text(std::string value) { return std::optional<std::string>(std::move(value)); }
    // The inner type has to be spelled out: a plain nullopt would empty the outer optional and so
    // mean failed.
    static Step passOn() { return std::optional<std::string>(); }
    static Step failed() { return std::nullopt; }

    // This also limits which names count as port items: "port5mapping" is one on QH23XX only and
    // goes to the generic form elsewhere.
    int ports() const { return family_ == Family::QH23XX ? 7 : 4; }
    bool port(std::string_view name, std::string_view head, std::string_view tail,
              int& number) const {
        return item_port(name, head, tail, 1, ports(), number);
    }
    bool bigEndian(std::string_view name) const {
        return name == "usbvcd" || (family_ == Family::QH9207 && name == "languageid");
    }

    // A length of 0 succeeds without a hub read and leaves `bytes` empty, as for a USB3 string
    // whose stored size is 2.
    bool readAt(std::uint32_t address, std::vector<std::uint8_t>& bytes, std::size_t length) {
        bytes.assign(length, 0);
        return length == 0 || readLogged(address, bytes.data(), static_cast<std::uint32_t>(length));
    }
    // Logs the string paths' own message with the address it read.
    bool readString(std::uint32_t address, std::uint8_t* out, std::uint32_t length,
                    const char* format) {
        // The class name is needed because this class's own read() hides the one of the base. The
        // read without a message is used so that a failure is logged once, with the address.
        if (ItemCall::read(address, out, length)) return true;
        LogMessage(1, format, address);
        return false;
    }

    Step usb3String(const std::string& name);
    Step qh9207String(const std::string& name);
    Step primaryString(const std::string& name);
    Step beforeRegister(const std::string& name);
    Step fromRegister(const std::string& name, const std::uint8_t* bytes);
    std::string generic(const std::string& name, const std::uint8_t* bytes) const;
    // The number the hub gives the USB3 side of each port when it numbers them in order.
    bool usb3Numbers(std::vector<std::uint8_t>& numbers);

    Family family_;
};

constexpr const char* kReadFailed = "read_widget_values() : Addr : %04x, XDATA Read Failed;";
constexpr const char* kReadFailedWide = "read_widget_values() : Addr : %04x,  XDATA Read Failed;";

// The results are tested from the outside in: an empty outer optional is a failure, a filled inner
// one is the answer, and an empty inner one moves on to the next stage.
std::optional<std::string> ItemReader::read(const std::string& name) {
    Step step = beforeRegister(name);
    if (!step) return std::nullopt;
    if (*step) return **step;
    std::uint8_t bytes[2] = {};
    // With a one-byte read bytes[1] stays 0. An item without a row that no rule names is read at
    // address 0 and comes out as "0", because its mask is 0.
    const std::uint32_t width = W(name) == 0xFFFF ? 2 : 1;
    if (!readLogged(A(name), bytes, width)) return std::nullopt;
    step = fromRegister(name, bytes);
    if (!step) return std::nullopt;
    if (*step) return **step;
    return generic(name, bytes);
}

ItemReader::Step ItemReader::usb3String(const std::string& name) {
    std::uint8_t enable[2] = {};
    // Two bytes are read, but the first alone decides whether the string is in use.
    if (!readLogged(A(name + "enable"), enable, 2)) return failed();
    if (enable[0] == 0) return text("");
    std::uint8_t address[2] = {};
    std::uint8_t size[2] = {};
    if (!readLogged(A(name + "addr"), address, 2) || !readLogged(A(name + "size"), size, 2)) {
        return failed();
    }
    // Both words are stored low byte first. The text starts at 0x4402 plus the offset and is two
    // bytes shorter than the stored size: offset 0x0010 and size 0x0012 read 16 bytes from 0x4412,
    // which are 8 characters.
    const auto offset = static_cast<std::uint16_t>(address[0] | address[1] << 8);
    const auto length = static_cast<std::uint8_t>((size[0] | size[1] << 8) - 2);
    std::vector<std::uint8_t> bytes;
    if (!readAt(static_cast<std::uint16_t>(0x4402 + offset), bytes, length)) return failed();
    return text(low_bytes(bytes, 0));
}

// QH9207: the three strings lie one after the other from 0x3016 as bare UTF-16LE characters.
ItemReader::Step ItemReader::qh9207String(const std::string& name) {
    std::uint8_t word[2] = {};
    // This word switches all three strings together; when its bit is off, the lengths are not
    // looked at.
    if (!readLogged(A("stringdesc"), word, 2)) return failed();
    if (((word[0] | word[1] << 8) & W("stringdesc")) == 0) return text("");
    if (!readString(A(name + "len"), word, 2, kReadFailed)) return failed();
    // The count is in characters, so twice as many bytes are read.
    const std::uint32_t count = (word[0] | word[1] << 8) & W(name + "len");
    if (count == 0) return text("");
    std::uint16_t start = 0x3016;
    std::uint8_t before = 0;
    // The start is found by adding up the strings in front, two bytes per character. With 5
    // manufacturer and 3 product characters the product starts at 0x3016 + 10 = 0x3020 and the
    // serial at 0x3020 + 6 = 0x3026.
    if (name != "manufacturer") {
        if (!readString(A("manufacturerlen"), &before, 1, kReadFailedWide)) return failed();
        start = static_cast<std::uint16_t>(start + 2 * before);
    }
    if (name == "serial") {
        if (!readString(A("productlen"), &before, 1, kReadFailed)) return failed();
        start = static_cast<std::uint16_t>(start + 2 * before);
    }
    std::vector<std::uint8_t> bytes(2 * count);
    if (!readString(start, bytes.data(), 2 * count, kReadFailed)) return failed();
    return text(low_bytes(bytes, 0));
}

// QH21XX and QH23XX: whole descriptors one after the other from 0x4329, each length word high
// byte first.
ItemReader::Step ItemReader::primaryString(const std::string& name) {
    std::uint8_t enable = 0;
    if (!readLogged(A(name + "enable"), &enable, 1)) return failed();
    if (enable == 0) return text("");
    std::uint8_t word[2] = {};
    if (!readString(A(name + "len"), word, 2, kReadFailed)) return failed();
    // This length is in bytes and covers the whole descriptor, unlike the character count of
    // QH9207.
    const std::uint32_t length = (word[0] << 8 | word[1]) & W(name + "len");
    if (length == 0) return text("");
    // A descriptor is at most 255 bytes; a larger word is not a string the hub can hold.
    if (length > 0xFF) {
        logFailed();
        return failed();
    }
    std::uint16_t start = 0x4329;
    // Lengths are added here without doubling. With 0x0C bytes of manufacturer and 0x0A of
    // product, the product starts at 0x4335 and the serial at 0x433F.
    if (name != "manufacturer") {
        if (!readString(A("manufacturerlen"), word, 2, kReadFailedWide)) return failed();
        start = static_cast<std::uint16_t>(start + (word[0] << 8 | word[1]));
    }
    if (name == "serial") {
        if (!readString(A("productlen"), word, 2, kReadFailed)) return failed();
        start = static_cast<std::uint16_t>(start + (word[0] << 8 | word[1]));
    }
    std::vector<std::uint8_t> bytes(length);
    if (!readString(start, bytes.data(), length, kReadFailed)) return failed();
    return text(low_bytes(bytes, 2));
}

// Takes the items that need more than their own register, or none of it, before read() fetches
// that register. An item passed on from here is read again there, so a rule can pass on after its
// own reads without losing anything.
ItemReader::Step ItemReader::beforeRegister(const std::string& name) {
    std::uint8_t byte = 0;
    int number = 0;
    const bool usb3 = family_ != Family::QH9207;
    if (usb3 && (name == "usb3manufacturer" || name == "usb3product" || name == "usb3serial")) {
        return usb3String(name);
    }
    if (name == "manufacturer" || name == "product" || name == "serial") {
        return usb3 ? primaryString(name) : qh9207String(name);
    }
    if (name == "hce_languageid" || name == "hce_manufacturer" || name == "hce_product" ||
        name == "hce_serial") {
        std::string value;
        // The host builds this text itself; when it fails, no message is logged here.
        if (host.UpdateUDCString(name, hub, value) == 0) return failed();
        return text(value);
    }
    if (port(name, "downstreamBCsettingport", "", number)) {
        if (!readByte(A(name), byte)) return failed();
        // The families use different bytes for one setting: "2" is 0xD7 on QH9207 and 0xD5 on the
        // others, with 0x15 as well on QH23XX. A byte not listed is reported as its masked number
        // by generic().
        if (byte == 0x00) return text("0");
        if (byte == (usb3 ? 0xA1 : 0xE1)) return text("1");
        if (byte == (usb3 ? 0xD5 : 0xD7) || (family_ == Family::QH23XX && byte == 0x15)) {
            return text("2");
        }
        return passOn();
    }
    if (family_ == Family::QH9207 && name == "upstreambatterysettings") {
        if (!readByte(A(name), byte)) return failed();
        // Several register bytes stand for one setting, so the text does not tell which of them
        // the hub holds. Unlisted bytes are reported as a number.
        switch (byte) {
        case 0x00: case 0xE0: case 0x04: return text("0");
        case 0x76: return text("1");
        case 0xD0: case 0xB0: case 0x90: case 0xD6: case 0xB6: case 0x96: return text("2");
        case 0x50: case 0x56: return text("3");
        case 0x30: case 0x36: return text("4");
        default: return passOn();
        }
    }
    if (family_ == Family::QH23XX && port(name, "port", "splitting", number)) {
        // Bit 0x01 at 0x4141 governs all ports: while it is clear, each port reports "0" whatever
        // its own bit says.
        if (!readByte(0x4141, byte)) return failed();
        if ((byte & 0x01) == 0) return text("0");
        if (!readByte(A(name), byte)) return failed();
        return text((byte & M(name)) != 0 ? "1" : "0");
    }
    if (name == "suspendindication") {
        // On QH9207 two registers are tested before the one the families share, and only these
        // tests can give "0". The other families start at 0x3008 and answer "1" or "2".
        if (family_ == Family::QH9207) {
            if (!readByte(0x3C51, byte)) return failed();
            if ((byte & 0x40) == 0) return text("0");
            if (!readByte(0x3C52, byte)) return failed();
            if ((byte & 0x01) == 0) return passOn();
        }
        if (!readByte(0x3008, byte)) return failed();
        return text((byte & 0x10) != 0 ? "2" : "1");
    }
    // The item has no single register: "1" needs every part to be in its enabled state, and a
    // partly enabled hub reads as "0". QH9207 expects usbvcd 02 01 and, at 0x0804, bit 0x40 set
    // with 0x20 clear; the others expect 02 10 and bit 0x04 of hubresumeinhibit clear.
    if (name == "lpmenable") {
        std::uint8_t link = 0;
        std::uint8_t vcd[2] = {};
        if (!readByte(0x3104, link) || !readLogged(A("usbvcd"), vcd, 2)) return failed();
        if (family_ == Family::QH9207) {
            if (!readByte(0x0804, byte)) return failed();
            const bool on = (link & 0x02) == 0 && vcd[0] == 0x02 && vcd[1] == 0x01 &&
                            (byte & 0x60) == 0x40;
            return text(on ? "1" : "0");
        }
        if (!readByte(A("hubresumeinhibit"), byte)) return failed();
        const bool on = (link & 0x02) == 0 && vcd[0] == 0x02 && vcd[1] == 0x10 &&
                        (byte & 0x04) == 0;
        return text(on ? "1" : "0");
    }
    if (usb3 && name == "usb3uuid") {
        std::string value;
        if (!readUuid(A(name), value)) return failed();
        return text(value);
    }
    return passOn();
}

bool ItemReader::usb3Numbers(std::vector<std::uint8_t>& numbers) {
    // Entry 0 is unused, so the port number can be the index.
    numbers.assign(static_cast<std::size_t>(ports()) + 1, 0);
    std::uint8_t next = 1;
    for (int port = 1; port <= ports(); ++port) {
        std::uint8_t config = 0;
        // The ports' registers lie 4 bytes apart, so port 3 is read at 0x3C08.
        if (!readByte(0x3C00 + 4 * (port - 1), config)) return false;
        // A port with bit 0x20 gets 0 and uses up no number: with port 2 marked, ports 1 to 4
        // become 1, 0, 2, 3.
        numbers[static_cast<std::size_t>(port)] = (config & 0x20) != 0 ? 0 : next++;
    }
    return true;
}

// `bytes` holds the item's register as read() fetched it. Rules that need a further register read
// it here and can still fail; a value that a rule does not know is passed on to generic().
ItemReader::Step ItemReader::fromRegister(const std::string& name, const std::uint8_t* bytes) {
    const std::uint8_t byte = bytes[0];
    int number = 0;
    const bool usb3 = family_ != Family::QH9207;
    if (name == "noofdownstreamports") {
        return text(usb3 ? "4" : decimal(record.chipNumber & 0x0F));
    }
    if (port(name, "enableport", "", number)) {
        // Two ports share a byte, odd ones in the low half and even ones in the high half. A byte
        // of 0x30 reads as "0" for port 1 and "1" for port 2.
        return text((byte & (number % 2 == 1 ? 0x0F : 0xF0)) != 0 ? "1" : "0");
    }
    if (usb3 && port(name, "usb3enableport", "", number)) {
        // The bit works in reverse: set means the port is off.
        return text((byte & M(name)) != 0 ? "0" : "1");
    }
    if (name == "vantrel") {
        if (family_ == Family::QH9207) {
            // On QH9207 the two bits must agree, both clear or both set; a mixed pair is reported
            // as a number. The other families compare the whole byte.
            if ((byte & 0x03) == 0) return text("0");
            if ((byte & 0x03) == 3) return text("1");
            return passOn();
        }
        if (byte == 0x00 || byte == 0x02) return text("0");
        if (byte == 0x01) return text("1");
        return passOn();
    }
    if (family_ == Family::QH23XX && name == "pstimeout") {
        // Values above 7 go on to generic(), which applies the mask.
        return byte <= 7 ? text(decimal(byte)) : passOn();
    }
    if (name == "hceenable") {
        if (family_ == Family::QH23XX) {
            // Bit 0x01 at 0x4130 has to be on first. After that the item's own bit is a disable
            // bit, so set reads as "0".
            std::uint8_t function = 0;
            if (!readByte(0x4130, function)) return failed();
            if ((function & 0x01) == 0) return text("0");
            return text((byte & M(name)) != 0 ? "0" : "1");
        }
        if (byte == 0x02 || (usb3 && byte == 0x00)) return text("0");
        if (byte == 0x01) return text("1");
        // A byte of 0 does not decide the matter on QH9207, so the chip number does: 0x9207
        // becomes "9207" and reads as "0", while a number starting with 62 or 68 reads as "1".
        if (!usb3 && byte == 0x00) {
            const std::string chip = chip_number_text(record);
            if (chip.starts_with("92") || chip.starts_with("08") || chip.starts_with("03")) {
                return text("0");
            }
            if (chip.starts_with("62") || chip.starts_with("68")) return text("1");
        }
        return passOn();
    }
    if (family_ == Family::QH21XX && name == "cdcenable") {
        if (byte == 0x00 || byte == 0x02 || byte == 0x03) return text("0");
        if (byte == 0x01 || byte == 0x04) return text("1");
        return passOn();
    }
    if (usb3 && port(name, "nrdeviceport", "", number)) {
        return text((byte & M(name)) != 0 ? "1" : "0");
    }
    if (usb3 && port(name, "usb3nrdeviceport", "", number)) {
        std::uint8_t prmt = 0;
        // The answer comes from the row with the "prmt" suffix; the byte already read for the item
        // itself is not used.
        if (!readByte(A(name + "prmt"), prmt)) return failed();
        return text((prmt & M(name + "prmt")) != 0 ? "1" : "0");
    }
    if (usb3 && name == "compound") {
        std::uint8_t usb3Bit = 0;
        if (!readByte(A("usb3compound"), usb3Bit)) return failed();
        // Programming writes both compound bits alike, so "1" needs both of them, and a hub where
        // they differ reads as "0".
        return text((usb3Bit & M("usb3compound")) != 0 && (byte & M(name)) != 0 ? "1" : "0");
    }
    const bool usb3Map = usb3 && port(name, "usb3port", "mapping", number);
    if (usb3Map) {
        // With bit 0x01 clear the hub numbers its ports in order, so the number is worked out;
        // with it set the number is read from the map nibble below. QH21XX does not read the
        // select byte, which stays 0, and so takes the computed number each time.
        std::uint8_t select = 0x00;
        if (family_ == Family::QH23XX && !readByte(0x3858, select)) return failed();
        if ((select & 0x01) == 0) {
            std::vector<std::uint8_t> numbers;
            if (!usb3Numbers(numbers)) return failed();
            return text(decimal(numbers[static_cast<std::size_t>(number)]));
        }
    }
    if (usb3Map || port(name, "port", "mapping", number)) {
        std::uint32_t nibble = byte & M(name);
        // Mask 0xF0 falls in this range and 0x0F does not, so 0x30 under 0xF0 gives 3, the same
        // number a low nibble of 3 gives.
        if (W(name) >= 0x10 && W(name) <= 0xFE) nibble >>= 4;
        return text(decimal(nibble));
    }
    return passOn();
}

std::string ItemReader::generic(const std::string& name, const std::uint8_t* bytes) const {
    const std::uint16_t mask = W(name);
    if (mask == 0xFFFF) {
        // For usbvcd the bytes 02 10 make 0x0210, reported as "528"; low byte first they would
        // make 0x1002.
        const std::uint32_t value =
            bigEndian(name) ? (bytes[0] << 8 | bytes[1]) : (bytes[0] | bytes[1] << 8);
        return decimal(value);
    }
    std::uint32_t field = bytes[0] & M(name);
    int number = 0;
    // This undoes the factor of 4 that programming applies: a masked 0x08 is reported as "2".
    if (name == "upstreamHsRiseFall" || port(name, "downstreamport", "HsRiseFall", number)) {
        field >>= 2;
    }
    // A single bit is reported as "1" wherever it stands, so mask 0x04 does not give "4". A wider
    // field keeps its position: 0x10 under mask 0x38 gives "16".
    if (std::popcount(mask) == 1) return field != 0 ? "1" : "0";
    return decimal(field);
}

// A reader serves one item only, so each call starts from the host's current maps. On failure
// `text` is left as it was.
int read_item(Family family, const char* method, ConfigItemHost& host, std::uint8_t hub,
              HubRecord& record, const std::string& name, std::string& text) {
    ItemReader reader(host, hub, record, family, method);
    const std::optional<std::string> value = reader.read(name);
    if (!value) return 0;
    text = *value;
    return 1;
}

}  // namespace

// The method name given here is what the "Failed" log line shows; it does not affect how the item
// is read.
int read_qh9207_item(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                     const std::string& name, std::string& text) {
    return read_item(Family::QH9207, "CHubQH9207ServicesHelp::read_widget_values", host, hub,
                     record, name, text);
}

int read_qh21xx_item(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                     const std::string& name, std::string& text) {
    return read_item(Family::QH21XX, "CHubQH21XXServicesHelp::read_widget_values", host, hub,
                     record, name, text);
}

int read_qh23xx_item(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                     const std::string& name, std::string& text) {
    return read_item(Family::QH23XX, "CHubQH23XXServicesHelp::read_widget_values", host, hub,
                     record, name, text);
}
