// The QH23XX member of program_widgets_values: seven ports with USB2 and USB3 rows, port
// splitting, USB3 port maps and a USB3 string set.

#include <array>

#include "hub/config/ConfigItems.h"
#include "hub/config/ItemProgrammer.h"
#include "hub/config/ItemText.h"

namespace {

// Turns named settings into register records for one hub with seven ports, each with a USB2 and a
// USB3 side. notePass1 keeps the values that one item's rule needs from other items, prepare reads
// the hub's present USB3 numbering when the items do not supply it, and rule then adds the
// records. The compound device bits depend on several ports at once, so they are worked out from
// the noted values when a non-removable item comes up. Flags in the object keep shared records
// from being repeated.
constexpr std::uint8_t kNotGiven = 2;
constexpr int kPorts = 7;
constexpr std::uint32_t kUsb3MapSelect = 0x3858;  // bit 0: the USB3 port map is used
constexpr std::uint32_t kUsb3Map = 0x3860;        // nibble of port N at + (N - 1) / 2
constexpr std::uint32_t kUsb3PortRegister = 0x3C00;  // + 4 x (N - 1); bit 5: USB3 side off

using PortValues = std::array<std::uint8_t, kPorts + 1>;  // [1] to [7]

class QH23XXProgrammer final : public ItemProgrammer {
public:
    QH23XXProgrammer(ConfigItemHost& host, std::uint8_t hub, HubRecord& record)
        : ItemProgrammer(host, hub, record, "CHubQH23XXServicesHelp::program_widgets_values") {
        // The arrays start zeroed, and 0 would read as a value that was given, so both need the
        // not-given mark before notePass1 runs.
        nrDevice_.fill(kNotGiven);
        usb3NrDevice_.fill(kNotGiven);
    }

private:
    bool usb3Strings() const override { return true; }
    bool bigEndian(std::string_view name) const override { return name == "usbvcd"; }

    // For usb3numberofports just its presence matters here, since rule takes the count from the
    // text. prtpwr6usb3split is kept for splitting, which may replace it with a register value.
    void notePass1(const std::string& name, const std::string& value) override {
        const std::uint8_t v = pass1_byte(value);
        int port = 0;
        if (name == "hceenable") hceEnable_ = v;
        if (name == "usb3numberofports") usb3PortCountGiven_ = true;
        if (name == "prtpwr6usb3split") usb3Split_ = v;
        if (item_port(name, "usb3port", "mapping", 1, kPorts, port)) usb3Number_[port] = v;
        if (item_port(name, "nrdeviceport", "", 1, kPorts, port)) nrDevice_[port] = v;
        if (item_port(name, "usb3nrdeviceport", "", 1, kPorts, port)) {
            usb3NrDevice_[port] = v;
            usb3NrDeviceGiven_ = true;
        }
    }

    // Without a USB3 port count, the numbers of the USB3 ports are those the hub uses now.
    bool prepare() override {
        // The numbers serve the bit masks of the usb3nrdeviceport items, so without such an item
        // the reads are skipped.
        if (usb3PortCountGiven_ || !usb3NrDeviceGiven_) return true;
        std::uint8_t select = 0;
        if (!readByte(kUsb3MapSelect, select)) return false;
        std::uint8_t next = 1;
        for (int port = 1; port <= kPorts; ++port) {
            std::uint8_t byte = 0;
            // With bit 0 set, numbers come from the map, two ports to a byte: ports 3 and 4 share
            // 0x3861, and 0x43 there gives port 3 number 3 and port 4 number 4. Otherwise the
            // ports that are on are counted in order, and a port that is off gets 0.
            if ((select & 0x01) != 0) {
                if (!readByte(kUsb3Map + (port - 1) / 2, byte)) return false;
                usb3Number_[port] = port % 2 == 1 ? byte & 0x0F : byte >> 4;
            } else {
                if (!readByte(kUsb3PortRegister + 4 * (port - 1), byte)) return false;
                usb3Number_[port] = (byte & 0x20) != 0 ? 0 : next++;
            }
        }
        return true;
    }

