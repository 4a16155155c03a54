/*
 * Turns a list of item names and texts into one configuration block file. The list is walked
 * twice, because a rule may depend on an item that stands later in it; the string builders run
 * between the two walks. Builders, family rules and shared rules all append to the same record
 * array through its one index. Running out of records is remembered by the array and not reported
 * at each append, so encode() tests for it before it sorts, merges and hands the records to the
 * host.
 */
#include "hub/config/ItemProgrammer.h"

#include <bit>
#include <optional>

#include "hub/access/Log.h"
#include "hub/config/ItemErrors.h"
#include "hub/config/ItemText.h"
#include "platform/Files.h"

namespace {

// The row is the index into record.stringSets and the column the string within the set, so the
// rows must keep the order of kPrimarySet, kHceSet and kSecondarySet. The last row is reached only
// when usb3Strings() is true.
constexpr std::string_view kStringItems[3][3] = {
    {"manufacturer", "product", "serial"},
    {"hce_manufacturer", "hce_product", "hce_serial"},
    {"usb3manufacturer", "usb3product", "usb3serial"},
};

bool any_given(const StringDescriptorSet& set) {
    return set.given[0] != 0 || set.given[1] != 0 || set.given[2] != 0;
}

}  // namespace

std::uint8_t pass1_byte(const std::string& value) {
    return static_cast<std::uint8_t>(item_hex_value(value));
}

// The base is constructed first, so wideAddresses() can already choose the array size here.
ItemProgrammer::ItemProgrammer(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                               const char* method)
    : ItemCall(host, hub, record, method),
      records(wideAddresses() ? ConfigRecordArray::kRecords32 : ConfigRecordArray::kRecords) {}

// An empty text also counts as given. Where usb3Strings() holds, 31 characters make 2 * 31 + 2 =
// 64 bytes, so a NUL is added and the descriptor becomes 66 bytes long.
void ItemProgrammer::storeString(int set, int string, const std::string& value) {
    StringDescriptorSet& strings = record.stringSets[set];
    strings.strings[string] = value;
    // A descriptor whose length is a multiple of 64 would end exactly on a packet boundary,
    // which these hubs do not answer well: one NUL character makes it two bytes longer.
    if (usb3Strings() && (2 * value.size() + 2) % 64 == 0) strings.strings[string].push_back('\0');
    strings.given[string] = 1;
}

// The string texts were stored in pass 1 and get their records from stringRecords(). Let through,
// such a name could reach the generic rule, which would parse its text as a hexadecimal number and
// write that to the item's address. The usb3 names are held back only in families that have the
// third string set.
bool ItemProgrammer::skippedInPass2(std::string_view name) const {
    static constexpr std::string_view kSkipped[] = {
        "manufacturer", "product", "serial", "manufacturerlen", "productlen", "seriallen",
        "hce_manufacturer", "hce_product", "usb3manufacturer", "usb3product", "usb3serial"};
    for (std::string_view skipped : kSkipped) {
        if (skipped == name) return usb3Strings() || !skipped.starts_with("usb3");
    }
    return false;
}

// A builder moves the index by itself, so check() has to follow it before advance() uses the index
// again. The advance() keeps the next writer off the record the builder stopped at; should that
// record be empty, the encoder skips it. A set without a given string adds nothing.
bool ItemProgrammer::stringRecords() {
    if (any_given(record.stringSets[kPrimarySet])) {
        if (host.UpdateHubString(hub, records.counter(), records.data()) == 0) return false;
        records.check();
        records.advance();
    }
    if (any_given(record.stringSets[kHceSet])) {
        if (host.BuildUDCStringRecords(records.counter(), records.data(), hub) == 0) return false;
        records.check();
        records.advance();
    }
    if (usb3Strings() && any_given(record.stringSets[kSecondarySet])) {
        if (host.UpdateHub3String(hub, records.counter(), records.data()) == 0) return false;
        records.check();
        records.advance();
    }
    return true;
}

// The hub record outlives the call. A flag left from an earlier call would make stringRecords()
// run a builder for a set this call does not name. The old texts stay in place; just the flags and
// lengths are cleared.
void ItemProgrammer::resetStrings() {
    const int sets = usb3Strings() ? 3 : 2;
    for (int set = 0; set < sets; ++set) {
        for (int i = 0; i < 3; ++i) {
            record.stringSets[set].given[i] = 0;
            record.stringSets[set].currentLength[i] = 0;
        }
    }
}

