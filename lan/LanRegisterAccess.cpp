/*
 * Turns requests for several registers, PHY values or configuration space words into single driver
 * calls, and sends link settings given as text. Each access function hands run a lambda for one
 * value; run checks the handle and index through entry, calls the lambda in order and keeps the
 * result codes in the adapter's record. The LanFamilyServices methods at the end only add their
 * own family row. The MAC address is read through the record's service object instead.
 */
#include "lan/LanRegisterAccess.h"

#include <cstring>

#include "hub/access/Log.h"
#include "lan/LanErrors.h"
#include "lan/LanFamilyServices.h"
#include "lan/LanRegisterClient.h"
#include "lan/LanText.h"

namespace {

// The record of an index the caller may have made up: codes go only to a record that exists.
void set_last_error(int index, LanLastError code) {
    if (index >= 0 && index < LAN_MAX_ADAPTERS) lan_record(index).lastError = code;
}

// The log texts of one operation; `failed` is a printf format that takes the driver's code as its
// one argument.
struct Messages {
    const char* noHandle;
    const char* badIndex;
    const char* failed;
};

constexpr Messages kRegRead = {"lan_reg_read : Invalid Driver handle",
                               "lan_reg_read : Invalid lan adapter index ",
                               "lan_reg_read : failed,Error : 0x%x"};
constexpr Messages kRegWrite = {"lan_reg_write : Invalid Driver handle",
                                "lan_reg_write : Invalid lan adapter index ",
                                "lan_reg_write : failed,Error : 0x%x"};
constexpr Messages kPhyRead = {"lan_phy_read : Invalid Driver handle",
                               "lan_phy_read : Invalid lan adapter index ",
                               "lan_phy_read : failed,Error : 0x%x"};
constexpr Messages kPhyWrite = {"lan_phy_write : Invalid Driver handle",
                                "lan_phy_write : Invalid lan adapter index ",
                                "lan_phy_write : failed,Error : 0x%x"};
constexpr Messages kPcieRead = {"lan_pcie_reg_read : Invalid Driver handle",
                                "lan_pcie_reg_read : Invalid lan adapter index ",
                                "lan_pcie_reg_read : failed,Error : 0x%x"};
constexpr Messages kPcieWrite = {"lan_pcie_reg_write : Invalid Driver handle",
                                 "lan_pcie_reg_write : Invalid lan adapter index ",
                                 "lan_pcie_reg_write : failed,Error : 0x%x"};
// Link mode and link state share their messages.
constexpr Messages kLink = {"OrvLANSetLinkMode : Invalid Driver handle",
                            "OrvLANSetLinkMode : Invalid LAN adapter index ",
                            "Failed to set Link mode Error: %d\n"};

bool entry(const LanFamilyRow& family, int index, const Messages& messages) {
    return lan_adapter_ready(family, index, messages.noHandle, messages.badIndex);
}

// Runs `step` for i = 0 to count - 1, keeping each code as the last error; the first failure
// is logged and ends the run.
template <typename Step>
int run(const LanFamilyRow& family, int index, std::uint32_t count, const Messages& messages,
        Step step) {
    // A count of zero returns 0 without a driver call and leaves the last error as it was. The
    // handle and index are checked first even then.
    if (!entry(family, index, messages) || count == 0) return 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const LanLastError code = step(i);
        // A success stores 0 here, which clears the code of an earlier operation.
        set_last_error(index, code);
        if (code != 0) {
            LogMessage(0, messages.failed, code);
            // Values before the failing one are already read or written and stay so: a failure at
            // i = 2 leaves values 0 and 1 done.
            return 0;
        }
    }
    return 1;
}

struct LinkWord {
    const char* text;
    std::uint32_t value;
};
constexpr LinkWord kLinkModes[] = {
    {"10hd", LAN_LINK_10_HALF},   {"10fd", LAN_LINK_10_FULL},    {"100hd", LAN_LINK_100_HALF},
    {"100fd", LAN_LINK_100_FULL}, {"1000fd", LAN_LINK_1000_FULL},
};
constexpr LinkWord kLinkStates[] = {{"down", 0}, {"up", 1}};

// The array reference carries the table's length, so a word added to a table is found without
// another change. The match is exact and case-sensitive; null means that no word fits.
template <std::size_t N>
const LinkWord* find_word(const LinkWord (&words)[N], const char* text) {
    for (const LinkWord& word : words) {
        if (std::strcmp(word.text, text) == 0) return &word;
    }
    return nullptr;
}

}  // namespace

// Registers lie 4 bytes apart: address 0x118 with count 2 reads 0x118 and 0x11C.
int lan_access_reg_read(const LanFamilyRow& family, int index, std::uint32_t address,
                        std::uint32_t count, std::uint32_t* values) {
    return run(family, index, count, kRegRead, [&](std::uint32_t i) {
        return lan_register_read(family, index, address + 4 * i, values[i]);
    });
}

int lan_access_reg_write(const LanFamilyRow& family, int index, std::uint32_t address,
                         std::uint32_t count, const std::uint32_t* values) {
    return run(family, index, count, kRegWrite, [&](std::uint32_t i) {
        return lan_register_write(family, index, address + 4 * i, values[i]);
    });
}

int lan_access_phy_read(const LanFamilyRow& family, int index, LanPhyRegSpec phyRegister,
                        std::uint32_t count, std::uint16_t* values) {
    return run(family, index, count, kPhyRead, [&](std::uint32_t i) {
        std::uint32_t value = 0;
        const LanLastError code = lan_phy_register_read(family, index, phyRegister + i, value);
        // Stored before run looks at the code: a failed read leaves `value` at 0, so the caller's
        // entry becomes 0 too.
        values[i] = static_cast<std::uint16_t>(value);
        return code;
    });
}

