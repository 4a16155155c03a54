#include "main/OtpDumpParser.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "hub/services/FileHelpers.h"
#include "hub/services/OtpBinConfig.h"
#include "main/ConsoleOutput.h"
#include "platform/Console.h"
#include "platform/Files.h"

namespace {

constexpr std::size_t kLargestFile = 8192;
constexpr std::size_t kSmallAreaSize = 2048;
constexpr std::size_t kLargeAreaSize = 8192;
constexpr std::size_t kIdxRecordSize = 8;

constexpr std::uint32_t kBlockStartAddress = 0x3000;
constexpr std::uint8_t kCodeAddressEntry = 3;  // the mode record's byte that marks one
constexpr std::uint8_t kTableMode = 4;

// High halves of the hub memory addresses of the 32-bit families. The block format itself does
// not say how long an address is: an address record that starts with one of these has two more
// bytes, and so has every later address record of the same block.
constexpr std::array<std::uint16_t, 3> kWideAddressHighHalves{0xBF80, 0xBFD2, 0xBFCF};

// Operators shown for modes 0 (write), 1 (set bits) and 2 (clear bits).
constexpr std::array<std::string_view, 3> kModeOperators{" = ", " |= ", " &= ~"};

// The register tables a table-mode run appends to, one row per entry type, in print order. An
// entry in a run is its header byte and entrySize - 1 data bytes; as kept it is the data bytes
// but the last in reverse, then the last one, then bits 2-0 of the header.
struct RegisterTable {
    std::uint8_t type;  // bits 5-4 of the entry's header byte
    std::uint8_t entrySize;
    std::uint32_t countRegister;
    std::uint32_t base;
    std::uint8_t largestCount;
};
constexpr std::array<RegisterTable, 3> kRegisterTables{{
    {.type = 1, .entrySize = 6, .countRegister = 0xBFCF99F4, .base = 0xBFCF9900, .largestCount = 20},
    {.type = 3, .entrySize = 10, .countRegister = 0xBFCF99F8, .base = 0xBFCF9978, .largestCount = 10},
    {.type = 2, .entrySize = 3, .countRegister = 0xBFCF99FC, .base = 0xBFCF99DC, .largestCount = 5},
}};
constexpr std::size_t kLargestTableBytes = [] {
    std::size_t largest = 0;
    for (const RegisterTable& table : kRegisterTables) {
        largest = std::max(largest, std::size_t{table.largestCount} * table.entrySize);
    }
    return largest;
}();

// What the printer knows of each table's count register. Like the register in the hub, it
// carries over from block to block (and file to file) for the whole run.
struct TableCount {
    std::uint8_t count = 0;
    std::uint8_t lastIndex = 0;
};
std::array<TableCount, kRegisterTables.size()> g_tableCounts;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    std::array<char, 64> text{};
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text.data(), text.size(), pattern, args);
    va_end(args);
    return text.data();
}

// A piece of the console stream: shown unless silent, in `colour` unless kColourKeep.
void consoleText(std::string_view text, ConsoleColour colour = kColourKeep) {
    const std::uint16_t saved = plat::getConsoleAttribute();
    if (colour != kColourKeep) {
        plat::setConsoleAttribute(colour);
    }
    if (g_silentMode == 0) {
        std::cout << text;
    }
    if (colour != kColourKeep) {
        plat::setConsoleAttribute(saved);
    }
}

// Byte values and line ends of the listing, which are printed even when silent.
void plainText(std::string_view text) {
    std::cout << text;
}

std::uint16_t bigEndian16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

std::optional<std::size_t> tableOfType(std::uint8_t type) {
    for (std::size_t t = 0; t < kRegisterTables.size(); ++t) {
        if (kRegisterTables[t].type == type) {
            return t;
        }
    }
    return std::nullopt;
}

