// Any hub command line: the option scan, the numbering options of a batch, the device path and
// the verify list are read without a hub, and whatever they are given they must hold to what
// they promise. An input is a command line with its arguments separated by NUL bytes.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hub/services/L3Services.h"
#include "main/HubVerify.h"
#include "main/UsbCommandOptions.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

void checkDevicePath(std::string_view text) {
    const DevicePath path = ParseDevicePath(text);
    if (path.form == DevicePath::kUsable) {
        check(path.vendorId != 0 && path.productId != 0);
        check(!path.portChain.empty() && path.portChain.find('/') == std::string::npos);
    }
}

void checkVerifyList(std::string_view text) {
    const VerifyList list = ParseVerifyList(text);
    check(list.values.empty() || list.values.size() == list.names.size());
    for (const std::string& item : list.names) {
        check(item.find('"') == std::string::npos);
        ReadVerifyNumber(item);
    }
    for (const std::string& item : list.values) ReadVerifyNumber(item);
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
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

    UsbCommandOptions options;
    if (ScanUsbCommandOptions(args, options).empty()) {
        check(!options.indexGiven || options.hubIndex < 10);
        check(options.delayMs > 0);
        ReadNumberingOptions(args, options);
        checkDevicePath(options.devicePath);
        checkVerifyList(options.verifyList);
    }
    for (const std::string& arg : args) {
        checkDevicePath(arg);
        checkVerifyList(arg);
        if (IsValidMacText(arg) != 0) check(MacTextOf(MacValueOf(arg)) == lowered(arg));
    }
    return 0;
}