// PHY registers are numbered one by one, so the step adds i and not 4 * i as for the MAC
// registers.
int lan_access_phy_write(const LanFamilyRow& family, int index, LanPhyRegSpec phyRegister,
                         std::uint32_t count, const std::uint16_t* values) {
    return run(family, index, count, kPhyWrite, [&](std::uint32_t i) {
        return lan_phy_register_write(family, index, phyRegister + i, values[i]);
    });
}

// A count of 0 becomes run's empty case and returns 0. The offset is cut to 16 bits, and a count
// above LAN_MAX_BLOCK comes back from lan_pci_config_read as the family's systemFailure code.
int lan_access_pcie_read(const LanFamilyRow& family, int index, std::uint32_t offset,
                         std::uint16_t count, std::uint8_t* bytes) {
    // One request carries every byte.
    return run(family, index, count == 0 ? 0 : 1, kPcieRead, [&](std::uint32_t) {
        return lan_pci_config_read(family, index, static_cast<std::uint16_t>(offset), count, bytes);
    });
}

// Each value is a 32-bit word with its own request: offset 0x10 and count 3 write at 0x10, 0x14
// and 0x18. The sum is cut to 16 bits.
int lan_access_pcie_write(const LanFamilyRow& family, int index, std::uint32_t offset,
                          std::uint16_t count, const std::uint32_t* values) {
    return run(family, index, count, kPcieWrite, [&](std::uint32_t i) {
        return lan_pci_config_write(family, index, static_cast<std::uint16_t>(offset + 4 * i),
                                    values[i]);
    });
}

int lan_access_set_link_mode(const LanFamilyRow& family, int index, const char* mode) {
    // This check has to come before lan_record, because the record is used here before run repeats
    // the check.
    if (!entry(family, index, kLink)) return 0;
    LanAdapterRecord& record = lan_record(index);
    if (mode != nullptr) {
        const LinkWord* word = find_word(kLinkModes, mode);
        if (word == nullptr) {
            LogMessage(0, "Link mode should be 10hd, 10fd, 100hd,100fd or 1000fd\n");
            record.lastError = QE1677_ERROR_LINK_TEXT;
            return 0;
        }
        // The mode stays the record's even when the driver refuses it: the ping test takes a
        // forced mode as reason enough not to wait for negotiation.
        record.linkMode = static_cast<LanLinkMode>(word->value);
    }
    return run(family, index, 1, kLink, [&](std::uint32_t) {
        return lan_link_mode_set(family, index, record.linkMode);
    });
}

// Unlike the link mode, the state is not kept in the record, so null cannot repeat an earlier
// state and sends 0. A word outside the table is refused before any driver call.
int lan_access_set_link_state(const LanFamilyRow& family, int index, const char* state) {
    if (!entry(family, index, kLink)) return 0;
    std::uint32_t value = 0;
    if (state != nullptr) {
        const LinkWord* word = find_word(kLinkStates, state);
        if (word == nullptr) {
            LogMessage(0, "Link state should be down,up \n");
            lan_record(index).lastError = QE1677_ERROR_LINK_TEXT;
            return 0;
        }
        value = word->value;
    }
    return run(family, index, 1, kLink, [&](std::uint32_t) {
        return lan_link_state_set(family, index, value);
    });
}

int lan_access_mac_address(int index, std::string& mac) {
    // The index is checked here because the record is needed to find the service object, before
    // lan_reg_read makes its own check. A record without a service object gives 0 with the last
    // error unchanged.
    if (index < 0 || index >= LAN_MAX_ADAPTERS) return 0;
    L3LanServices* services = lan_record(index).services.get();
    // Two registers from 0x118 on: words[0] receives 0x118 and words[1] receives 0x11C, the order
    // lan_mac_text takes them in.
    std::uint32_t words[2] = {0, 0};
    if (services == nullptr || !services->lan_reg_read(index, LAN_MAC_REGISTERS, 2, words)) {
        return 0;
    }
    mac = lan_mac_text(words[0], words[1]);
    return 1;
}

// Register 0x11C = 0x44332211 and register 0x118 = 0x00006655 give the octets 11 22 33 44 55 66;
// the upper half of 0x118 is dropped.
std::string lan_mac_text(std::uint32_t register118, std::uint32_t register11C) {
    const std::uint8_t octets[6] = {
        static_cast<std::uint8_t>(register11C),       static_cast<std::uint8_t>(register11C >> 8),
        static_cast<std::uint8_t>(register11C >> 16), static_cast<std::uint8_t>(register11C >> 24),
        static_cast<std::uint8_t>(register118),       static_cast<std::uint8_t>(register118 >> 8),
    };
    return lan_format_mac(octets);
}

int LanFamilyServices::lan_reg_read(int index, std::uint32_t address, std::uint32_t count,
                                    std::uint32_t* values) {
    return lan_access_reg_read(family(), index, address, count, values);
}

int LanFamilyServices::lan_reg_write(int index, std::uint32_t address, std::uint32_t count,
                                     const std::uint32_t* values) {
    return lan_access_reg_write(family(), index, address, count, values);
}

int LanFamilyServices::lan_phy_read(int index, LanPhyRegSpec phyRegister, std::uint32_t count,
                                    std::uint16_t* values) {
    return lan_access_phy_read(family(), index, phyRegister, count, values);
}

int LanFamilyServices::lan_phy_write(int index, LanPhyRegSpec phyRegister, std::uint32_t count,
                                     const std::uint16_t* values) {
    return lan_access_phy_write(family(), index, phyRegister, count, values);
}

int LanFamilyServices::get_mac_address(int index, std::string& mac) {
    return lan_access_mac_address(index, mac);
}