// A data byte written to a count register sets what the printer knows of that table.
void noteCountRegister(std::uint32_t address, std::uint8_t value) {
    for (std::size_t t = 0; t < kRegisterTables.size(); ++t) {
        if (kRegisterTables[t].countRegister == address) {
            g_tableCounts[t] = {value, static_cast<std::uint8_t>(value - 1)};
        }
    }
}

void printRun(std::uint32_t address, std::uint8_t mode, std::span<const std::uint8_t> data) {
    consoleText(format("\n0x%04X [LEN:%zu]", address, data.size()));
    if (mode < kModeOperators.size()) {
        consoleText(kModeOperators[mode], kColourNotice);
    }
    if (data.size() > 16) {
        plainText("\r\n");
    }
    for (std::size_t k = 0; k < data.size(); ++k) {
        plainText(format("0x%02X ", data[k]));
        if ((k + 1) % 16 == 0) {
            plainText("\r\n");
        }
        noteCountRegister(static_cast<std::uint32_t>(address + k), data[k]);
    }
    plainText("\n");
}

void printTableRun(std::span<const std::uint8_t> data) {
    // Only the entries that fit the table in the hub are kept; the count still sees them all.
    std::array<std::array<std::uint8_t, kLargestTableBytes>, kRegisterTables.size()> kept{};
    std::array<std::uint8_t, kRegisterTables.size()> keptCount{};

    for (std::size_t j = 0; j < data.size();) {
        const std::uint8_t header = data[j];
        const std::optional<std::size_t> t = tableOfType((header >> 4) & 0x03);
        if (!t) {
            ++j;
            continue;
        }
        const RegisterTable& table = kRegisterTables[*t];
        const std::size_t dataBytes = table.entrySize - 1u;
        if (dataBytes > data.size() - j - 1) {
            break;  // an entry cut off by the end of the run
        }
        const std::span<const std::uint8_t> entry = data.subspan(j + 1, dataBytes);
        if (keptCount[*t] < table.largestCount) {
            std::uint8_t* out = &kept[*t][keptCount[*t] * table.entrySize];
            out = std::reverse_copy(entry.begin(), entry.end() - 1, out);
            *out++ = entry.back();
            *out = header & 0x07;
            ++keptCount[*t];
        }
        ++g_tableCounts[*t].count;
        j += 1 + dataBytes;
    }

    for (std::size_t t = 0; t < kRegisterTables.size(); ++t) {
        const RegisterTable& table = kRegisterTables[t];
        TableCount& known = g_tableCounts[t];
        if (known.count < 1 || known.count > table.largestCount) {
            continue;
        }
        consoleText(format("\n0x%04X [LEN:1]", table.countRegister));
        consoleText(" = ", kColourNotice);
        plainText(format("0x%02X ", known.count));
        const std::size_t length = std::size_t{known.count} * table.entrySize;
        consoleText(format("\n0x%04X [LEN:%zu]", table.base + known.lastIndex * table.entrySize,
                           length));
        consoleText(" = ", kColourNotice);
        for (std::size_t k = 0; k < length; ++k) {
            plainText(format("0x%02X ", kept[t][k]));
        }
        plainText("\n");
        known.lastIndex = static_cast<std::uint8_t>(known.count - 1);
    }
    plainText("\n");
}

std::uint8_t blockChecksum(std::span<const std::uint8_t> file, std::size_t offset,
                           std::size_t length, std::uint8_t check) {
    const std::size_t end = std::min(offset + length, file.size());
    for (std::size_t i = offset; i < end; ++i) {
        check ^= file[i];
    }
    return check;
}

// Blocks of a configuration area, through the index records that run down from its end.
void printArea(std::span<const std::uint8_t> area) {
    int record = 0;
    for (std::size_t end = area.size(); end >= kIdxRecordSize; end -= kIdxRecordSize, ++record) {
        const std::uint8_t* idx = &area[end - kIdxRecordSize];
        if (idx[0] != 'I' || idx[1] != 'D' || idx[2] != 'X') {
            break;
        }
        const std::size_t offset = bigEndian16(idx + 4);
        if (blockChecksum(area, offset, bigEndian16(idx + 6), idx[3]) != 0) {
            ConsolePrint(format("Record %d : Checksum Invalid", record), g_silentMode,
                         kColourError);
            continue;
        }
        consoleText(format("\nRecord %d", record), kColourNotice);
        PrintOtpConfigRecord(offset, area);
    }
}

