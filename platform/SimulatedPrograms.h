#pragma once
// The outside programs of the simulated machine, by the file name that starts them (lower case):
//   pyxmount.exe  the filter installer        devcon.exe   the device console
//   dpinst.exe    the driver package installer sc.exe      the service tool
// Each takes its arguments as runProgram received them and returns its exit code.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct SimulatedProgram {
    std::string_view file;
    std::string_view machineName;  // its name in a machine description's [program NAME]
    std::uint32_t (*run)(const std::filesystem::path& file, const std::vector<std::string>& arguments);
};

const SimulatedProgram* findSimulatedProgram(std::string_view lowerCaseFileName);

}  // namespace plat