// Names that are not string items pass without effect. The result is true for every name, so only
// an override can end the call here.
bool ItemProgrammer::noteString(const std::string& name, const std::string& value) {
    const int sets = usb3Strings() ? 3 : 2;
    for (int set = 0; set < sets; ++set) {
        for (int string = 0; string < 3; ++string) {
            if (name == kStringItems[set][string]) storeString(set, string, value);
        }
    }
    return true;
}

// The two lists run in parallel: `values` needs an entry for each name.
int ItemProgrammer::run(const std::vector<std::string>& names,
                        const std::vector<std::string>& values, const std::string& path) {
    resetStrings();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!noteString(names[i], values[i])) return 0;
        notePass1(names[i], values[i]);
    }

    // By now the whole list has been noted, so prepare() can rely on items in whatever order they
    // came. The string records take the first places of the array, ahead of the item records.
    if (!prepare() || !stringRecords()) return 0;

    // Overflow just stops the loop; encode() then sets the error and logs it.
    for (std::size_t i = 0; i < names.size() && !records.overflowed(); ++i) {
        const std::string& name = names[i];
        if (skippedInPass2(name)) continue;
        const int start = records.index();
        // Address and mask are preset so that a rule can complete the current record in place.
        records.current().address = A(name);
        records.current().mask = W(name);
        switch (rule(name, values[i])) {
        case Rule::NotMine:
            generic(name, values[i]);
            break;
        case Rule::Failed:
            return 0;
        case Rule::Done:
            break;
        }
        // A rule that filled the current record without advancing, or that added nothing, still
        // uses up one place. A one-bit item with the text "2" does the latter: its record keeps
        // length 0 and is not encoded.
        if (records.index() == start) records.advance();
    }
    return encode(path);
}

int ItemProgrammer::encode(const std::string& path) {
    if (records.overflowed()) {
        record.lastError = item_error::kTooManyRecords;
        LogMessage(3, "otp config block generation failed\n");
        return 0;
    }
    // The record at the index is part of the range. An unused one has length 0, so wherever
    // sorting moves it, it is not handed over.
    const int last = records.index();
    // Sorting has to come before merging, since the merge passes over the record behind one it has
    // emptied and so depends on the order. Neighbouring set-bits records 0x01, 0x02 and 0x04 of
    // one address end as 0x03 and 0x04.
    if (sortsRecords()) sort_config_records(records.data(), 0, last);
    merge_config_records(records.data(), last);

    // The host keeps the block between these calls, so the order is fixed: new block, appends,
    // finish, file.
    host.NewOtpBinConfig();
    const int handed = hand_over_config_records(
        records.data(), last,
        [this](std::uint32_t address, std::uint32_t value, const std::uint8_t* flag) {
            return host.OtpBlockAppend(address, value, flag);
        });
    // The tests stop at the first failure: a refused byte leaves the block unfinished, and
    // beforeWrite() runs only on a finished one.
    if (handed == 0 || host.OtpBlockFinish() == 0 || !beforeWrite()) {
        LogMessage(3, "otp config block generation failed\n");
        return 0;
    }
    const int result = host.CreateOtpBinFile(path);
    if (result == 0) {
        if (reportsFileFailure()) LogMessage(3, "otp config block generation failed\n");
        return 0;
    }
    afterWrite(path);
    LogMessage(3, "otp config block generated successfully\n");
    // The host's own non-zero result is passed on, not a plain 1.
    return result;
}

// The number of bits in the mask chooses the form of the write: 8 a byte, 16 two bytes, 1 a single
// bit, and other counts a field. A mask without a bit in its low byte, as for an item without a
// row, adds no record.
void ItemProgrammer::generic(const std::string& name, const std::string& text) {
    const std::uint16_t mask = W(name);
    const std::uint32_t address = A(name);
    const int bits = std::popcount(mask);
    const std::uint32_t value = item_hex_value(text);
    const auto low = static_cast<std::uint8_t>(value);
    const auto high = static_cast<std::uint8_t>(value >> 8);
    // Only the lowest set bit of the mask is used, since the body returns after it; for mask 0x04
    // that is k = 2.
    for (int k = 0; k < 8; ++k) {
        if ((mask >> k & 1) == 0) continue;
        if (bits == 8) {
            const std::uint8_t byte = genericByte(name, low);
            records.add(address, mask, kConfigWrite, 1, nullptr, byte);
        } else if (bits == 16) {
            // The value 0x0210 is stored as 02 10 for a big-endian item and as 10 02 otherwise.
            const std::uint8_t bytes[2] = {bigEndian(name) ? high : low,
                                           bigEndian(name) ? low : high};
            records.add(address, mask, kConfigWrite, 2, bytes);
        } else if (bits == 1) {
            // The text itself is compared, so "01" or "2" leaves the hub's bit as it is.
            if (text == "1") records.set_bits(address, static_cast<std::uint8_t>(1 << k), mask);
            if (text == "0") records.clear_bits(address, static_cast<std::uint8_t>(1 << k), mask);
        } else {
            // A field of several bits takes the value in register position, wherever the field
            // starts, as reading reports it.
            const auto field = static_cast<std::uint8_t>(mask);
            // Two records are needed to set a field and leave its neighbours alone. Mask 0x38 with
            // value 0x10 sets 0x10 and clears 0x28; value bits outside the mask are dropped.
            records.set_bits(address, low & field, mask);
            records.clear_bits(address, field & static_cast<std::uint8_t>(~low), mask);
        }
        return;
    }
}

