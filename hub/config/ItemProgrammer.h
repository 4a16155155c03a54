#pragma once
// The programming pipeline that every family helper's program_widgets_values follows: pass 1
// notes the strings and the values later rules depend on, the string builders add their
// records, pass 2 turns each item into records by the family's rules or the generic rule, and
// the records are sorted, merged and encoded as one configuration block file. Not for callers;
// they use ConfigItems.h.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hub/config/ConfigWriteRecord.h"
#include "hub/config/ItemCall.h"

class ItemProgrammer : public ItemCall {
public:
    ItemProgrammer(ConfigItemHost& host, std::uint8_t hub, HubRecord& record, const char* method);
    virtual ~ItemProgrammer() = default;

    int run(const std::vector<std::string>& names, const std::vector<std::string>& values,
            const std::string& path);

protected:
    // What a family rule did with an item.
    enum class Rule {
        NotMine,  // no rule of the family names it: the generic rule applies
        Done,
        Failed,   // the call ends with result 0
    };

    // Pass 1 of the family, after the strings were stored.
    virtual void notePass1(const std::string& name, const std::string& value) = 0;
    // Between pass 1 and the string records; false ends the call with result 0.
    virtual bool prepare() { return true; }
    virtual bool skippedInPass2(std::string_view name) const;
    virtual Rule rule(const std::string& name, const std::string& text) = 0;
    // Two-byte items the generic rule stores high byte first.
    virtual bool bigEndian(std::string_view name) const = 0;
    // The one byte of an 8-bit generic write (QH9207 adjusts "maxpowerself").
    virtual std::uint8_t genericByte(std::string_view, std::uint8_t value) const { return value; }
    // The string items of pass 1: stores a string item's value in its set; false ends the call.
    virtual bool noteString(const std::string& name, const std::string& value);
    // Empties what the call's string sets held from an earlier call.
    virtual void resetStrings();
    // Appends the string builders' records; false ends the call with result 0.
    virtual bool stringRecords();
    // Whether the records are sorted by address before they are merged.
    virtual bool sortsRecords() const { return true; }
    // Once the block is finished, before it is written; false fails the call.
    virtual bool beforeWrite() { return true; }
    // After the block file was written (result non-zero); the call's result stays.
    virtual void afterWrite(const std::string&) {}
    // Whether a block file that cannot be written is also logged as a failed generation.
    virtual bool reportsFileFailure() const { return false; }
    // The families with a USB3 string set (secondary) and the NUL rule on strings.
    virtual bool usb3Strings() const { return false; }

    void generic(const std::string& name, const std::string& text);

    // Rules several families share.
    Rule rawMemoryWrites(const std::string& name, const std::string& text);
    // b = (4 x v) low 8 bits: SET(A, b), CLR(A, NOT b over the whole byte).
    void riseFall(std::uint32_t address, std::uint16_t mask, std::uint32_t value);
    // A port map nibble: SET(A, b), CLR(A, M AND NOT b), b = v (shifted to the high nibble for
    // a 0xF0 mask) AND M.
    void portNibble(const std::string& name, std::uint32_t value);
    // WR(A; v), then WR(A("usb3" + name); (v + 2) / 4).
    void maxPowerWithUsb3(const std::string& name, std::uint32_t value);
    // WR(A; 16 bytes of the text's last 32 hexadecimal digits, counted from the end).
    void uuid(const std::string& name, const std::string& text);
    // The rules QH21XX and QH23XX share, for ports 1 to `ports`: usb3uuid, compound, hubpower,
    // suspendindication, lpmenable, the raw memory writes, the rise and fall times, the USB2 port
    // maps, the hub controller's power and the port enables (no record).
    Rule usb3FamilyRule(const std::string& name, const std::string& text, int ports);
    void setOrClear(bool set, std::uint32_t address, std::uint8_t bits, std::uint16_t mask);
    // The USB2 compound bit: set while one of ports 1 to `ports` holds a non-removable device;
    // the ports not given in the list (`given`, 2 for none) are read from the hub. False when
    // the read failed (logged); `fixed` is the number of such ports.
    bool fixedPorts(const std::uint8_t* given, int ports, int& fixed);

    ConfigRecordArray records;

private:
    void storeString(int set, int string, const std::string& value);
    int encode(const std::string& path);
};

// A set of the hub record's strings: primary, hce, secondary (the USB3 strings).
constexpr int kPrimarySet = 0;
constexpr int kHceSet = 1;
constexpr int kSecondarySet = 2;

// The low byte of an item's hex value, as pass 1 notes it.
std::uint8_t pass1_byte(const std::string& value);
