// The QH21XX member of program_widgets_values: four ports with a USB2 and a USB3 side each, a
// USB3 string set, and the default configuration block joined in front when the port layouts
// of the two sides differ.

#include <array>
#include <cstdio>

#include "hub/config/ConfigItems.h"
#include "hub/config/ItemErrors.h"
#include "hub/config/ItemProgrammer.h"
#include "hub/config/ItemText.h"
#include "hub/config/QH21XXDefaultBlock.h"

namespace {

// Turns a list of named settings into register records for one four-port hub. program_qh21xx_items
// hands the lists to the programmer's run method; notePass1 stores the values later decisions
// depend on, prepare compares the two port layouts and fills in USB3 port numbers, and rule adds
// the records for an item. Rules look at the stored values of other items, so those must be noted
// before the first rule is applied. beforeWrite and afterWrite share one condition, joinApplies,
// that decides whether the default block is needed.
constexpr std::uint8_t kNotGiven = 2;
constexpr int kPorts = 4;
constexpr std::uint32_t kUsb3PortRegister = 0x3C00;  // + 4 x (N - 1); bit 5: USB3 side off
constexpr std::uint32_t kBatteryCharging = 0x411D;

using PortValues = std::array<std::uint8_t, kPorts + 1>;  // [1] to [4]

class QH21XXProgrammer final : public ItemProgrammer {
public:
    QH21XXProgrammer(ConfigItemHost& host, std::uint8_t hub, HubRecord& record)
        : ItemProgrammer(host, hub, record, "CHubQH21XXServicesHelp::program_widgets_values") {}

private:
    bool usb3Strings() const override { return true; }
    bool reportsFileFailure() const override { return true; }
    bool bigEndian(std::string_view name) const override { return name == "usbvcd"; }
    bool runsFromSpi() const { return record.runningFromSpi == 1; }

    // A value is stored under the port that item_port reports: usb3port2mapping with 3 gives
    // usb3Number_[2] = 3. Absent items leave the initial values, which later code reads as not
    // given or, for the enable flags, as on.
    void notePass1(const std::string& name, const std::string& value) override {
        const std::uint8_t v = pass1_byte(value);
        int port = 0;
        if (name == "numberofports") {
            portCount_ = v;
            portCountGiven_ = true;
        }
        if (name == "usb3numberofports") usb3PortCount_ = v;
        if (name == "hceenable") hceEnable_ = v;
        if (item_port(name, "usb3port", "mapping", 1, kPorts, port)) usb3Number_[port] = v;
        if (item_port(name, "enableport", "", 1, kPorts, port)) enable_[port] = v;
        if (item_port(name, "usb3enableport", "", 1, kPorts, port)) usb3Enable_[port] = v;
        if (item_port(name, "nrdeviceport", "", 1, kPorts, port)) nrDevice_[port] = v;
        if (item_port(name, "usb3nrdeviceport", "", 1, kPorts, port)) usb3NrDevice_[port] = v;
    }

    // The layouts match when the counts are equal and the enable flags agree port by port. The
    // comparison has to come before the numbering below, which replaces usb3PortCount_.
    bool prepare() override {
        layoutsMatch_ = portCount_ == usb3PortCount_;
        for (int port = 1; port <= kPorts; ++port) {
            layoutsMatch_ = layoutsMatch_ && enable_[port] == usb3Enable_[port];
        }
        if (portCountGiven_) return true;
        // Without a port count the USB3 ports keep the numbering the hub has now: the ports
        // switched on, in order.
        std::uint8_t next = 1;
        // With port 2 switched off the numbers become 1, 0, 2, 3: a port that is off gets 0 and
        // uses up no number.
        for (int port = 1; port <= kPorts; ++port) {
            std::uint8_t config = 0;
            if (!readByte(kUsb3PortRegister + 4 * (port - 1), config)) return false;
            usb3Number_[port] = (config & 0x20) != 0 ? 0 : next++;
        }
        usb3PortCount_ = next;
        return true;
    }

