#include <bit>
#include <cstdio>

#include "hub/access/CLibUsbHub.h"

// The SKU is worked out from identification and strap registers. None of the reads is checked on
// its own: a read that fails leaves the work byte as it was, and a wrong or empty SKU shows it.

namespace {

constexpr std::uint8_t kReadRegister = 0x04;
constexpr std::uint8_t kWriteRegister32 = 0x03;
constexpr std::uint8_t kReadOtp = 0x01;

// The digit that stands for a count of 0 to 4.
constexpr char kCountDigits[] = {'7', '4', '9', '0', '6'};

// One-byte register access the way the SKU detection does it, with one work byte.
class Registers {
public:
    Registers(CLibUsbHub& hubs, HubRecord& record) : hubs_(hubs), record_(record) {}

    std::uint8_t read(std::uint16_t address) {
        hubs_.VendorIn(&record_, kReadRegister, address, 0, &value_, 1, nullptr, 0);
        return value_;
    }
    std::uint8_t read32(std::uint32_t address) {
        hubs_.VendorIn(&record_, kReadRegister, address & 0xFFFF, address >> 16, &value_, 1,
                       nullptr, 1);
        return value_;
    }
    void write(std::uint16_t address, std::uint8_t value) {
        hubs_.VendorOut(&record_, kReadRegister, address, 0, &value, 1, nullptr, 0);
    }
    void write32(std::uint32_t address, std::uint8_t value) {
        hubs_.VendorOut(&record_, kWriteRegister32, address & 0xFFFF, address >> 16, &value, 1,
                        nullptr, 1);
    }
    // Four bytes at a 32-bit address, little-endian; `word` keeps its value when the read fails.
    void readWord32(std::uint32_t address, std::uint32_t& word) {
        std::uint8_t bytes[4] = {};
        if (hubs_.VendorIn(&record_, kReadRegister, address & 0xFFFF, address >> 16, bytes, 4,
                           nullptr, 1) != 0) {
            word = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                   std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
        }
    }

private:
    CLibUsbHub& hubs_;
    HubRecord& record_;
    std::uint8_t value_ = 0;
};

int countBits(unsigned value) { return std::popcount(value); }

// Bits 0 to 3: bit 2 of the port mode registers of ports 1 to 4; bit 4: the same of port 0.
int readPortModeFlags(Registers& registers) {
    constexpr std::uint16_t kPortMode[] = {0x6503, 0x6903, 0x6D03, 0x7103, 0x6103};
    int flags = 0;
    for (int bit = 0; bit < 5; ++bit) {
        if ((registers.read(kPortMode[bit]) & 0x04) != 0) flags |= 1 << bit;
    }
    return flags;
}

// The first generation: straps and fuses behind a select bit in 0x0802. Nothing, when the part
// turns out to be the one SKU the rest of the algorithm does not apply to, ends at once.
std::string skuOfAsic2(CLibUsbHub& hubs, HubRecord& record, bool& endedEarly) {
    Registers registers(hubs, record);
    registers.write(0x0802, registers.read(0x0802) | 0x80);
    const std::uint8_t a = registers.read(0x0802);
    const std::uint8_t b = registers.read(0x080E);
    registers.read(0x080F);  // the fuse byte is read with its pair; its bits do not name the part
    // The part's kind from bits 3 and 4 of 0x0802 while the select bit is set; both bits set
    // read as bit 4 alone.
    unsigned kind = (a >> 3) & 0x03;
    if (kind == 0x03) kind = 0x02;
    registers.write(0x0802, registers.read(0x0802) & 0x7F);
    const std::uint8_t d = registers.read(0x080F);

    unsigned h = b & 0x1F;
    unsigned x = d & ~h & 0x1E;
    if (kind == 0x02) {
        h &= ~0x10u;
        x |= 0x10;
    }
    registers.write(0x300A, static_cast<std::uint8_t>(x));
    registers.write(0x300B, static_cast<std::uint8_t>(x));
    if ((h & 0x01) == 0 && (registers.read(0x080F) & 0x01) != 0) h |= 0x01;

    std::string digits;
    switch (kind) {
    case 0x00: {
        const int ports = hubs.ReadPortStrapFlags(&record);
        if (ports == 0) return hubs.ReadSkuMarkerFlags(&record) == 0x0F ? "QH9206-1050" : "QH9206";
        constexpr const char* kByPorts[] = {"", "QH9200", "QH9209", "QH9204", "QH9207"};
        return kByPorts[countBits(static_cast<unsigned>(ports))];
    }
    case 0x02:
        digits = (h & 0x01) != 0 ? "08" : "03";
        break;
    default:  // 0x01
        if (readPortModeFlags(registers) != 0) {
            endedEarly = true;
            return "QH36876";
        }
        digits = (h & 0x01) != 0 ? "68" : "62";
        break;
    }
    digits += kCountDigits[countBits(h & ~0x01u)];
    digits += kCountDigits[4 - countBits(x)];
    const char* suffix = registers.read(0x4130) == 2 ? "-1070" : "";
    return "QH" + digits + suffix;
}

std::string qhHex(unsigned first, unsigned second) {
    char text[16];
    std::snprintf(text, sizeof text, "QH%x%x", first, second);
    return text;
}

std::string skuOfAsic5(CLibUsbHub& hubs, HubRecord& record) {
    Registers registers(hubs, record);
    const std::uint8_t v = registers.read(0x4130);
    std::string sku = "QH2";
    if ((v & 0x80) == 0) return sku;
    sku += (v & 0x10) != 0 ? '5' : '3';
    sku += (v & 0x60) == 0x60 ? '9' : (v & 0x20) != 0 ? '4' : '7';
    sku += (v & 0x01) != 0 ? '8' : '1';
    record.spiFlashPresent = v & 0x01;
    return sku;
}

std::string skuOfAsic7(CLibUsbHub& hubs, HubRecord& record) {
    Registers registers(hubs, record);
    std::uint32_t w = 0;
    registers.readWord32(0xBF800804, w);
    const std::uint8_t top = static_cast<std::uint8_t>(w >> 24);
    registers.write32(0xBF800807, top | 0x80);
    const unsigned kind = (w >> 5) & 0x0F;
    std::string sku = kind == 1 ? "QH172X" : kind == 2 ? "QH1728" : "QH1779";
    registers.write32(0xBF800807, top & 0x7F);

    std::uint32_t id = 0;
    if (record.deviceRevision == 0xA0 && record.runningFromSpi == 0) {
        // The identification word is burnt into the OTP: the newest group with its valid bit.
        std::uint8_t otp[16] = {};
        if (hubs.VendorIn(&record, kReadOtp, 0, 0, otp, sizeof otp, nullptr, 0) == 0) {
            record.lastError = hub_error::kTransferError;
        }
        for (int offset : {12, 8, 4, 0}) {
            if ((otp[offset] & 0x80) != 0) {
                id = std::uint32_t{otp[offset]} << 24 | std::uint32_t{otp[offset + 1]} << 16 |
                     std::uint32_t{otp[offset + 2]} << 8 | otp[offset + 3];
                break;
            }
        }
    } else {
        registers.readWord32(0xBFD233F8, id);
    }
    if (kind == 1) {
        constexpr const char* kByVariant[] = {"QH1727", "QH1724", "QH1729"};
        const unsigned variant = (id >> 27) & 0x07;
        if (variant < 3) sku = kByVariant[variant];
    }
    return sku;
}

}  // namespace