ItemProgrammer::Rule ItemProgrammer::rawMemoryWrites(const std::string& name,
                                                     const std::string& text) {
    if (name == "xdataentry") {
        // The second argument is the family's highest address, 16 or 32 bits wide.
        const std::optional<std::vector<XdataWrite>> writes = parse_xdata_entry(text, wideAddresses() ? 0xFFFF'FFFFU : 0xFFFFU);
        if (!writes) {
            record.lastError = item_error::kRawWritesUnreadable;
            return Rule::Failed;
        }
        for (const XdataWrite& write : *writes) {
            // The first byte goes along separately because a record of length 1 takes its data
            // from that argument and ignores the pointer. Each entry must therefore hold at least
            // one byte.
            records.add(write.address, 0xFF, write.mode,
                        static_cast<std::uint8_t>(write.bytes.size()), write.bytes.data(),
                        write.bytes[0]);
        }
        records.advance();
        return Rule::Done;
    }
    if (name == "xdataprogram") {
        // The entries are read from a private copy: reading deletes them from the file, and the
        // user's file must stay as it is.
        const std::optional<std::string> copy = plat::createTemporaryFile();
        const bool read = copy && plat::copyFile(text, *copy) &&
                          host.ReadXdataEntries(*copy, records.counter(), records.all()) != 0;
        // The copy is removed before the result is looked at, so it does not stay behind when
        // copying or reading failed.
        if (copy) plat::removeFile(*copy);
        records.check();
        if (!read) {
            record.lastError = item_error::kRawWritesUnreadable;
            return Rule::Failed;
        }
        records.advance();
        return Rule::Done;
    }
    return Rule::NotMine;
}

void ItemProgrammer::setOrClear(bool set, std::uint32_t address, std::uint8_t bits,
                                std::uint16_t mask) {
    if (set) {
        records.set_bits(address, bits, mask);
    } else {
        records.clear_bits(address, bits, mask);
    }
}

// The value 2 sets 0x08 and clears 0xF7. The value 0 clears 0xFF, which the hand-over turns into a
// write of 0x00. Reading shifts right by two to undo the factor of 4.
void ItemProgrammer::riseFall(std::uint32_t address, std::uint16_t mask, std::uint32_t value) {
    const auto bits = static_cast<std::uint8_t>(4 * value);
    records.set_bits(address, bits, mask);
    records.clear_bits(address, static_cast<std::uint8_t>(~bits), mask);
}

// For mask 0xF0 the value 3 sets 0x30 and clears 0xC0; for mask 0x0F it sets 0x03 and clears 0x0C.
// The other port's half of the byte is untouched, and digits of the value above the lowest are
// lost.
void ItemProgrammer::portNibble(const std::string& name, std::uint32_t value) {
    auto bits = static_cast<std::uint8_t>(value);
    if (W(name) == 0xF0) bits = static_cast<std::uint8_t>(bits << 4);
    bits &= M(name);
    records.set_bits(A(name), bits, W(name));
    records.clear_bits(A(name), M(name) & static_cast<std::uint8_t>(~bits), W(name));
}

void ItemProgrammer::maxPowerWithUsb3(const std::string& name, std::uint32_t value) {
    const auto byte = static_cast<std::uint8_t>(value);
    records.write(A(name), {byte}, W(name));
    // Adding 2 rounds to the nearest quarter: 50 gives 52 / 4 = 13. The sum is an int, so 255
    // gives 257 / 4 = 64 without wrapping.
    records.write(A("usb3" + name), {static_cast<std::uint8_t>((byte + 2) / 4)});
}

void ItemProgrammer::uuid(const std::string& name, const std::string& text) {
    std::uint8_t bytes[16] = {};
    // Pairs of digits counted from the end of the text; a single digit left over is a pair with
    // a leading "0"; digits before the last 32 do not count.
    std::size_t end = text.size();
    // Byte 0 takes the last pair. The text "abc" gives 0xBC in byte 0 and 0x0A in byte 1, and the
    // remaining bytes stay 0.
    for (int k = 0; k < 16 && end > 0; ++k) {
        const std::size_t start = end >= 2 ? end - 2 : 0;
        bytes[k] = static_cast<std::uint8_t>(item_hex_value(text.substr(start, end - start)));
        end = start;
    }
    records.add(A(name), W(name), kConfigWrite, 16, bytes);
}

// `given` is indexed by port number, so it needs ports + 1 entries. The ports' bits are taken from
// the one byte at the address of port 1, each through its own mask. With 2, 1, 0, 2 given for
// ports 1 to 4 and only port 1's bit set in the hub, `fixed` becomes 2.
bool ItemProgrammer::fixedPorts(const std::uint8_t* given, int ports, int& fixed) {
    static constexpr std::uint8_t kNotGiven = 2;
    std::uint8_t bits = 0;
    if (!readByte(A("nrdeviceport1"), bits)) return false;
    fixed = 0;
    for (int port = 1; port <= ports; ++port) {
        const std::string name = "nrdeviceport" + std::to_string(port);
        fixed += given[port] != kNotGiven ? given[port] : (bits & M(name)) != 0;
    }
    return true;
}

ItemProgrammer::Rule ItemProgrammer::usb3FamilyRule(const std::string& name,
                                                    const std::string& text, int ports) {
    const std::uint32_t value = item_hex_value(text);
    // Only the exact text "0" counts as off; "00" or an empty text counts as on.
    const bool on = text != "0";
    int port = 0;
    if (name == "usb3uuid") {
        uuid(name, text);
    } else if (name == "compound") {
        setOrClear(on, A("usb3compound"), M("usb3compound"), W("usb3compound"));
        setOrClear(on, A(name), M(name), W(name));
    } else if (name == "hubpower") {
        // The USB3 bit says the opposite: set when the hub is not self-powered.
        setOrClear(!on, A("usb3hubpower"), M("usb3hubpower"), W("usb3hubpower"));
        setOrClear(on, A(name), M(name), W(name));
    } else if (name == "suspendindication") {
        // The text "2" sets the bit and "1" clears it. Another text adds no record, yet the item
        // is still done and does not fall to the generic rule.
        if (text == "2" || text == "1") setOrClear(text == "2", 0x3008, 0x10, 0xFF);
    } else if (name == "lpmenable") {
        // Three places change together, and both the bit at 0x3104 and the one at hubresumeinhibit
        // are cleared to switch the feature on. Reading reports "1" only when all three agree, so
        // changing one alone would read back as off.
        if (text == "1") {
            records.clear_bits(0x3104, 0x02);
            records.write(A("usbvcd"), {0x02, 0x10});
            records.clear_bits(A("hubresumeinhibit"), 0x04);
        } else if (text == "0") {
            records.set_bits(0x3104, 0x02);
            records.write(A("usbvcd"), {0x02, 0x00});
            records.set_bits(A("hubresumeinhibit"), 0x04);
        }
    } else if (name == "xdataentry" || name == "xdataprogram") {
        return rawMemoryWrites(name, text);
    } else if (name == "upstreamHsRiseFall" ||
               item_port(name, "downstreamport", "HsRiseFall", 1, ports, port)) {
        // Here the port number serves only to recognise the name; address and mask come from the
        // item's own row.
        riseFall(A(name), W(name), value);
    } else if (item_port(name, "port", "mapping", 1, ports, port)) {
        portNibble(name, value);
        // The text "0" sets both disable bits of the port; another text clears them, so mapping a
        // port also enables it again.
        setOrClear(!on, A(name + "dis"), M(name + "dis"), W(name + "dis"));
        setOrClear(!on, A(name + "disbus"), M(name + "disbus"), W(name + "disbus"));
    } else if (name == "hubcmaxpowerbus" || name == "hubcmaxpowerself") {
        maxPowerWithUsb3(name, value);
    } else if (!item_port(name, "enableport", "", 1, ports, port) &&
               !item_port(name, "usb3enableport", "", 1, ports, port)) {
        return Rule::NotMine;
    }
    return Rule::Done;
}
