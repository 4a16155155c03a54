// The QH9207 member of program_widgets_values.

#include <array>

#include "hub/config/ConfigItems.h"
#include "hub/config/ItemProgrammer.h"
#include "hub/config/ItemText.h"

namespace {

// Turns named settings into register records for a hub with four downstream ports and a hub
// controller function that takes the place of a fifth. notePass1 stores hceenable and the
// non-removable flags first, because the compound bit and the fifth port's map entry depend on
// them whatever the order of the items. rule then matches names in turn and adds records, reading
// the hub where an item leaves a choice open. A failed read makes the item fail.
constexpr std::uint8_t kNotGiven = 2;
constexpr std::uint32_t kHceEnableRegister = 0x4130;

class QH9207Programmer final : public ItemProgrammer {
public:
    QH9207Programmer(ConfigItemHost& host, std::uint8_t hub, HubRecord& record)
        : ItemProgrammer(host, hub, record, "CHubQH9207ServicesHelp::program_widgets_values") {}

private:
    void notePass1(const std::string& name, const std::string& value) override {
        int port = 0;
        if (name == "hceenable") hceEnable_ = pass1_byte(value);
        if (item_port(name, "nrdeviceport", "", 1, 4, port)) nrDevice_[port] = pass1_byte(value);
    }

    // The two names are stored high byte first, which is also the order of the usbvcd bytes that
    // lpmenable writes.
    bool bigEndian(std::string_view name) const override {
        return name == "languageid" || name == "usbvcd";
    }

    std::uint8_t genericByte(std::string_view name, std::uint8_t value) const override {
        // Firmware running from SPI flash counts this value one higher; 0 stays 0.
        if (name == "maxpowerself" && record.runningFromSpi != 0 && value != 0) return value - 1;
        return value;
    }

    Rule rule(const std::string& name, const std::string& text) override {
        const std::uint32_t value = item_hex_value(text);
        int port = 0;
        if (item_port(name, "nrdeviceport", "", 1, 4, port)) {
            setOrClear(text != "0", A(name), M(name), W(name));
            // The map has no "prmt" rows: the record stays empty.
            const std::string prmt = name + "prmt";
            if (hasRow(prmt)) {
                setOrClear(text != "0", A(prmt), M(prmt), W(prmt));
            } else {
                records.advance();
            }
            // The flag is set before the call, so a later port does not repeat the record, not
            // even after a failure.
            if (!compoundAdded_) {
                compoundAdded_ = true;
                if (!compound()) return Rule::Failed;
            }
            return Rule::Done;
        }
        if (name == "hubpower") {
            setOrClear(text != "0", A(name), M(name), W(name));
            return Rule::Done;
        }
        // A text other than "0", "1" or "2" adds no record but still counts as handled.
        if (item_port(name, "downstreamBCsettingport", "", 1, 4, port)) {
            if (text == "0") records.write(A(name), {0x00}, W(name));
            if (text == "1") records.write(A(name), {0xE1}, W(name));
            if (text == "2") records.write(A(name), {0xD7}, W(name));
            return Rule::Done;
        }
        if (name == "upstreambatterysettings") {
            // Settings "1" to "4" pick entries 0 to 3: "3" writes 0x02 to 0x412F. A text outside
            // that range matches no entry and leaves just the 0x01 in 0x412E.
            static constexpr std::array<std::uint8_t, 4> kCharging = {0x1F, 0x1C, 0x02, 0x01};
            if (text == "0") {
                records.write(0x412E, {0x00});
                return Rule::Done;
            }
            records.write(0x412E, {0x01});
            for (std::size_t i = 0; i < kCharging.size(); ++i) {
                if (text == std::to_string(i + 1)) records.write(0x412F, {kCharging[i]});
            }
            return Rule::Done;
        }
        // Off is stored as 2, not 0. portCount relies on this: it takes a reading of 2 as switched
        // off and treats 0 as a separate case.
        if (name == "hceenable") {
            if (text == "1") records.write(A(name), {0x01}, W(name));
            if (text == "0") records.write(A(name), {0x02}, W(name));
            return Rule::Done;
        }
        if (name == "suspendindication") {
            if (text == "0") {
                records.clear_bits(0x3C51, 0xC0);
                records.clear_bits(0x3008, 0x10);
            } else if (text == "1" || text == "2") {
                records.set_bits(0x3C51, 0x40);
                records.set_bits(0x3C52, 0x01);
                // Bit 4 of 0x3008 is the sole difference between "1" and "2".
                setOrClear(text == "2", 0x3008, 0x10, 0xFF);
            }
            return Rule::Done;
        }
        if (name == "lpmenable") {
            if (text == "1") {
                records.clear_bits(0x3104, 0x02);
                // USB version 2.01 tells the host that the device has a BOS descriptor, where link
                // power management support is announced; switching it off goes back to 2.00.
                records.write(A("usbvcd"), {0x02, 0x01});
                records.clear_bits(0x0804, 0x20);
                records.set_bits(0x0804, 0x40);
            } else if (text == "0") {
                records.set_bits(0x3104, 0x02);
                records.write(A("usbvcd"), {0x02, 0x00});
                records.clear_bits(0x0804, 0x60);
            }
            return Rule::Done;
        }
        // NotMine lets the search go on with the tests below; another result ends it here.
        if (const Rule raw = rawMemoryWrites(name, text); raw != Rule::NotMine) return raw;
        if (name == "upstreamHsRiseFall" || item_port(name, "downstreamport", "HsRiseFall", 1, 4, port)) {
            riseFall(A(name), W(name), value);
            return Rule::Done;
        }
        // The nibble is written for "0" too, and the select bit is then set; another number clears
        // it.
        if (item_port(name, "port", "mapping", 1, 4, port)) {
            portNibble(name, value);
            const std::string select = name + "cfgselect";
            setOrClear(text == "0", A(select), M(select), W(select));
            return Rule::Done;
        }
        if (name == "numberofports") return portCount(text, value) ? Rule::Done : Rule::Failed;
        if (name == "hubcmaxpowerbus" || name == "hubcmaxpowerself") {
            records.write(A(name), {static_cast<std::uint8_t>(value)}, W(name));
            return Rule::Done;
        }
        if (name == "vantrel") {
            // Mask 0x03 is used in place of the row's 0x83, so bit 7 keeps its state.
            setOrClear(text != "0", 0x318E, 0x03, 0xFF);
            return Rule::Done;
        }
        // Accepted without a record, so that the item does not come back as NotMine.
        if (item_port(name, "enableport", "", 1, 4, port)) return Rule::Done;
        return Rule::NotMine;
    }