std::int32_t CLibUsbHub::ReadHubSku(std::uint8_t hub, std::string& sku) {
    sku.clear();
    HubRecord* const record = GetHubRecord(hub);
    if (record == nullptr) return 0;
    // The detection's requests select no window of their own: they read through window 0.
    SelectMemoryWindowZero(record);
    switch (record->asicType & 0xFF) {
    case 2: {
        bool endedEarly = false;
        sku = skuOfAsic2(*this, *record, endedEarly);
        if (endedEarly) return 1;
        break;
    }
    case 4: {
        Registers registers(*this, *record);
        const std::uint8_t p = registers.read(0x4120);
        sku = qhHex(p, registers.read(0x4121));
        break;
    }
    case 5:
        sku = skuOfAsic5(*this, *record);
        break;
    case 6: {
        Registers registers(*this, *record);
        const std::uint8_t p = registers.read32(0xBFD2341F);
        sku = qhHex(registers.read32(0xBFD2341E), p);
        break;
    }
    case 7:
        sku = skuOfAsic7(*this, *record);
        break;
    default:
        break;
    }
    record->lastError = sku.empty() ? hub_error::kNotSupported : hub_error::kSuccess;
    return sku.empty() ? 0 : 1;
}

std::int32_t CLibUsbHub::ReadPortStrapFlags(HubRecord* record) {
    Registers registers(*this, *record);
    const std::uint8_t port1 = registers.read(0x30FB);
    const std::uint8_t port2 = registers.read(0x30FC);
    return ((port1 & 0x0F) == 0 ? 0x01 : 0) | (port1 < 0x10 ? 0x02 : 0) |
           ((port2 & 0x0F) == 0 ? 0x04 : 0) | (port2 < 0x10 ? 0x08 : 0);
}

std::int32_t CLibUsbHub::ReadSkuMarkerFlags(HubRecord* record) {
    Registers registers(*this, *record);
    std::int32_t flags = 0;
    for (int n = 0; n < 4; ++n) {
        if (registers.read(static_cast<std::uint16_t>(0x413C + n)) == 0xD7) flags |= 1 << n;
    }
    return flags;
}
