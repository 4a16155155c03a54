// hub_service_run: drives the hub service API from a command line, on the machine that
// KELTRA_SIM_MACHINE names, so tests and benchmarks can run whole service operations in a
// process of their own.
//
//   hub_service_run list                             the identity text of each hub, one a line
//   hub_service_run CHAIN program FILE [--dar] [--pl]
//                                                    "program_file RESULT 0xERROR"
//   hub_service_run CHAIN rotp [FILE]                "read_memory RESULT 0xERROR PATH"
//   hub_service_run CHAIN count                      "blocks N"
//
// --dar and --pl set the no-retry and lock request flags as the command line's /dar and /pl do.
// Exit status: 0 after a result of 1 and after count; 2 when the hub is not found or does not
// open; else 1.

#include <cstdio>
#include <string>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/services/ConfigArea.h"
#include "hub/services/L3Services.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: hub_service_run list\n"
                 "       hub_service_run CHAIN program FILE [--dar] [--pl]\n"
                 "       hub_service_run CHAIN rotp [FILE]\n"
                 "       hub_service_run CHAIN count\n");
    return 1;
}

// The operation named by `args` (from the action on) on the open hub; the exit status.
int runOnHub(std::uint8_t hub, const std::vector<std::string>& args) {
    const std::string& action = args[0];
    if (action == "program" && args.size() >= 2) {
        HubRecord& record = *GetHubInstance()->GetHubRecord(hub);
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "--dar") record.noRetry = 1;
            if (args[i] == "--pl") record.lockRequest = 1;
        }
        const std::int32_t result = g_hubServices.program_file(hub, args[1]);
        std::printf("program_file %d 0x%04x\n", result, g_hubServices.GetOrvUsbLastErr(hub));
        return result == 1 ? 0 : 1;
    }
    if (action == "rotp") {
        std::string path = args.size() >= 2 ? args[1] : "";
        const std::int32_t result = g_hubServices.read_memory(hub, 1, 0, path);
        std::printf("read_memory %d 0x%04x %s\n", result, g_hubServices.GetOrvUsbLastErr(hub),
                    path.c_str());
        return result == 1 ? 0 : 1;
    }
    std::printf("blocks %d\n", static_cast<int>(GetOtpConfigIndex(hub) & 0xFFFF));
    return 0;
}

bool knownAction(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    if (args[0] == "program") return args.size() >= 2;
    if (args[0] == "rotp") return args.size() <= 2;
    return args[0] == "count" && args.size() == 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "list") {
        std::vector<std::string> hubs;
        g_hubServices.get_usb_hubs(hubs);
        for (const std::string& text : hubs) std::printf("%s\n", text.c_str());
        return 0;
    }
    if (args.size() < 2 || !knownAction({args.begin() + 1, args.end()})) return usage();

    std::vector<std::string> texts;
    g_hubServices.get_usb_hubs(texts);
    std::uint8_t hub = 255;
    std::string chain = args[0];
    if (g_hubServices.GetHubIndexOrPortChain(hub, chain) == 0) {
        std::printf("no hub at %s\n", args[0].c_str());
        return 2;
    }
    if (g_hubServices.OrvUsbOpen(hub, 0, 0) == 0) {
        std::printf("OrvUsbOpen 0 0x%04x\n", g_hubServices.GetOrvUsbLastErr(hub));
        return 2;
    }
    const int status = runOnHub(hub, {args.begin() + 1, args.end()});
    g_hubServices.OrvUsbClose(hub);
    g_hubServices.OrvUsbCloseAllHubs();
    return status;
}
