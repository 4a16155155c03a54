#pragma once
// What every configuration item call of a family helper starts from: the hub record, the family
// prefix of its code and copies of the two widget maps, so a key without a row reads as 0 and
// the process-wide maps stay as they are. Shared by programming and reading; not for callers.

#include <cstdint>
#include <string>
#include <string_view>

#include "hub/access/HubRecord.h"
#include "hub/config/ConfigItemHost.h"

class ItemCall {
public:
    ItemCall(ConfigItemHost& host, std::uint8_t hub, HubRecord& record, const char* method);

    // A(k), M(k), W(k): address, mask low byte and whole mask of the key prefix + k.
    std::uint32_t A(std::string_view name) const;
    std::uint8_t M(std::string_view name) const { return static_cast<std::uint8_t>(W(name)); }
    std::uint16_t W(std::string_view name) const;
    bool hasRow(std::string_view name) const;

    // The QH65XX and QH17XX families address their memory with 32 bits.
    bool wideAddresses() const {
        return record.familyCode == kFamilyQH65XX || record.familyCode == kFamilyQH17XX;
    }
    // Reads hub memory (a 16-bit or a 32-bit address, by family), with no message.
    bool read(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) const;
    // Reads and, on failure, logs "Failed : %s" with the call's method name at level 1.
    bool readLogged(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) const;
    bool readByte(std::uint32_t address, std::uint8_t& byte) const {
        return readLogged(address, &byte, 1);
    }
    void logFailed() const;
    // A uuid item: the 16 bytes at `address` as 32 lower-case hex digits, byte 15 first.
    bool readUuid(std::uint32_t address, std::string& text) const;

    ConfigItemHost& host;
    const std::uint8_t hub;
    HubRecord& record;
    const char* const method;  // "CHubQH9207ServicesHelp::program_widgets_values", ...

private:
    std::string key(std::string_view name) const;

    std::string prefix_;
    WidgetAddressMap addresses_;
    WidgetMaskMap masks_;
};

// True when `name` is head + one port digit from `first` to `last` + tail ("port3mapping"), with
// the digit in `port`.
bool item_port(std::string_view name, std::string_view head, std::string_view tail, int first,
               int last, int& port);

// The text of a number in the chip number's "%x" form ("9207" for 0x9207).
std::string chip_number_text(const HubRecord& record);
