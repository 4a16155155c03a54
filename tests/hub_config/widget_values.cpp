// widget_values and hub_items_tool: one test utility (never installed) under two names, which
// programs and reads a hub's configuration items through the hub service API, on the machine
// KELTRA_SIM_MACHINE names and in the current folder. The name it is started under chooses the
// commands.
//
//   widget_values HUB write F.json           program_json_file, the block file only
//   widget_values HUB program F.json         program_json_file
//   widget_values HUB serial F SERIAL SERIAL2
//                                            program_file with serials, the block file only
//   widget_values HUB read NAME...           one "NAME=VALUE" line per name read
//   widget_values HUB verify NAMES           the verification text on one line
//
// It lists the hubs, opens HUB (an index), acts, prints "result R error 0xEEEE" (the result and
// the hub's last error) and closes every hub.
//
//   hub_items_tool [--offline QH65XX|QH17XX] COMMAND ...
//     program OUT NAME=VALUE...              program_widgets_values into the block file OUT
//     read NAME...                           "NAME=TEXT" or "NAME failed" per name, going on
//     decode FILE                            LoadConfigImage: "NAME=TEXT" per string, then
//                                            "%08X %d %02X" (address, mode, byte) per kept record
//     program-file [--block-only] FILE SERIAL SERIAL2
//     program-mac [--block-only] FILE SERIAL1 SERIAL2 MAC1 MAC2 WANT
//
// It works on hub 0 of the machine; with --offline, record 0 is an offline record of the family
// (real-device flag 0, an empty simulated register map, the family's maps loaded) and no device
// is touched. It prints its value lines, then "result R error 0xEEEE".
//
// Exit status of both: 0 when R is 1, 1 otherwise, 2 for bad usage or a hub that does not open.

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/SimulatedRegisterMap.h"
#include "hub/services/ConfigImage.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/L3Services.h"

namespace {

using Args = std::vector<std::string>;

int widgetValuesUsage() {
    std::fprintf(stderr,
                 "usage: widget_values HUB write F.json\n"
                 "       widget_values HUB program F.json\n"
                 "       widget_values HUB serial F SERIAL SERIAL2\n"
                 "       widget_values HUB read NAME...\n"
                 "       widget_values HUB verify NAMES\n");
    return 2;
}

int hubItemsUsage() {
    std::fprintf(stderr,
                 "usage: hub_items_tool [--offline QH65XX|QH17XX] COMMAND ...\n"
                 "       COMMAND: program OUT NAME=VALUE... | read NAME... | decode FILE |\n"
                 "                program-file [--block-only] FILE SERIAL SERIAL2 |\n"
                 "                program-mac [--block-only] FILE SERIAL1 SERIAL2 MAC1 MAC2 WANT\n");
    return 2;
}

// Prints the last line and gives the exit status of a result.
int finish(std::uint8_t hub, std::int32_t result) {
    std::printf("result %d error 0x%04x\n", result, g_hubServices.GetOrvUsbLastErr(hub));
    return result == 1 ? 0 : 1;
}

// ---- widget_values ----

bool knownWidgetCommand(const Args& args) {
    if (args.empty()) return false;
    const std::string& command = args[0];
    if (command == "write" || command == "program" || command == "verify") return args.size() == 2;
    if (command == "serial") return args.size() == 4;
    return command == "read" && args.size() >= 2;
}

std::int32_t runWidgetCommand(std::uint8_t hub, const Args& args) {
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

int widgetValues(const Args& args) {
    if (args.size() < 2 || !knownWidgetCommand({args.begin() + 1, args.end()})) {
        return widgetValuesUsage();
    }
    unsigned number = 0;
    const char* first = args[0].c_str();
    const char* last = first + args[0].size();
    const auto [stop, error] = std::from_chars(first, last, number);
    if (error != std::errc() || stop != last || number > 255) return widgetValuesUsage();
    const auto hub = static_cast<std::uint8_t>(number);

    Args hubs;
    g_hubServices.get_usb_hubs(hubs);
    if (g_hubServices.OrvUsbOpen(hub, 0, 0) == 0) {
        finish(hub, 0);
        g_hubServices.OrvUsbCloseAllHubs();
        return 2;
    }
    const int status = finish(hub, runWidgetCommand(hub, {args.begin() + 1, args.end()}));
    g_hubServices.OrvUsbCloseAllHubs();
    return status;
}

// ---- hub_items_tool ----

// Takes a leading "--block-only" off `args`.
bool blockOnly(Args& args) {
    if (args.empty() || args[0] != "--block-only") return false;
    args.erase(args.begin());
    return true;
}

bool knownItemsCommand(Args args) {
    if (args.empty()) return false;
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "program") return !args.empty();
    if (command == "read") return !args.empty();
    if (command == "decode") return args.size() == 1;
    blockOnly(args);
    if (command == "program-file") return args.size() == 3;
    return command == "program-mac" && args.size() == 6;
}

std::int32_t runItemsCommand(Args args, std::int32_t realDevice) {
    constexpr std::uint8_t kHub = 0;
    HubRecord& record = *GetHubInstance()->GetHubRecord(kHub);
    ServicesHelp& helper = *record.familyHelper;
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "program") {
        Args names;
        Args values;
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::size_t equals = args[i].find('=');
            names.push_back(args[i].substr(0, equals));
            values.push_back(equals == std::string::npos ? "" : args[i].substr(equals + 1));
        }
        return helper.program_widgets_values(kHub, names, values, realDevice, args[0]);
    }
    if (command == "read") {
        std::int32_t result = 1;
        for (const std::string& name : args) {
            std::string text;
            if (helper.read_widget_values(kHub, name, text) != 0) {
                std::printf("%s=%s\n", name.c_str(), text.c_str());
            } else {
                std::printf("%s failed\n", name.c_str());
                result = 0;
            }
        }
        return result;
    }
    if (command == "decode") {
        std::vector<ConfigWriteRecord> records(ConfigRecordArray::kRecords32);
        Args names;
        Args texts;
        std::int32_t count = 0;
        const ConfigImageLoad result = LoadConfigImage(kHub, args[0], names, texts, count, records.data());
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::printf("%s=%s\n", names[i].c_str(), texts[i].c_str());
        }
        const auto kept = std::min<std::size_t>(static_cast<std::size_t>(count), records.size() - 1);
        for (std::size_t i = 0; i < kept; ++i) {
            std::printf("%08X %d %02X\n", records[i].address, static_cast<int>(records[i].mode),
                        records[i].data[0]);
        }
        return result;
    }
    record.blockFileOnly = blockOnly(args) ? 1 : 0;
    std::int32_t result = 0;
    if (command == "program-file") {
        result = g_hubServices.program_file(args[0], kHub, args[1], args[2]);
    } else {
        result = g_hubServices.program_file_MAC(kHub, args[0], args[1], args[2], args[3], args[4],
                                                std::atoi(args[5].c_str()));
    }
    record.blockFileOnly = 0;
    return result;
}

