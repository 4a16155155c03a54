// widget_values: a test utility (never installed) that programs and reads a hub's configuration
// items through the hub service API, on the machine KELTRA_SIM_MACHINE names and in the current
// folder.
//
//   widget_values HUB write F.json           program_json_file, the block file only
//   widget_values HUB program F.json         program_json_file
//   widget_values HUB serial F SERIAL SERIAL2
//                                            program_file with serials, the block file only
//   widget_values HUB read NAME...           one "NAME=VALUE" line per name read
//   widget_values HUB verify NAMES           the verification text on one line
//
// It lists the hubs, opens HUB (an index), acts, prints "result R error 0xEEEE" (the result and
// the hub's last error) and closes every hub. Exit status: 0 when R is 1, 1 when it is 0, 2 for
// bad usage or a hub that does not open.

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/services/L3Services.h"

namespace {

using Args = std::vector<std::string>;

int usage() {
    std::fprintf(stderr,
                 "usage: widget_values HUB write F.json\n"
                 "       widget_values HUB program F.json\n"
                 "       widget_values HUB serial F SERIAL SERIAL2\n"
                 "       widget_values HUB read NAME...\n"
                 "       widget_values HUB verify NAMES\n");
    return 2;
}

bool knownCommand(const Args& args) {
    if (args.empty()) return false;
    const std::string& command = args[0];
    if (command == "write" || command == "program" || command == "verify") return args.size() == 2;
    if (command == "serial") return args.size() == 4;
    return command == "read" && args.size() >= 2;
}

// Runs the command on the open hub; its result.
std::int32_t runCommand(std::uint8_t hub, const Args& args) {
    HubRecord& record = *GetHubInstance()->GetHubRecord(hub);
    const std::string& command = args[0];
    if (command == "write" || command == "program") {
        record.widgetFileOnly = command == "write" ? 1 : 0;
        const std::int32_t result = g_hubServices.program_json_file(args[1], hub);
        record.widgetFileOnly = 0;
        return result;
    }
    if (command == "serial") {
        record.blockFileOnly = 1;
        const std::int32_t result = g_hubServices.program_file(args[1], hub, args[2], args[3]);
        record.blockFileOnly = 0;
        return result;
    }
    if (command == "read") {
        const Args names(args.begin() + 1, args.end());
        Args values;
        const std::int32_t result = g_hubServices.get_widgets_values(names, values, hub);
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::printf("%s=%s\n", names[i].c_str(), values[i].c_str());
        }
        return result;
    }
    std::string text;
    const std::int32_t result = g_hubServices.VerifyWidgetValues(text, hub, args[1]);
    std::printf("%s\n", text.c_str());
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args(argv + 1, argv + argc);
    if (args.size() < 2 || !knownCommand({args.begin() + 1, args.end()})) return usage();
    unsigned hubNumber = 0;
    const char* first = args[0].c_str();
    const char* last = first + args[0].size();
    const auto [stop, error] = std::from_chars(first, last, hubNumber);
    if (error != std::errc() || stop != last || hubNumber > 255) return usage();
    const auto hub = static_cast<std::uint8_t>(hubNumber);

    Args hubs;
    g_hubServices.get_usb_hubs(hubs);
    if (g_hubServices.OrvUsbOpen(hub, 0, 0) == 0) {
        std::printf("result 0 error 0x%04x\n", g_hubServices.GetOrvUsbLastErr(hub));
        g_hubServices.OrvUsbCloseAllHubs();
        return 2;
    }
    const std::int32_t result = runCommand(hub, {args.begin() + 1, args.end()});
    std::printf("result %d error 0x%04x\n", result, g_hubServices.GetOrvUsbLastErr(hub));
    g_hubServices.OrvUsbCloseAllHubs();
    return result == 1 ? 0 : 1;
}
