#pragma once
// Programming the devices reached only through the hub class filter, over its mailbox commands:
// a configuration block into OTP (or its pseudo-OTP spot in SPI flash), a firmware image into
// SPI flash.

#include <cstdint>
#include <string>

class IVsmAccess;

namespace vsm_program {
constexpr std::int32_t kSuccess = 0;
constexpr std::int32_t kResetFailed = -1;
constexpr std::int32_t kOtpFull = -6;  // also: an empty firmware file
constexpr std::int32_t kEmptyConfig = -8;
constexpr std::int32_t kNoAccess = -9;
constexpr std::int32_t kInvalidBlock = -10;  // also: the block not found in OTP
constexpr std::int32_t kNotOpened = -11;
constexpr std::int32_t kMismatch = -12;
constexpr std::int32_t kProgramFailed = -13;
constexpr std::int32_t kOtpUnreadable = -14;  // VsmProgramOtp: also OTP full
constexpr std::int32_t kFirmwareNotLoaded = 0x1000;
}  // namespace vsm_program

// 0 on success, else a code above, an HRESULT or a negated mailbox status.
std::int32_t VsmProgramOtp(std::uint8_t hub, const std::string& configPath);
std::int32_t VsmProgramSpi(const std::string& devicePath, const std::string& firmwarePath);

std::int32_t OpenVsmDevice(IVsmAccess* access, const std::string& devicePath);
std::int32_t VsmProgramOtpBlock(IVsmAccess* access, const std::string& devicePath, const std::uint8_t* block,
                                std::uint32_t length);
// Erases what the data needs and programs it at `address`: a whole 0xFFFF-byte image at 0 with
// one block erase; the pseudo-OTP block at 0xF01E inside the image when the flash holds one;
// anything else sector by sector, the rest of its last sector kept.
std::int32_t VsmProgramFlash(IVsmAccess* access, std::uint32_t length, std::uint32_t address,
                             const std::uint8_t* data);
std::int32_t VsmReadFlash(IVsmAccess* access, std::uint32_t length, std::uint8_t* destination,
                          std::uint32_t address);