// Record 0 as an offline record of the family: no device behind it, memory from the simulated
// register map. False for another family name.
bool makeOffline(const std::string& family) {
    if (family != "QH65XX" && family != "QH17XX") return false;
    HubRecord& record = *GetHubInstance()->GetHubRecord(0);
    HubFamilyCode code = kFamilyQH9207;
    record.familyHelper = CreateFamilyHelper(family, code);
    record.familyCode = code;
    record.realDevice = 0;
    record.state = kHubOpen;
    g_simulatedRegisterMap.clear();
    record.familyHelper->load_widget_map(static_cast<std::int32_t>(code));
    g_hubServices.m_hubCount = 1;
    return true;
}

int hubItemsTool(Args args) {
    bool offline = false;
    if (!args.empty() && args[0] == "--offline") {
        if (args.size() < 2 || !makeOffline(args[1])) return hubItemsUsage();
        offline = true;
        args.erase(args.begin(), args.begin() + 2);
    }
    if (!knownItemsCommand(args)) return hubItemsUsage();
    if (offline) {
        HubRecord& record = *GetHubInstance()->GetHubRecord(0);
        const int status = finish(0, runItemsCommand(args, 0));
        delete record.familyHelper;
        record.familyHelper = nullptr;
        return status;
    }
    Args hubs;
    g_hubServices.get_usb_hubs(hubs);
    if (g_hubServices.OrvUsbOpen(0, 0, 0) == 0) {
        finish(0, 0);
        g_hubServices.OrvUsbCloseAllHubs();
        return 2;
    }
    const int status = finish(0, runItemsCommand(args, 1));
    g_hubServices.OrvUsbCloseAllHubs();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view self = argv[0];
    const std::size_t slash = self.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? self : self.substr(slash + 1);
    const Args args(argv + 1, argv + argc);
    return name == "hub_items_tool" ? hubItemsTool(args) : widgetValues(args);
}
