#pragma once
// The file functions the program uses on the system's own files, with the system's rules:
// a path into System32 of the Windows folder is redirected for a Wow64 thread (System.h); a
// read-only file is not deleted (5); the file of a loaded driver is in use and cannot be deleted
// (32) until the machine restarts; a deletion can be put off to the next restart.
//
// Fault injection names: "GetFileAttributes", "SetFileAttributes", "DeleteFile", "MoveFileEx".

#include <cstdint>
#include <optional>
#include <string>

namespace plat {

constexpr std::uint32_t kFileAttributeReadonly = 0x01;
constexpr std::uint32_t kFileAttributeDirectory = 0x10;
constexpr std::uint32_t kFileAttributeArchive = 0x20;
constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

constexpr std::uint32_t kErrorSharingViolation = 32;

// The file's attributes, or kInvalidFileAttributes with the last error (2, 3).
std::uint32_t getFileAttributes(const std::string& path);
// Only the read-only attribute changes anything here.
bool setFileAttributes(const std::string& path, std::uint32_t attributes);
// False with the last error: 2 or 3 missing, 5 read-only or denied, 32 in use.
bool deleteFile(const std::string& path);
// Deletes the file at the next restart of the machine (MoveFileEx with no new name and
// MOVEFILE_DELAY_UNTIL_REBOOT). Administrators only (5 otherwise); 2 when there is no such file.
bool deleteFileAtRestart(const std::string& path);

}  // namespace plat
