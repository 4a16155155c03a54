#pragma once
// The machine's driver keys: the instance of its class key ("{class}\0000", "\0001", ...) that
// each device with an installed driver gets, numbered per class in the order the devices were
// first installed, and the same for the same device (instance ID) as long as the machine runs.
// Every bus of the machine takes its keys here, so no two devices of a class share one.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

class DriverKeys {
public:
    // `deviceClass` as its text in braces ("{4d36e972-e325-11ce-bfc1-08002be10318}").
    std::string keyFor(std::string_view deviceClass, std::string_view instanceId);

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> keys_;  // (class + instance ID, key)
};

}  // namespace sim