    Rule rule(const std::string& name, const std::string& text) override {
        const std::uint32_t value = item_hex_value(text);
        const bool on = text != "0";
        int port = 0;
        if (item_port(name, "nrdeviceport", "", 1, kPorts, port)) {
            setOrClear(on, A(name), M(name), W(name));
            return usb2CompoundAdded_ || usb2Compound() ? Rule::Done : Rule::Failed;
        }
        // The first mask follows the USB3 number, so port 5 with number 3 uses 1 << 3 = 0x08,
        // while the "prmt" row belongs to the port itself. usb3Compound may add nothing, in which
        // case its flag stays false and the next such item asks again.
        if (item_port(name, "usb3nrdeviceport", "", 1, kPorts, port)) {
            setOrClear(on, A(name), static_cast<std::uint8_t>(1u << usb3Number_[port]), W(name));
            const std::string prmt = name + "prmt";
            setOrClear(on, A(prmt), M(prmt), W(prmt));
            return usb3CompoundAdded_ || usb3Compound() ? Rule::Done : Rule::Failed;
        }
        // Bit 3 of 0x4177 is set for "0" as well as for "1"; the item's own row carries the
        // choice.
        if (name == "vantrel") {
            records.set_bits(0x4177, 0x08);
            setOrClear(text == "1", A(name), M(name), W(name));
            return Rule::Done;
        }
        // The cast keeps the low byte, so a value of 0x1F4 would be stored as 0xF4.
        if (name == "pstimeout") {
            records.write(A(name), {static_cast<std::uint8_t>(value)}, W(name));
            return Rule::Done;
        }
        if (item_port(name, "downstreamBCsettingport", "", 1, kPorts, port)) {
            if (text == "0") records.write(A(name), {0x00}, W(name));
            if (text == "1" || text == "2") {
                records.write(A(name), {static_cast<std::uint8_t>(text == "1" ? 0xA1 : 0xD5)},
                              W(name));
                // Bit 7 of 0x411D is shared by the ports, so the last item with "1" or "2" decides
                // it; "0" leaves it untouched.
                setOrClear(text == "2", 0x411D, 0x80, 0xFF);
            }
            return Rule::Done;
        }
        if (name == "hceenable") {
            std::uint8_t function = 0;
            if (!readByte(0x4130, function)) return Rule::Failed;
            // While bit 0 of 0x4130 reads 0, the item is accepted without a record.
            if ((function & 0x01) != 0 && (text == "1" || text == "0")) {
                // The register holds the function's disable bit.
                setOrClear(text == "0", A(name), 0x04, W(name));
            }
            return Rule::Done;
        }
        if (item_port(name, "usb3port", "mapping", 1, kPorts, port)) {
            // The hub reads the map only while bit 0 of 0x3864 is set: off while it changes.
            const bool first = !usb3MapStarted_;
            usb3MapStarted_ = true;
            if (first) records.clear_bits(0x3864, 0x01);
            portNibble(name, value);
            // Two data bytes are written from 0x3864 on, the first of which sets bit 0 again.
            if (first) records.write(0x3864, {0x01, 0x00});
            const std::string select = name + "cfgselect";
            setOrClear(!on, A(select), M(select), W(select));
            return Rule::Done;
        }
        if (name == "numberofports") {
            records.set_bits(0x3008, 0x08);
            if (!on) records.clear_bits(0x44AA, 0x7F);
            return Rule::Done;
        }
        // Bit 0 of the map select register is set along with the count, so the hub takes its USB3
        // numbers from the map afterwards.
        if (name == "usb3numberofports") {
            records.set_bits(0x4134, 0x40);
            records.set_bits(kUsb3MapSelect, 0x01);
            records.write(0x44A2, {static_cast<std::uint8_t>(value)});
            return Rule::Done;
        }
        if (item_port(name, "port", "splitting", 1, 6, port)) {
            return splitting(name, text, port) ? Rule::Done : Rule::Failed;
        }
        return usb3FamilyRule(name, text, kPorts);
    }

