// The QH65XX and QH17XX members of program_widgets_values: 32-bit hub addresses, five string
// groups found through location records, and rules of their own for ports and features.

#include <array>

#include "hub/access/Log.h"
#include "hub/access/Settings.h"
#include "hub/config/ConfigItems.h"
#include "hub/config/ItemErrors.h"
#include "hub/config/ItemProgrammer.h"
#include "hub/config/ItemText.h"
#include "hub/config/MinihostRules.h"
#include "hub/config/StringLayout.h"
#include "platform/Profile.h"

namespace {

// A string descriptor's length is one byte: 2 x 126 + 2 is the most text it holds.
constexpr std::size_t kMaxStringCharacters = 126;
// padsStrings() answers false only for this revision, so at any other one a QH65XX string may get
// a trailing NUL.
constexpr std::uint8_t kRevisionPlainStrings = 0xB1;

// Values of these two items lose their colons before they are stored, and they are exempt from the
// NUL padding in noteString().
bool is_mac(std::string_view name) {
    return name == "hce1_macaddr" || name == "hce2_macaddr";
}

// A set counts as given as soon as one of its flags is nonzero. The flag decides, not the text, so
// a string given as empty text counts too.
bool any_given(const StringDescriptorSet& set) {
    for (std::uint32_t given : set.given) {
        if (given != 0) return true;
    }
    return false;
}

}  // namespace

// Returns true without adding a record when no string was given, and false at the first layout or
// builder that fails. Records of groups built before such a failure are not taken back here.
bool wide_string_records(const ItemCall& call, ConfigRecordArray& records) {
    HubRecord& record = call.record;
    StringDescriptorSet* const sets = record.stringSets;
    // One builder's records; the index then moves past them.
    const auto built = [&records](std::int32_t result) {
        // A builder result of 0 means failure and leaves the index where it was, so only a
        // successful group moves it on.
        if (result == 0) return false;
        records.check();
        records.advance();
        return true;
    };
    // A set without given strings counts as success, so the && chains below pass over it and stop
    // only at a real failure.
    const auto group = [&](int set, int kind) {
        return !any_given(sets[set]) ||
               built(call.host.UpdateHubString32(call.hub, kind, records.counter(), records.data()));
    };
    if (record.familyCode == kFamilyQH17XX) {
        static constexpr std::pair<int, const char*> kPlaces[] = {
            {kPrimarySet, "manufacturer"}, {kSecondarySet, "usb3manufacturer"},
            {kHceSet, "hce_manufacturer"}, {kHce1Set, "hce1_manufacturer"},
            {kHce2Set, "hce2_manufacturer"}};
        // Only sets with a given string get their base address looked up, and this happens before
        // RelocateStrings() runs on the same hub.
        for (const auto& [set, key] : kPlaces) {
            if (any_given(sets[set])) sets[set].descriptorBaseAddress = call.A(key);
        }
        if (any_given(sets[kPrimarySet]) || any_given(sets[kHceSet]) ||
            any_given(sets[kHce1Set]) || any_given(sets[kHce2Set])) {
            // Strings laid out past the string area, or from texts never read, must not be
            // written: a failed layout ends the call.
            if (call.host.RelocateStrings(call.hub) == 0) return false;
        }
        // Every group is built at the current records.counter(), so the order of these calls is
        // the order of the groups in the array. This family's second set has a builder of its own,
        // UpdateHub3String(), where QH65XX uses kind 3 of the common one.
        if (!group(kPrimarySet, 1)) return false;
        if (any_given(sets[kSecondarySet]) &&
            !built(call.host.UpdateHub3String(call.hub, records.counter(), records.data()))) {
            return false;
        }
        return group(kHceSet, 4) && group(kHce1Set, 5) && group(kHce2Set, 6);
    }
    bool given = false;
    for (int set = 0; set < 5; ++set) given = given || any_given(sets[set]);
    // Without this return, a call that gives no strings would still run the layout and could fail
    // because of it.
    if (!given) return true;
    // The layout gets a reader for item texts by name. read_widget_values() returns 0 on failure,
    // which the lambda turns into false.
    if (!lay_out_strings(call, [&call](const std::string& name, std::string& text) {
            return read_widget_values(WidgetFamily::QH65XX, call.host, call.hub, name, text) != 0;
        })) {
        return false;
    }
    return group(kPrimarySet, 1) && group(kSecondarySet, 3) && group(kHceSet, 4) &&
           group(kHce1Set, 5) && group(kHce2Set, 6);
}

