/*
 * Runs register transfers, image programming and configuration item reads on Ethernet adapters
 * through a table of adapter records. Register, programming and online item calls first look up
 * the record's family object and stop when there is none. Work without a device borrows record 0:
 * its family object is replaced, then the item tables are built, the names copied and the values
 * read. Writing the offline configuration file depends on that earlier step, since it refuses a
 * record 0 not marked offline. The records are shared state, so an offline call changes what later
 * calls for adapter 0 see.
 */
#include "Standalone/QV2NativeLib/LanLibrary.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "QE1377/L3QE1377Services.h"
#include "QE1677/L3QE1677Services.h"
#include "QE1677/ping/PingTrace.h"
#include "hub/access/Log.h"
#include "lan/L3LanServices.h"
#include "lan/LanControlClient.h"
#include "lan/LanFamilyServices.h"
#include "lan/LanItemServices.h"

namespace {

bool CountWithin(std::int32_t count) { return count >= 0 && count <= kLanMaxRegisterCount; }

// The Java host's console shows what the ping and loopback routines did, line by line as it
// happens.
void PrintPingLine(const std::string& line) {
    // The text goes through "%s" so that a percent sign in a trace line is printed and not taken
    // as a format.
    std::printf("%s", line.c_str());
    // When the host reads stdout through a pipe, the C library usually buffers whole blocks;
    // without the flush, lines would appear late and in bursts.
    std::fflush(stdout);
}
// The sink is installed while the library's static objects are initialised. The comma expression
// exists to run that call; the constant itself carries no information.
[[maybe_unused]] const bool s_pingLinesShown = (set_ping_trace_sink(PrintPingLine), true);

}  // namespace

// The record keeps ownership, so the pointer must not be deleted or kept: replacing the record's
// family object, as CreateOfflineLanServices does for record 0, leaves it dangling. The index is
// tested before lan_record is reached.
L3LanServices* LanAdapterServices(std::uint8_t adapter) {
    if (adapter >= LAN_MAX_ADAPTERS) return nullptr;
    return lan_record(adapter).services.get();
}