    Rule rule(const std::string& name, const std::string& text) override {
        const bool on = text != "0";
        int port = 0;
        // compoundAdded_ is also set by usb3Compound, so a record made there keeps usb2Compound
        // from running here.
        if (item_port(name, "nrdeviceport", "", 1, kPorts, port)) {
            setOrClear(on, A(name), M(name), W(name));
            return compoundAdded_ || usb2Compound() ? Rule::Done : Rule::Failed;
        }
        if (item_port(name, "usb3nrdeviceport", "", 1, kPorts, port)) {
            return usb3NrDevice(name, text, port) ? Rule::Done : Rule::Failed;
        }
        if (name == "vantrel") return vantrel(name, text) ? Rule::Done : Rule::Failed;
        if (name == "cdcenable") {
            records.write(A(name), {static_cast<std::uint8_t>(on ? 0x01 : 0x00)}, W(name));
            return Rule::Done;
        }
        // "0" writes 0x00 and leaves register 0x411D alone. "1" and "2" also clear or set its bit
        // 7, which the four ports share, so the last such item decides it. Other texts add no
        // record.
        if (item_port(name, "downstreamBCsettingport", "", 1, kPorts, port)) {
            if (text == "0") records.write(A(name), {0x00}, W(name));
            if (text != "1" && text != "2") return Rule::Done;
            records.write(A(name), {static_cast<std::uint8_t>(text == "1" ? 0xA1 : 0xD5)}, W(name));
            setOrClear(text == "2", kBatteryCharging, 0x80, 0xFF);
            if (!chargingEnableAdded_ && enable_[port] == 0) {
                records.set_bits(kBatteryCharging, 0x40);
                chargingEnableAdded_ = true;
            }
            return Rule::Done;
        }
        if (name == "hceenable") {
            if (text == "1") records.write(A(name), {0x01}, W(name));
            if (text == "0") records.write(A(name), {0x00}, W(name));
            return Rule::Done;
        }
        // "0" sets the select bit, another number clears it. The number itself is not recorded
        // here; usb3NrDevice takes it from usb3Number_.
        if (item_port(name, "usb3port", "mapping", 1, kPorts, port)) {
            const std::string select = name + "cfgselect";
            setOrClear(!on, A(select), M(select), W(select));
            return Rule::Done;
        }
        if (name == "numberofports") return portCount(text) ? Rule::Done : Rule::Failed;
        if (name == "usb3numberofports") return usb3PortCount() ? Rule::Done : Rule::Failed;
        return usb3FamilyRule(name, text, kPorts);
    }

    // When no fixed port settles it, a given hceenable value wins over the register. Not given (2)
    // with 0x4130 reading 1 sets the bit; given as 0 with the same reading clears it.
    bool usb2Compound() {
        int fixed = 0;
        if (!fixedPorts(nrDevice_.data(), kPorts, fixed)) return false;
        bool set = fixed != 0;
        if (!set) {
            std::uint8_t hce = 0;
            if (!readByte(0x4130, hce)) return false;
            set = hceEnable_ == 1 || (hce == 1 && hceEnable_ != 0);
        }
        setOrClear(set, A("compound"), M("compound"), W("compound"));
        compoundAdded_ = true;
        return true;
    }

    // The first record addresses the port by its USB3 number, not its position: port 3 with number
    // 2 uses mask 1 << 2 = 0x04. usb3Number_ must therefore be final before this runs.
    bool usb3NrDevice(const std::string& name, const std::string& text, int port) {
        const bool on = text != "0";
        setOrClear(on, A(name), static_cast<std::uint8_t>(1u << usb3Number_[port]), W(name));
        // The port's own non-removable bit is written only where it changes.
        const std::string prmt = name + "prmt";
        std::uint8_t current = 0;
        if (!readByte(A(prmt), current)) return false;
        if (item_decimal_value(text) != static_cast<std::uint32_t>(current & M(prmt))) {
            setOrClear(on, A(prmt), M(prmt), W(prmt));
        }
        return usb3Compound();
    }

    // Ports that were not given add 2 to the sum. Values 0, 0, 0 and not given make 2 with no port
    // at 1, so nothing is recorded and the bit keeps its state. When the four values are 0, the
    // port count and bit 4 of 0x4175 decide instead.
    bool usb3Compound() {
        int sum = 0;
        bool anyOne = false;
        for (int port = 1; port <= kPorts; ++port) {
            sum += usb3NrDevice_[port];
            anyOne = anyOne || usb3NrDevice_[port] == 1;
        }
        const std::uint32_t address = A("usb3compound");
        if (sum != 0) {
            if (anyOne) {
                records.set_bits(address, M("usb3compound"), W("usb3compound"));
                compoundAdded_ = true;
            }
            return true;
        }
        std::uint8_t state = 0;
        if (!readByte(0x4175, state)) return false;
        setOrClear(usb3PortCount_ == 4 || (state & 0x10) != 0, address, M("usb3compound"),
                   W("usb3compound"));
        compoundAdded_ = true;
        return true;
    }

    // When running from SPI flash, the low two bits of 0x411C have to change along with the item's
    // own bits: both cleared for off, and 01 for on. Bit 1 gets a clearing record only if the hub
    // has it set now.
    bool vantrel(const std::string& name, const std::string& text) {
        if (!runsFromSpi()) {
            setOrClear(text == "1", A(name), M(name), W(name));
            return true;
        }
        if (text != "1") {
            records.clear_bits(0x411C, 0x03);
            records.clear_bits(A(name), M(name), W(name));
            return true;
        }
        std::uint8_t boot = 0;
        if (!readByte(0x411C, boot)) return false;
        if ((boot & 0x02) != 0) records.clear_bits(0x411C, 0x02);
        records.set_bits(0x411C, 0x01);
        records.set_bits(A(name), M(name), W(name));
        return true;
    }

