#pragma once
// Runs the built KeltraConnect the way a user would: in a folder of its own, with its machine
// and state beside it, the keys given as its standard input (none: at its end at once), and no
// colours.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keltra_test {

struct ProgramRun {
    int status = -1;     // the exit status, -1 when the program did not exit normally
    std::string output;  // everything written to standard output
    std::string errors;  // everything written to standard error
};

// A fresh temporary folder, removed with everything in it when the object goes.
class TempFolder {
public:
    explicit TempFolder(std::string_view prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs `program` with `args` in `folder`, its state in `folder`/state, on the machine described by
// `machineFile` (none: the built-in machine).
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& folder,
                      const std::optional<std::filesystem::path>& machineFile = {},
                      const std::string& keys = {});

// The same for KeltraConnect.
ProgramRun runKeltraConnect(const std::vector<std::string>& args,
                            const std::filesystem::path& folder,
                            const std::optional<std::filesystem::path>& machineFile = {},
                            const std::string& keys = {});

std::string readFileText(const std::filesystem::path& path);

}  // namespace keltra_test