    // Port 6's split mode drives GPIO 6 as well.
    bool splitting(const std::string& name, const std::string& text, int port) {
        const std::string gpio = "port6splittinggpio6";
        if (text == "0") {
            records.clear_bits(A(name), M(name), W(name));
            // The register value replaces what notePass1 stored, whichever port is being handled,
            // so later splitting items compare against the hub's setting.
            if (!readByte(0x416F, usb3Split_)) return false;
            if (usb3Split_ == 6 && port == 6) records.write(A(gpio), {M(gpio)}, W(gpio));
            return true;
        }
        records.set_bits(0x4141, 0x01);
        records.set_bits(A(name), M(name), W(name));
        if (usb3Split_ == 6 && port == 6) records.write(A(gpio), {0x00}, W(gpio));
        return true;
    }

    // The flag is set before the reads, so this runs once even if one fails. The bit is set unless
    // the hub is reached through WinUSB and has no fixed port. In that case hceenable decides, and
    // when it was not given, bit 2 of 0x411C does: a reading of 0x04 clears the compound bit, 0x00
    // sets it.
    bool usb2Compound() {
        usb2CompoundAdded_ = true;
        // Port 7 is not counted.
        int fixed = 0;
        if (!fixedPorts(nrDevice_.data(), 6, fixed)) return false;
        bool set = true;
        if (record.transport == kTransportWinUsb && fixed == 0) {
            std::uint8_t function = 0;
            if (!readByte(0x411C, function)) return false;
            set = !(hceEnable_ == 0 || (hceEnable_ != 1 && (function & 0x04) != 0));
        }
        setOrClear(set, A("compound"), M("compound"), W("compound"));
        return true;
    }

    // A port that was not given adds 2, so a sum of 0 means that its ports were given as 0. The
    // order of the branches matters: over WinUSB, with ports 1 to 6 at 0 and the register at 0,
    // port 7's own state decides even if its item is 1. Next, a single 1 sets the bit. Over VSM
    // the bit is cleared when the seven values and the register are 0. Other combinations leave it
    // as it is.
    bool usb3Compound() {
        std::uint8_t current = 0;
        if (!readByte(A("usb3nrdeviceport1"), current)) return false;
        int sum6 = 0;
        bool anyOne = false;
        for (int port = 1; port <= kPorts; ++port) {
            if (port <= 6) sum6 += usb3NrDevice_[port];
            anyOne = anyOne || usb3NrDevice_[port] == 1;
        }
        const int sum7 = sum6 + usb3NrDevice_[7];
        const std::uint32_t address = A("usb3compound");
        const std::uint8_t bit = M("usb3compound");
        if (sum6 == 0 && current == 0 && record.transport == kTransportWinUsb) {
            // 0x3C18 is port 7's register, 0x3C00 + 4 x 6. The bit is set when the port has a USB3
            // number and its USB3 side is not off.
            std::uint8_t port7 = 0;
            if (!readByte(0x3C18, port7)) return false;
            setOrClear(!(usb3Number_[7] == 0 || (port7 & 0x20) != 0), address, bit, 0xFF);
            usb3CompoundAdded_ = true;
        } else if (anyOne) {
            records.set_bits(address, bit);
            usb3CompoundAdded_ = true;
        } else if (sum7 == 0 && current == 0 && record.transport == kTransportVsm) {
            records.clear_bits(address, bit);
            usb3CompoundAdded_ = true;
        }
        return true;
    }

    std::uint8_t hceEnable_ = kNotGiven;
    PortValues nrDevice_{};
    PortValues usb3NrDevice_{};
    // 0 means that the port has no USB3 number.
    PortValues usb3Number_{};
    bool usb3PortCountGiven_ = false;
    bool usb3NrDeviceGiven_ = false;
    std::uint8_t usb3Split_ = 0;
    bool usb2CompoundAdded_ = false;
    bool usb3CompoundAdded_ = false;
    // Lets the first mapping item alone add the two records for 0x3864.
    bool usb3MapStarted_ = false;
};

}  // namespace

// A new programmer for each call keeps values and flags of an earlier hub out of this one.
int program_qh23xx_items(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                         const std::vector<std::string>& names,
                         const std::vector<std::string>& values, const std::string& path) {
    QH23XXProgrammer programmer(host, hub, record);
    return programmer.run(names, values, path);
}
