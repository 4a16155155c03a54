#include "main/HubCommand.h"

#include "main/ConsoleOutput.h"
#include "main/ParseCommand.h"

int RunUsbHubCommand(const std::vector<std::string>& args) {
    if (const std::optional<int> parsed = RunParseCommand(args)) {
        return *parsed;
    }
    // Each hub command is routed from here by its command word once its handler exists; until
    // then a hub command is refused like any unknown one.
    return ReportInvalidArguments();
}