namespace {

class WideProgrammer : public ItemProgrammer {
public:
    using ItemProgrammer::ItemProgrammer;

protected:
    // The record belongs to the caller and outlives the programmer, so texts, given flags and base
    // addresses from an earlier call have to go before noteString() fills the sets again.
    void resetStrings() override {
        for (StringDescriptorSet& set : record.stringSets) set = {};
    }

    // Whether a given string gets a NUL when its descriptor would be a multiple of 64 bytes.
    virtual bool padsStrings() { return false; }

    // Stores one string item in its set and marks it as given, for stringRecords() to build from
    // later. A name that is no string item is no error and returns true; false means the text is
    // too long.
    bool noteString(const std::string& name, const std::string& value) override {
        // Asked before the name is looked up, so on an offline QH65XX call deviceRevision is
        // refreshed by items that are not strings as well.
        const bool pad = padsStrings();
        int set = 0;
        int string = 0;
        if (!string_item_place(record.familyCode, name, set, string)) return true;
        std::string text = is_mac(name) ? without_colons(value) : value;
        // The descriptor takes two bytes per character plus two. With 31 characters that is 2 x 31
        // + 2 = 64, so a NUL is added and the descriptor becomes 66 bytes. Within the limit only
        // lengths 31, 63 and 95 are padded, so padding never pushes a text over it.
        if (pad && !is_mac(name) && (2 * text.size() + 2) % 64 == 0) text.push_back('\0');
        // Checked on the text as it will be stored, after colons are removed and a NUL is added.
        // At 127 characters the descriptor would need 256 bytes, one more than its length byte can
        // express.
        if (text.size() > kMaxStringCharacters) {
            record.lastError = item_error::kTooManyRecords;
            LogMessage(1, "Total string size execeeds Maximum supported limit\n");
            return false;
        }
        // A repeated item replaces the earlier text, so the last value wins.
        record.stringSets[set].strings[string] = text;
        record.stringSets[set].given[string] = 1;
        return true;
    }

    // String items already have their text in the record through noteString(), so they need no
    // rule of their own. Names ending in "_string3" are the exception and are not skipped.
    bool skippedInPass2(std::string_view name) const override {
        int set = 0;
        int string = 0;
        return string_item_place(record.familyCode, name, set, string) &&
               !name.ends_with("_string3");
    }

    // The sense is inverted: "1" clears the item's bits and "0" sets them. Any other text adds no
    // record.
    void clearOrSet(const std::string& name, const std::string& text) {
        if (text == "1") records.clear_bits(A(name), M(name), W(name));
        if (text == "0") records.set_bits(A(name), M(name), W(name));
    }

    // Only the texts "0", "1" and "2" have a register value; any other text adds no record and is
    // not reported as an error.
    void bcSetting(const std::string& name, const std::string& text) {
        if (text == "0") records.write(A(name), {0x00}, W(name));
        if (text == "1") records.write(A(name), {0x21}, W(name));
        if (text == "2") records.write(A(name), {0x15}, W(name));
    }
};

class QH65XXProgrammer final : public WideProgrammer {
public:
    QH65XXProgrammer(ConfigItemHost& host, std::uint8_t hub, HubRecord& record)
        : WideProgrammer(host, hub, record, "CHubQH65XXServicesHelp::program_widgets_values") {}

private:
    // An offline call takes the hub's revision from the settings file, item by item.
    bool padsStrings() override {
        // With a real device the revision already in the record is used as it stands.
        if (record.realDevice == 0) {
            const std::string path = SettingsFilePath();
            // The default text doubles as the sign that nothing was found, so "EMPTY" coming back
            // selects the plain strings revision without looking at LEGACY_STR_DESC.
            if (plat::getProfileString("HUB_RESET_DELAY", nullptr, "EMPTY", path) == "EMPTY") {
                LogMessage(3, "No valid key entry's present in the INI file");
                record.deviceRevision = kRevisionPlainStrings;
            } else {
                const std::string legacy = plat::getProfileString(
                    "LEGACY_STR_DESC", "LEGACY_STRING_DESCRIPTOR", "FALSE", path);
                // Exactly "TRUE" or an empty value selects plain strings. Anything else, including
                // the default "FALSE" for an absent key, gives revision 0x00 and with it padding.
                record.deviceRevision =
                    legacy.empty() || legacy == "TRUE" ? kRevisionPlainStrings : 0x00;
            }
        }
        return record.deviceRevision != kRevisionPlainStrings;
    }

    // The lpmenable rule writes these same two items as raw bytes and has to keep this order
    // itself: 0x02 first, then 0x01 or 0x00.
    bool bigEndian(std::string_view name) const override {
        return name == "usbvcd" || name == "secondary_usbvcd";
    }