bool isEmptyFile(const std::string& path) {
    const std::optional<std::string> contents = plat::readFile(path);
    return contents && contents->empty();
}

}  // namespace

void PrintOtpConfigRecord(std::size_t offset, std::span<const std::uint8_t> file) {
    std::uint32_t address = kBlockStartAddress;
    std::uint8_t mode = 0;
    bool wideAddresses = false;
    std::size_t at = offset;
    // Every element is read only when it lies whole inside the file; one that does not ends the
    // block as its end byte would.
    const auto whole = [&](std::size_t bytes) { return at < file.size() && bytes <= file.size() - at; };

    while (whole(1) && file[at] != kOtpBlockEnd) {
        const std::uint8_t lead = file[at];
        if (lead == kOtpAddressRecord) {
            if (!whole(3)) {
                return;
            }
            const std::uint16_t high = bigEndian16(&file[at + 1]);
            wideAddresses = wideAddresses || std::ranges::find(kWideAddressHighHalves, high) !=
                                                 kWideAddressHighHalves.end();
            if (!wideAddresses) {
                address = high;
                at += 3;
                continue;
            }
            if (!whole(5)) {
                return;
            }
            address = std::uint32_t{high} << 16 | bigEndian16(&file[at + 3]);
            at += 5;
        } else if (lead == kOtpModeRecord) {
            if (!whole(2)) {
                return;
            }
            if (file[at + 1] != kCodeAddressEntry) {
                mode = file[at + 1];
                at += 2;
                continue;
            }
            if (!whole(5)) {
                return;
            }
            consoleText(format("\nCode Address = 0x%04X, ", bigEndian16(&file[at + 2])),
                        kColourSuccess);
            consoleText(format("Flags = %02X\n", file[at + 4]), kColourSuccess);
            at += 5;
        } else if (lead > kOtpAddressRecord && mode != kTableMode) {
            address += lead & 0x7F;
            at += 1;
        } else {
            const std::size_t length = lead;
            if (!whole(1 + length)) {
                return;
            }
            // A run of no bytes (left behind a run of the longest length) writes nothing.
            if (length != 0) {
                const std::span<const std::uint8_t> data = file.subspan(at + 1, length);
                if (mode == kTableMode) {
                    printTableRun(data);
                } else {
                    printRun(address, mode, data);
                }
            }
            address += static_cast<std::uint32_t>(length);
            at += 1 + length;
        }
    }
}

int ParseOtpDumpFile(const std::string& path) {
    // One byte more than a file may hold, so that a longer file shows as one.
    std::vector<std::uint8_t> buffer(kLargestFile + 1);
    std::uint32_t size = 0;
    if (!ReadBinfile(path, buffer, size) && !isEmptyFile(path)) {
        ConsolePrint("Could not Read Input file", g_silentMode, kColourError);
        return 0;
    }
    if (size == 0 || size > kLargestFile) {
        ConsolePrint("Invalid file size", g_silentMode, kColourError);
        return 0;
    }
    PrintOtpDump({buffer.data(), size});
    return 1;
}

void PrintOtpDump(std::span<const std::uint8_t> file) {
    if (file.size() == kSmallAreaSize || file.size() == kLargeAreaSize) {
        ConsolePrint("OTP Configuration (Read from Device)", g_silentMode, kColourNotice);
        printArea(file);
    } else {
        ConsolePrint("OTP Configuration (Cresolt created)", g_silentMode, kColourNotice);
        ConsolePrint("Record 1", g_silentMode, kColourNotice);
        PrintOtpConfigRecord(0, file);
    }
}