    // Compound device bit: set while a port holds a non-removable device, else as the hub
    // controller function is enabled.
    bool compound() {
        int fixed = 0;
        if (!fixedPorts(nrDevice_.data(), 4, fixed)) return false;
        if (fixed != 0) {
            records.set_bits(A("compound"), M("compound"), W("compound"));
            return true;
        }
        std::uint8_t hce = 0;
        if (!readByte(kHceEnableRegister, hce)) return false;
        // A given hceenable value wins: 0 clears the bit even if the register reads 1. When it was
        // not given, a reading of 1 sets the bit.
        setOrClear(hceEnable_ == 1 || (hce == 1 && hceEnable_ != 0), A("compound"), M("compound"),
                   W("compound"));
        return true;
    }

    // The hub controller function is port 5: its map entry follows the port count.
    bool portCount(const std::string& text, std::uint32_t value) {
        const auto next = static_cast<std::uint8_t>(value + 1);
        records.set_bits(0x3008, 0x08);
        std::uint8_t hce = 0;
        if (!read(kHceEnableRegister, &hce, 1)) return false;
        const bool chip92 = chip_number_text(record).starts_with("92");
        const std::uint32_t port5 = A("port5mapping");
        if (text == "0") {
            // With no item and a reading of 0, the function is explicitly switched off with the
            // value 2.
            if (chip92 && hce == 0 && hceEnable_ == kNotGiven) {
                records.write(kHceEnableRegister, {0x02});
            }
            records.write(port5, {next});
        } else if (hceEnable_ == 0 || (hce == 2 && hceEnable_ == kNotGiven) ||
                   (chip92 && hce == 0)) {
            records.write(port5, {0x00});
        } else if (hceEnable_ == 1 || (hce == 1 && hceEnable_ == kNotGiven)) {
            records.write(port5, {next});
        }
        // The marks of port 5 follow the item; when it was not given they stay as they are.
        if (hceEnable_ == 1 || hceEnable_ == 0) {
            setOrClear(hceEnable_ == 1, A("nrdeviceport5"), M("nrdeviceport5"),
                       W("nrdeviceport5"));
            setOrClear(hceEnable_ == 1, A("port5mappingcfgselect"), 0x10, 0xFF);
        }
        return true;
    }

    std::uint8_t hceEnable_ = kNotGiven;
    // Five slots let ports 1 to 4 index directly; slot 0 is unused.
    std::array<std::uint8_t, 5> nrDevice_ = {kNotGiven, kNotGiven, kNotGiven, kNotGiven,
                                             kNotGiven};
    bool compoundAdded_ = false;
};

}  // namespace

// The programmer is local, so its noted values and compoundAdded_ last for one call.
int program_qh9207_items(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                         const std::vector<std::string>& names,
                         const std::vector<std::string>& values, const std::string& path) {
    QH9207Programmer programmer(host, hub, record);
    return programmer.run(names, values, path);
}
