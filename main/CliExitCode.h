#pragma once
// The program's exit codes. Beside these fixed ones, a failed hub command exits with the hub's
// last error code and an Ethernet command with its handler's code.

enum CliExitCode : int {
    kExitSuccess = 0,
    kExitHubNotFound = 1,   // /devpath matched no hub, or a hub did not come back to be verified
    kExitCheckFailed = 1,   // /cv alone: an item failed, or the items could not be read
    kExitBadOptions = 2,    // invalid option combination or value, missing or wrong input file
    kExitException = 3,     // an exception reached main
    kExitFilterDriver = 6,  // /i: filter installation failed; /u: no administrator rights
    kExitWinUsbInstallFailed = 17,
    kExitInvalidArguments = 18,  // invalid or missing first-level arguments, failed checksum
    kExitNotAdministrator = 20,
};