std::optional<std::vector<std::uint32_t>> LanRegisterRead(LanRegisters kind, std::uint8_t adapter,
                                                          std::uint32_t address,
                                                          std::int32_t count) {
    L3LanServices* const services = LanAdapterServices(adapter);
    if (services == nullptr || !CountWithin(count)) return std::nullopt;
    std::vector<std::uint32_t> values(static_cast<std::size_t>(count));
    // Returning here gives an empty vector, which a caller can tell from the missing result of a
    // refused call.
    if (count == 0) return values;
    const auto n = static_cast<std::uint32_t>(count);
    int read = 0;
    switch (kind) {
    case LanRegisters::Mac: read = services->lan_reg_read(adapter, address, n, values.data()); break;
    case LanRegisters::Pcie: {
        // The bus read counts bytes, four to a register. The largest count, 256, gives 1024, which
        // still fits the 16-bit length.
        std::vector<std::uint8_t> bytes(4 * n);
        read = services->lan_pcie_reg_read(adapter, address, static_cast<std::uint16_t>(4 * n),
                                           bytes.data());
        // Little-endian, as the bus gives them.
        for (std::uint32_t i = 0; i < n; ++i) {
            // Bytes 78 56 34 12 (hexadecimal) become 0x12345678. The cast on the top byte keeps
            // the shift into bit 31 unsigned.
            values[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                        static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
        }
        break;
    }
    case LanRegisters::Phy: {
        // PHY registers are 16 bits wide, so they need a buffer of their own; the copy then widens
        // them, 0xFFFF becoming 0x0000FFFF.
        std::vector<std::uint16_t> phy(n);
        read = services->lan_phy_read(adapter, address, n, phy.data());
        std::ranges::copy(phy, values.begin());
        break;
    }
    }
    // What a failed read left behind is no register contents.
    if (read == 0) std::ranges::fill(values, 0u);
    return values;
}

bool LanRegisterWrite(LanRegisters kind, std::uint8_t adapter, std::uint32_t address,
                      std::int32_t count, const std::vector<std::uint32_t>& values) {
    L3LanServices* const services = LanAdapterServices(adapter);
    // The count must not exceed the values given, because the calls below get a bare pointer and a
    // number and the PHY copy steps n elements from the start.
    if (services == nullptr || !CountWithin(count) ||
        static_cast<std::size_t>(count) > values.size()) {
        return false;
    }
    const auto n = static_cast<std::uint32_t>(count);
    switch (kind) {
    case LanRegisters::Mac: return services->lan_reg_write(adapter, address, n, values.data()) != 0;
    case LanRegisters::Pcie:
        return services->lan_pcie_reg_write(adapter, address, static_cast<std::uint16_t>(n),
                                            values.data()) != 0;
    case LanRegisters::Phy: {
        std::vector<std::uint16_t> phy(n);
        // The upper half of each value is dropped: 0x12345 is written as 0x2345.
        std::transform(values.begin(), values.begin() + n, phy.begin(),
                       [](std::uint32_t value) { return static_cast<std::uint16_t>(value); });
        return services->lan_phy_write(adapter, address, n, phy.data()) != 0;
    }
    }
    return false;
}

bool LanProgramFile(std::uint8_t adapter, std::int32_t access, const std::string& path,
                    const std::optional<std::vector<std::uint8_t>>& mac,
                    const std::optional<std::string>& serial) {
    L3LanServices* const services = LanAdapterServices(adapter);
    if (services == nullptr || access < 1 || access > 3) {
        return false;
    }
    // Just a pointer is handed on, without a length, so the size has to be checked here. Longer
    // arrays are accepted.
    if (mac && mac->size() < 6) return false;
    // Null stands for no MAC address given. Otherwise the pointer refers to the caller's vector
    // and is good for this call.
    const std::uint8_t* const macBytes = mac ? mac->data() : nullptr;
    const auto memory = static_cast<LanMemoryType>(access);  // 1 EEPROM, 2 OTP, 3 MAC-only EEPROM
    if (!serial) return services->program_file(adapter, memory, path, macBytes) != 0;
    // Serial numbers are programmed through the USB bridge family's control device alone: on
    // another family's adapter its requests would reach whatever adapter has that slot there.
    if (dynamic_cast<L3QE1377Services*>(services) == nullptr) return false;
    return program_file_with_serial(adapter, memory, path, serial, macBytes) != 0;
}

std::uint32_t GetEepromSize(std::uint8_t adapter) {
    // The probe goes to the adapter's own family: a record's family code is only known once the
    // adapter was opened, and the other family's slot of that number is another adapter.
    auto* const services = dynamic_cast<LanFamilyServices*>(LanAdapterServices(adapter));
    // The last error stays as it was here, unlike after a failed probe, though both cases return
    // 0.
    if (services == nullptr) return 0;
    std::uint32_t size = 0;
    const LanLastError code = lan_probe_eeprom_size(services->family(), adapter, size);
    if (code != 0) {
        // The probe returns its code instead of a size, so it is stored for callers who need to
        // know why they got 0.
        lan_record(adapter).lastError = code;
        return 0;
    }
    return size;
}

int CreateOfflineLanServices(std::uint8_t familyCode, const std::string& sku) {
    LanAdapterRecord& record = lan_record(0);
    if (familyCode == LAN_FAMILY_QE1677) {
        record.services = LanServicesPtr(new L3QE1677Services);
    } else if (familyCode == LAN_FAMILY_QE1377) {
        record.services = LanServicesPtr(new L3QE1377Services);
    } else {
        // The family is settled before the other fields are written, so an unknown code leaves the
        // record as it was.
        return 0;
    }
    record.familyCode = static_cast<LanFamilyCode>(familyCode);
    // The digits behind the family letters ("QE%04X").
    const char* const digits = sku.c_str() + std::min<std::size_t>(2, sku.size());
    // "QE1377" gives the digits "1377" and the chip ID 0x1377. A text shorter than two characters
    // leaves an empty string and the ID 0, which is why the offset is limited by the size.
    record.chipId = static_cast<std::uint16_t>(std::strtol(digits, nullptr, 16));
    // This mark is what later lets offline_set_widgets_values accept the record.
    record.offline = 1;
    return 1;
}

// Both callers build the widget tables first. Names already in the vector are kept.
void GetLanWidgetNames(const L3LanServices& services, std::vector<std::string>& names) {
    names.insert(names.end(), services.m_widgetNames.begin(), services.m_widgetNames.end());
}

std::optional<LanItems> LanOnlineItems(std::uint8_t adapter) {
    L3LanServices* const services = LanAdapterServices(adapter);
    if (services == nullptr) return std::nullopt;
    // Opened first: the open reads the chip, which is what tells the record's family, and the
    // item tables are those of that family (a record only discovered has none yet).
    if (services->OrvLANOpen(adapter) == 0) {
        LogMessage(1, "Failed : %x", GetOrvLANLastErr(adapter));
    }
    LanItems items;
    // The family code is read after the open and not before it, even when the open failed.
    services->build_widget_tables(lan_record(adapter).familyCode);
    GetLanWidgetNames(*services, items.names);
    if (services->get_widgets_values(adapter, items.names, items.values) == 0) return std::nullopt;
    return items;
}

// Both arguments are checked before record 0 is touched. Once it has been replaced, an unreadable
// image does not bring the former family object back.
std::optional<LanItems> LanOfflineItems(std::uint8_t familyCode, const std::string& sku,
                                        const std::optional<std::string>& path) {
    if (familyCode != LAN_FAMILY_QE1377 && familyCode != LAN_FAMILY_QE1677) return std::nullopt;
    if (!lan_default_image_sku(sku)) return std::nullopt;
    CreateOfflineLanServices(familyCode, sku);
    // Taken after the creation, because the object held before it has been released.
    L3LanServices& services = *lan_record(0).services;
    LanItems items;
    services.build_widget_tables(familyCode);
    GetLanWidgetNames(services, items.names);
    if (services.offline_get_widgets_values(sku, items.names, items.values, path.value_or("")) ==
        0) {
        return std::nullopt;
    }
    return items;
}

bool offline_set_widgets_values(std::uint8_t memory, const std::string&,
                                const std::vector<std::string>& names,
                                const std::vector<std::string>& values, const std::string& path) {
    LanAdapterRecord& record = lan_record(0);
    // A live adapter 0 keeps its EEPROM size and selection: its next programming uses them.
    if (record.services == nullptr || record.offline != 1) return false;
    struct MemoryCode {
        std::uint32_t eepromSize;  // 0: unchanged
        LanMemoryType selection;
    };
    // The memory code is the index: 1 is a 256-byte EEPROM, 4 a 512-byte one, and 2 selects OTP
    // while the EEPROM size stays.
    constexpr std::array<MemoryCode, 6> kCodes = {{
        {0, LAN_MEMORY_NONE},
        {256, LAN_MEMORY_EEPROM},
        {0, LAN_MEMORY_OTP},
        {256, LAN_MEMORY_EEPROM_MAC},
        {512, LAN_MEMORY_EEPROM},
        {512, LAN_MEMORY_EEPROM_MAC},
    }};
    // Code 0 and codes from 6 up skip the table and leave both settings alone, so entry 0 just
    // keeps the index equal to the code.
    if (memory >= 1 && memory < kCodes.size()) {
        if (kCodes[memory].eepromSize != 0) record.eepromSize = kCodes[memory].eepromSize;
        record.memorySelection = kCodes[memory].selection;
    }
    // The memory code is not among the arguments, so the record must be set first. A failure here
    // does not undo those settings.
    if (record.services->program_widgets_values(0, names, values, 0, path) == 0) {
        LogMessage(0, "offline_set_widgets_values: Failed to create configuration file");
        return false;
    }
    LogMessage(0, "offline_set_widgets_values: Configuration file %s created successfully",
               path.c_str());
    return true;
}
