#include "hub/services/FileHelpers.h"

#include <algorithm>
#include <optional>

#include "hub/access/Log.h"
#include "platform/Files.h"
#include "platform/LastError.h"

std::int32_t ReadBinfile(const std::string& path, std::span<std::uint8_t> buffer,
                         std::uint32_t& bytesRead) {
    if (!plat::fileExists(path)) {
        return 0;
    }
    const std::optional<std::string> contents = plat::readFile(path);
    if (!contents) {
        LogMessage(1, "Cannot not open OTP config File %s\n", path.c_str());
        return 0;
    }
    if (contents->empty()) {
        LogMessage(1, "Config File is Empty...!");
        return 0;
    }
    const std::size_t count = std::min(contents->size(), buffer.size());
    std::copy_n(contents->begin(), count, buffer.begin());
    bytesRead = static_cast<std::uint32_t>(count);
    return 1;
}

std::int32_t WriteBinfile(const std::string& path, std::span<const std::uint8_t> bytes) {
    // The new contents replace the file only once all of them are written, so an interrupted
    // write never leaves half a configuration behind.
    std::optional<plat::ReplacementFile> file = plat::ReplacementFile::create(path);
    if (!file) {
        LogMessage(1, "Could not create the file : %s for error:%d\n", path.c_str(),
                   static_cast<int>(plat::getLastError()));
        return 0;
    }
    LogMessage(1, "Created the file : %s\n", path.c_str());
    const std::string_view contents(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!file->write(contents) || !file->commit()) {
        LogMessage(1, "WriteBinfile : Failed, Data has not written to the file %s", path.c_str());
        return 0;
    }
    LogMessage(1, "WriteBinfile : Success, Data has written to the file %s", path.c_str());
    return 1;
}

std::string GetCurrentDirWithSlash() {
    return plat::joinPath(plat::currentDirectory(), "");
}

void AsciiToUtf16(std::string_view text, std::uint8_t* out) {
    for (const char c : text) {
        *out++ = static_cast<std::uint8_t>(c);
        *out++ = 0;
    }
}