    // The search can change the default-block flag in record, which usb3PortCount and joinApplies
    // read, so this item should be handled before usb3numberofports. An unreadable block is just
    // noted here, since beforeWrite fails only if the block is needed.
    bool portCount(const std::string& text) {
        if (!runsFromSpi()) {
            defaultBlock_ = search_default_block(host, hub, record);
            defaultBlockUnreadable_ = !defaultBlock_;
        }
        // The value is discarded; the read matters because its failure fails the item.
        std::uint8_t unused = 0;
        if (!read(0x4130, &unused, 1)) return false;
        records.set_bits(0x3008, 0x08);
        if (text == "0") records.clear_bits(0x44AA, 0x1E);
        char ports[12];
        // The low four bits of the chip number are compared as decimal text: a nibble of 4 matches
        // "4".
        std::snprintf(ports, sizeof ports, "%d", record.chipNumber & 0x0F);
        if (text == ports) records.clear_bits(kBatteryCharging, 0x40);
        return true;
    }

    // The decision uses the stored counts, not the item's text. Different counts write 0 to
    // 0x4175, equal counts with the default block present write 1, and the remaining case records
    // the count and may clear port bits.
    bool usb3PortCount() {
        std::uint8_t unused = 0;
        if (!read(0x4176, &unused, 1)) return false;
        if (usb3PortCount_ != portCount_) {
            records.write(0x4175, {0x00});
        } else if (record.defaultMatch == 1) {
            records.write(0x4175, {0x01});
        } else {
            records.write(0x44A2, {usb3PortCount_});
            bool allZero = true;
            // A port that was not given holds 2, so it makes allZero false just as a 1 does.
            for (int port = 1; port <= kPorts; ++port) allZero = allZero && usb3NrDevice_[port] == 0;
            if (!allZero) {
                // Bits 1 to 4 stand for the port numbers. A count of 3 gives used = 0x0E, so the
                // mask is 0xF1 & 0x1E = 0x10 and bit 4 is cleared; a count of 4 leaves mask 0.
                std::uint8_t used = 0;
                for (int i = 1; i <= usb3PortCount_; ++i) used = static_cast<std::uint8_t>(used + (1u << i));
                records.clear_bits(0x44AA, static_cast<std::uint8_t>(~used) & 0x1E);
            }
        }
        return true;
    }

    // The default-block flag must be exactly 0; another value does not lead to a join.
    bool joinApplies() const {
        return record.defaultMatch == 0 && !runsFromSpi() && portCountGiven_ && !layoutsMatch_;
    }

    // Returning false here, with the error stored in record, reports the unreadable block before
    // the write rather than after it.
    bool beforeWrite() override {
        if (joinApplies() && defaultBlockUnreadable_) {
            record.lastError = item_error::kDefaultBlockUnreadable;
            return false;
        }
        return true;
    }

    // The test of defaultBlock_ guards the dereference below. The default block goes first, so the
    // settings in the hub's own block follow it.
    void afterWrite(const std::string& path) override {
        if (!joinApplies() || !defaultBlock_) return;
        host.WriteBinfile(path, join_default_block(*defaultBlock_, host.OtpBlockBytes()));
    }

    std::uint8_t hceEnable_ = kNotGiven;
    // Slot 0 is unused, so that ports index the array directly.
    PortValues nrDevice_ = {kNotGiven, kNotGiven, kNotGiven, kNotGiven, kNotGiven};
    PortValues usb3NrDevice_ = {kNotGiven, kNotGiven, kNotGiven, kNotGiven, kNotGiven};
    // Ports count as on unless an item says otherwise, so leaving out the enable items on both
    // sides keeps the layouts equal.
    PortValues enable_ = {1, 1, 1, 1, 1};
    PortValues usb3Enable_ = {1, 1, 1, 1, 1};
    PortValues usb3Number_ = {};
    std::uint8_t portCount_ = 0;
    bool portCountGiven_ = false;
    std::uint8_t usb3PortCount_ = 0;
    bool layoutsMatch_ = false;
    bool compoundAdded_ = false;
    bool chargingEnableAdded_ = false;
    std::optional<std::vector<std::uint8_t>> defaultBlock_;
    // An empty defaultBlock_ can also mean that no search was made; this flag tells a failed
    // search apart.
    bool defaultBlockUnreadable_ = false;
};

}  // namespace

// The programmer lives for one call, so noted values and the once-only flags start fresh each
// time.
int program_qh21xx_items(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                         const std::vector<std::string>& names,
                         const std::vector<std::string>& values, const std::string& path) {
    QH21XXProgrammer programmer(host, hub, record);
    return programmer.run(names, values, path);
}
