// Any Ethernet command line: the option scan, the sequence options of a batch, the register
// arguments, the /cvl list and the IPv4 texts of the ping test are read without an adapter, and
// whatever they are given they must hold to what they promise. An input is a command line with
// its arguments separated by NUL bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lan/IpText.h"
#include "main/HubVerify.h"
#include "main/LanCommandOptions.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

void checkIpv4(std::string_view text) {
    const std::optional<std::array<std::uint8_t, 4>> parts = ipv4_parts(text);
    if (!parts) {
        check(!get_loopback_dest_ip(text));
        return;
    }
    check(text.size() <= 15 && (*parts)[0] != 0);
    // The neighbour differs from the source in its last part only, and passes the same rules.
    const std::optional<std::string> destination = get_loopback_dest_ip(text);
    check(destination && *destination != text && is_valid_ipv4_text(*destination));
    check(destination->substr(0, destination->rfind('.')) == text.substr(0, text.rfind('.')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        args.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }

    LanCommandOptions options;
    if (ScanLanCommandOptions(args, options).empty()) {
        check(!options.indexGiven || (options.adapterIndex >= 0 && options.adapterIndex < 10));
        check(options.delayMs > 0);
        if (ReadLanSequenceOptions(args, options).empty()) {
            check(options.prefix.size() <= 255);
            check(options.lastOctet <= 0xFF);
        }
        const VerifyList list = ParseVerifyList(options.verifyList);
        check(list.values.empty() || list.values.size() == list.names.size());
        checkIpv4(options.pingAddress);
    }
    const LanRegisterArguments registers = ParseRegisterArguments(args);
    if (registers.usable) {
        check(registers.messages.empty());
        check(registers.length >= 1 && registers.length <= kLanMaxRegisters);
        check(registers.address <= kLanMaxRegisterAddress);
    }
    for (const std::string& arg : args) checkIpv4(arg);
    return 0;
}