    // Nothing needs gathering ahead, because each rule of this family works from its own item's
    // text alone.
    void notePass1(const std::string&, const std::string&) override {}

    bool stringRecords() override { return wide_string_records(*this, records); }

    // Done means that the name was recognised, even if its text called for no record. Failed is
    // for a hub read or raw write that did not succeed, and NotMine hands back a name that no
    // branch here knows.
    Rule rule(const std::string& name, const std::string& text) override {
        const std::uint32_t value = item_hex_value(text);
        // Only the low byte is kept: a value of 0x1F4 becomes 0xF4 in the branches that use v.
        const auto v = static_cast<std::uint8_t>(value);
        int port = 0;
        if (name == "usb2uuid" || name == "secondary_usb2uuid") {
            uuid(name, text);
        } else if (item_port(name, "nrdeviceport", "", 1, 7, port)) {
            setOrClear(text != "0", A(name), M(name), W(name));
        } else if (item_port(name, "downstreamBCsettingport", "", 1, 4, port)) {
            bcSetting(name, text);
        } else if (name == "hubcmaxpowerbus" || name == "hubcmaxpowerself") {
            records.write(A(name), {v}, W(name));
        } else if (item_port(name, "port", "mapping", 1, 7, port)) {
            portNibble(name, value);
        } else if (item_port(name, "enableport", "", 1, 5, port)) {
            const bool disable = text == "0";
            // One item drives two registers, whose keys are made from its name: enableport3 uses
            // enableport3dis and enableport3disbus. Both hold the disabled state, so the text is
            // turned round first.
            setOrClear(disable, A(name + "dis"), M(name + "dis"), W(name + "dis"));
            setOrClear(disable, A(name + "disbus"), M(name + "disbus"), W(name + "disbus"));
        } else if (name == "xdataentry" || name == "xdataprogram") {
            return rawMemoryWrites(name, text);
        } else if (name == "vantrel") {
            // Set by its own request, not by the configuration.
        } else if (name == "vantrelport") {
            // The item owns only the low three bits, so the register is read first and its upper
            // five are kept. With 0xAB in the register and a value of 2, the result is 0xA8 | 0x02
            // = 0xAA. The value has to be 0 to 7 to stay inside the field.
            std::uint8_t byte = 0;
            if (!readByte(A(name), byte)) return Rule::Failed;
            records.write(A(name), {static_cast<std::uint8_t>((byte & 0xF8) | v)}, W(name));
        } else if (name == "hceenable") {
            // These are whole values rather than a bit switched on and off: enabled is 0x01 and
            // disabled 0x02. For cdcenable below, enabled is 0x00 instead.
            if (text == "1") records.write(A(name), {0x01}, W(name));
            if (text == "0") records.write(A(name), {0x02}, W(name));
        } else if (name == "cdcenable") {
            if (text == "1") records.write(A(name), {0x00}, W(name));
            if (text == "0") records.write(A(name), {0x02}, W(name));
        } else if (name == "suspendindication") {
            if (text == "0" || text == "1" || text == "2") {
                // The two conditions encode three states: "0" makes both false, "1" only the first
                // true, and "2" both true.
                setOrClear(text != "0", 0xBF800C15, 0x01, 0xFF);
                setOrClear(text == "2", 0xBF803008, 0x10, 0xFF);
            }
        } else if (name == "lpmenable") {
            if (text == "0" || text == "1") {
                const bool on = text == "1";
                const std::uint8_t vcd = on ? 0x01 : 0x00;
                setOrClear(!on, 0xBF803104, 0x02, 0xFF);
                // High byte first, as bigEndian() says for these items: 0x0201 when on, 0x0200
                // when off. The bits around these writes are passed !on, so they go the opposite
                // way.
                records.write(A("usbvcd"), {0x02, vcd});
                records.write(A("secondary_usbvcd"), {0x02, vcd});
                setOrClear(!on, A("hubresumeinhibit"), 0x04, 0xFF);
            }
        } else if (name == "upstreamHsRiseFall" || name == "secondaryportHsRiseFall" ||
                   item_port(name, "downstreamport", "HsRiseFall", 1, 5, port)) {
            riseFall(A(name), W(name), value);
        } else {
            return Rule::NotMine;
        }
        return Rule::Done;
    }
};

// Has to differ from 0 and 1. If a port that was not given looked like 0, the splitting rule could
// clear the shared flag without all three ports having asked for it.
constexpr std::uint8_t kSplitNotGiven = 2;

class QH17XXProgrammer final : public WideProgrammer {
public:
    QH17XXProgrammer(ConfigItemHost& host, std::uint8_t hub, HubRecord& record)
        : WideProgrammer(host, hub, record, "CHubQH17XXServicesHelp::program_widgets_values") {
        split_.fill(kSplitNotGiven);
    }

private:
    bool bigEndian(std::string_view) const override { return false; }
    // The hub takes the USB3 port map only in the order its switch-off, write, switch-on
    // sequence gives; sorting would tear it apart.
    bool sortsRecords() const override { return !usb3MapWritten_; }

