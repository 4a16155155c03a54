#pragma once
// Files and paths. Paths are native: where the program joins a folder and a name with "\", it
// calls joinPath, which uses this platform's separator.
//
// Fault injection names: "ReadFile", "WriteFile", "DeleteFile", "MoveFileEx", "CopyFile",
// "GetTempFileName".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

constexpr char kPathSeparator = '/';

// `folder` and `name` with one separator between them; a folder that already ends in a separator
// gets none added, and an empty folder gives `name` as it is.
std::string joinPath(std::string_view folder, std::string_view name);

// The process's current directory, without a trailing separator (except for the root).
std::string currentDirectory();

bool fileExists(const std::string& path);

// The whole file, or nothing with the last error set (2 missing, 3 folder missing, 5 denied).
std::optional<std::string> readFile(const std::string& path);

// A new version of a file, written beside it and renamed over it by commit(), so the old file stays
// intact until the new one is complete. Dropped without commit(), the new version is discarded.
// Callers that report creating and writing apart (as the system's create-then-write does) use it
// step by step; the others call writeFile.
class ReplacementFile {
public:
    // Nothing, with the last error set, when the new version cannot be created.
    static std::optional<ReplacementFile> create(const std::string& path);

    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ~ReplacementFile();

    // Appends to the new version. False with the last error set.
    bool write(std::string_view contents);
    // Puts the new version in the file's place. False with the last error set.
    bool commit();

private:
    ReplacementFile(std::string path, std::string temp, int fd);

    std::string path_;
    std::string temp_;
    int fd_ = -1;
};

// Replaces the file with `contents` as a whole (a ReplacementFile written and committed).
// False with the last error set.
bool writeFile(const std::string& path, std::string_view contents);

// Deletes a file. False with the last error set (2 when there is no such file).
bool removeFile(const std::string& path);

// Renames `from` to `to`, replacing `to` when it exists. False with the last error set.
bool renameReplacing(const std::string& from, const std::string& to);

// Copies `from` over `to` (created or replaced as a whole). False with the last error set.
bool copyFile(const std::string& from, const std::string& to);

// Creates a new, empty file of a unique name in the system's folder for temporary files,
// readable and writable by the caller only, and gives its path; nothing with the last error set.
// The caller deletes it.
std::optional<std::string> createTemporaryFile();

}  // namespace plat
