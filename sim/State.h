#pragma once
// The machine's persistent state: one folder holding the device memories (OTP, SPI flash,
// EEPROM) and the simulated registry as named blobs, so a program run after a programming run
// reads what was programmed.
//
// The folder is KELTRA_SIM_STATE, else $XDG_STATE_HOME/keltra-sim, else
// $HOME/.local/state/keltra-sim; it is created when missing. One process holds a state folder at
// a time (an advisory lock on its file "lock"); a second one is refused with a message naming
// the holder, instead of silently sharing device memories with it.
//
// A stored blob survives the process ending at any point: it is written to a temporary file,
// synced, renamed over the old one and the folder synced, so a reader sees the old or the new
// contents, never a mixture.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The state folder named by the environment, or nothing with `error` set when neither
// KELTRA_SIM_STATE, XDG_STATE_HOME nor a home folder is known.
std::optional<std::filesystem::path> stateFolderFromEnvironment(std::string& error);

struct BlobRead {
    enum class Status { Found, Missing, Failed };
    Status status = Status::Missing;
    std::vector<std::uint8_t> bytes;
    std::string error;  // why it failed
};

class StateFolder {
public:
    // Creates the folder when missing and takes its lock; nothing with `error` set when the folder
    // cannot be made or another process holds it.
    static std::unique_ptr<StateFolder> open(const std::filesystem::path& folder, std::string& error);

    ~StateFolder();
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;

    const std::filesystem::path& path() const { return folder_; }

    // Blob names are plain file names made of letters, digits, '.', '-' and '_', not starting
    // with '.'; any other name is refused.
    static bool validBlobName(std::string_view name);

    BlobRead load(std::string_view name) const;
    // Durable once it returns true; false with `error` set (the old contents are then intact).
    bool store(std::string_view name, std::span<const std::uint8_t> bytes, std::string& error);
    // Writes `bytes` over the stored blob from `offset` on, in place: durable once it returns
    // true. For large blobs changed a little at a time (a flash page); a crash in the middle may
    // leave part of `bytes` written. False with `error` set when the blob is not there.
    bool update(std::string_view name, std::size_t offset, std::span<const std::uint8_t> bytes, std::string& error);
    bool remove(std::string_view name, std::string& error);

private:
    StateFolder(std::filesystem::path folder, int lockFd);

    std::filesystem::path folder_;
    int lockFd_ = -1;
};

// A device memory kept in `state` as blob `blob`. The contents a previous run left there replace
// `cells` (which hold the power-on contents); false, with `error` set ("the saved <what> cannot be
// read: ..." or "the saved <what> holds N bytes, not M"), when they cannot be read back or their
// size is not that of `cells`. Without a state folder the cells stay as they are.
bool loadSavedMemory(StateFolder* state, const std::string& blob, const std::string& what,
                     std::vector<std::uint8_t>& cells, std::string& error);
// What stores new contents of that memory durably; it always succeeds without a state folder.
std::function<bool(std::span<const std::uint8_t>)> savedMemoryWriter(StateFolder* state, std::string blob);

}  // namespace sim