    // Collects the port values before any rule runs, because one map record combines several items
    // and the splitting flag depends on three. Map entries of ports not given stay 0, while split_
    // keeps kSplitNotGiven. Ports 3 to 5 go to split_[0] to split_[2].
    void notePass1(const std::string& name, const std::string& value) override {
        const std::uint8_t v = pass1_byte(value);
        int port = 0;
        if (item_port(name, "port", "splitting", 3, 5, port)) split_[port - 3] = v;
        if (item_port(name, "port", "mapping", 1, 7, port)) usb2Map_[port] = v;
        if (item_port(name, "usb3port", "mapping", 1, 5, port)) usb3Map_[port] = v;
    }

    bool stringRecords() override { return wide_string_records(*this, records); }

    // SET(A, M) for "0" when the bit is clear, CLR(A, M) for other text when it is set.
    void disableBit(const std::string& key, std::uint8_t current, bool disable) {
        // `current` must be the byte just read from A(key). A register already in the wanted state
        // gets no record.
        const bool set = (current & M(key)) != 0;
        if (disable && !set) records.set_bits(A(key), M(key), W(key));
        if (!disable && set) records.clear_bits(A(key), M(key), W(key));
    }

    Rule rule(const std::string& name, const std::string& text) override {
        const std::uint32_t value = item_hex_value(text);
        const auto v = static_cast<std::uint8_t>(value);
        int port = 0;
        std::uint8_t byte = 0;
        if (name == "usb3uuid") {
            uuid(name, text);
        } else if (item_port(name, "downstreamBCsettingport", "", 1, 6, port)) {
            bcSetting(name, text);
        } else if (name == "hubcmaxpowerbus" || name == "hubcmaxpowerself" ||
                   name == "usb3numberofports" || name == "pstimeout") {
            records.write(A(name), {v}, W(name));
        } else if (name == "xdataentry" || name == "xdataprogram") {
            return rawMemoryWrites(name, text);
        } else if (name == "lpmenable") {
            if (text == "0" || text == "1") {
                const bool on = text == "1";
                setOrClear(!on, 0xBF803104, 0x02, 0xFF);
                // Low byte first, unlike QH65XX: 0x10, 0x02 stands for 0x0210 when on, and 0x00,
                // 0x02 for 0x0200 when off.
                records.write(A("usbvcd"), {static_cast<std::uint8_t>(on ? 0x10 : 0x00), 0x02});
                setOrClear(!on, A("hubresumeinhibit"), 0x04, 0xFF);
            }
        } else if (item_port(name, "port", "mapping", 1, 7, port)) {
            // The first mapping item writes the map for all seven ports from the values of pass 1;
            // the later ones find the flag set and add nothing.
            if (!usb2MapWritten_) {
                usb2MapWritten_ = true;
                const auto& p = usb2Map_;
                // Each byte holds two ports, the even one in the high nibble: port 1 = 1 and port
                // 2 = 2 give 0x21. Port 7 has the last byte to itself. The array is a temporary
                // that ends with this statement, so add() must not keep the pointer.
                records.add(0xBF8030FB, W(name), kConfigWrite, 4,
                            std::array<std::uint8_t, 4>{
                                static_cast<std::uint8_t>(p[2] << 4 | (p[1] & 0x0F)),
                                static_cast<std::uint8_t>(p[4] << 4 | (p[3] & 0x0F)),
                                static_cast<std::uint8_t>(p[6] << 4 | (p[5] & 0x0F)),
                                static_cast<std::uint8_t>(p[7] & 0x0F)}
                                .data());
            }
        } else if (item_port(name, "enableport", "", 1, 6, port)) {
            // A single two-byte read serves both keys, so the "disbus" register has to lie
            // directly after the "dis" register in the row table.
            std::uint8_t bytes[2] = {};
            if (!readLogged(A(name + "dis"), bytes, 2)) return Rule::Failed;
            disableBit(name + "dis", bytes[0], text == "0");
            disableBit(name + "disbus", bytes[1], text == "0");
        } else if (item_port(name, "usb3port", "mapping", 1, 5, port)) {
            if (!usb3MapWritten_) {
                // Also turns sorting off for the whole call, through sortsRecords(). Ordered by
                // address, the map write at 0xBF803860 would land ahead of the switch-off at
                // 0xBF803864.
                usb3MapWritten_ = true;
                const auto& u = usb3Map_;
                records.set_bits(0xBF803858, 0x01);
                records.clear_bits(0xBF803864, 0x01);
                // Packed like the USB2 map, in three bytes: port 3 = 3 and port 4 = 4 make the
                // second byte 0x43, and port 5 stands alone in the third.
                records.add(0xBF803860, W(name), kConfigWrite, 3,
                            std::array<std::uint8_t, 3>{
                                static_cast<std::uint8_t>(u[2] << 4 | (u[1] & 0x0F)),
                                static_cast<std::uint8_t>(u[4] << 4 | (u[3] & 0x0F)),
                                static_cast<std::uint8_t>(u[5] & 0x0F)}
                                .data());
                records.set_bits(0xBF803864, 0x01);
            }
        } else if (item_port(name, "usb3enableport", "", 1, 5, port)) {
            if (!readByte(A(name), byte)) return Rule::Failed;
            disableBit(name, byte, text == "0");
        } else if (item_port(name, "port", "splitting", 3, 5, port)) {
            // The flag is shared by the three ports, so the first splitting item decides it from
            // all the values of pass 1. The port's own bit, further down, is handled for each
            // item.
            if (!splitFlagDecided_) {
                splitFlagDecided_ = true;
                if (!readByte(0xBFD232C4, byte)) return Rule::Failed;
                const std::string flag = "portsplittingflag";
                if (split_[0] == 1 || split_[1] == 1 || split_[2] == 1) {
                    records.set_bits(A(flag), M(flag), W(flag));
                }
                // Clearing needs more than setting: none of the bits 0x38 may be set in the byte
                // read, and all three ports must be given as 0. With ports 3 and 4 given as 0 and
                // port 5 not given, split_ is {0, 0, 2} and the flag stays as it is.
                if ((byte & 0x38) == 0 && split_[0] == 0 && split_[1] == 0 && split_[2] == 0) {
                    records.clear_bits(A(flag), M(flag), W(flag));
                }
            }
            if (text == "1") records.set_bits(A(name), M(name), W(name));
            if (text == "0") records.clear_bits(A(name), M(name), W(name));
        } else if (name == "hceenable" || name == "cdcenable" || name == "pdport1" ||
                   name == "pdport3" || name == "pdupstream") {
            clearOrSet(name, text);
        } else if (name == "upstreamHsRiseFall" ||
                   item_port(name, "downstreamport", "HsRiseFall", 1, 6, port)) {
            riseFall(A(name), W(name), value);
        } else if (name == "usb3nrdevice") {
            if (!readByte(A(name), byte)) return Rule::Failed;
            // For a value inside the mask, mask ^ v is the rest of the field. With a mask of 0x3E
            // and v = 0x06, for example, 0x38 is cleared and 0x06 set, which leaves exactly v in
            // the field. No records are added if the byte read already equals v.
            if (byte != v) {
                records.clear_bits(A(name), static_cast<std::uint8_t>(M(name) ^ v), W(name));
                records.set_bits(A(name), v, W(name));
            }
        } else if (is_minihost_rule_item(name)) {
            return minihost_rule_records(*this, records, name, text) ? Rule::Done : Rule::Failed;
        } else {
            return Rule::NotMine;
        }
        return Rule::Done;
    }

    std::array<std::uint8_t, 3> split_{};       // ports 3 to 5
    std::array<std::uint8_t, 8> usb2Map_{};     // [1] to [7]
    std::array<std::uint8_t, 6> usb3Map_{};     // [1] to [5]
    // These flags hold for one run and nothing resets them. A programmer used for a second run
    // would leave out the port maps and the splitting flag.
    bool usb2MapWritten_ = false;
    bool usb3MapWritten_ = false;
    bool splitFlagDecided_ = false;
};

}  // namespace

// The programmer lives for this call only; what has to last, such as the string sets and
// lastError, is in the caller's record.
int program_qh65xx_items(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                         const std::vector<std::string>& names,
                         const std::vector<std::string>& values, const std::string& path) {
    QH65XXProgrammer programmer(host, hub, record);
    return programmer.run(names, values, path);
}

int program_qh17xx_items(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                         const std::vector<std::string>& names,
                         const std::vector<std::string>& values, const std::string& path) {
    // A new object for each call, so that the port maps and the "written" flags start out empty.
    QH17XXProgrammer programmer(host, hub, record);
    return programmer.run(names, values, path);
}
