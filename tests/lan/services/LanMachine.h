#pragma once
// A described machine with one PCIe adapter ("p") and one USB adapter ("u"), each brought up by
// its real driver through plug and play, for the Ethernet services as the tools run them.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "sim/Machine.h"

namespace lan_test {

// The machine's text: `administrator` yes or no, the PCIe adapter's keys, the USB adapter's keys
// (an empty text leaves that adapter out).
std::string twoFamilies(std::string_view pcieKeys, std::string_view usbKeys,
                        bool administrator = true);

class LanMachine {
public:
    explicit LanMachine(std::string_view description);
    ~LanMachine();
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    std::unique_ptr<sim::TestMachine> machine_;
    std::string error_;
};

}  // namespace lan_test
