#pragma once
// The configuration block encoder: turns hub memory writes, fed one byte at a time in ascending
// address order, into the compact record stream that a hub applies from OTP, from the SPI
// flash's pseudo-OTP area or from a ".cfg" file.
//
// Block records, by first byte:
//   0x80            address: 0x80, then the address most significant byte first, as 2 bytes,
//                   or as 4 bytes when it is above 0xFFFF
//   0x81..0xFD      skip: the next data byte goes (byte - 0x80) addresses further than it
//                   would otherwise
//   0xFE m          mode of the data that follow: 0 write, 1 set bits, 2 clear bits
//   0x00..0x7F      data run: header h, then h bytes for consecutive addresses
//   0xFF            end of the block

#include <cstddef>
#include <cstdint>
#include <string>

// Largest block: every block is built for one configuration area, and no area is larger.
constexpr std::size_t kOtpBlockCapacity = 8192;

// Record bytes of the block format.
constexpr std::uint8_t kOtpAddressRecord = 0x80;
constexpr std::uint8_t kOtpModeRecord = 0xFE;
constexpr std::uint8_t kOtpBlockEnd = 0xFF;
constexpr std::uint8_t kOtpLongestRun = 127;
constexpr std::uint32_t kOtpLongestSkip = 125;

// One block under construction. Fields in the order the rest of the hub services rely on.
class COtpBinConfig {
public:
    COtpBinConfig();
    ~COtpBinConfig();
    COtpBinConfig(const COtpBinConfig&) = delete;
    COtpBinConfig& operator=(const COtpBinConfig&) = delete;

    std::uint8_t* m_pBinConfig;           // kOtpBlockCapacity bytes, owned
    std::uint32_t m_lastAddress = 0;      // address of the previous data byte
    std::int32_t m_currentMode = 0;       // mode of the last mode record
    std::uint16_t m_wDataOffset = 0;      // block bytes written so far
    std::uint16_t m_runHeaderOffset = 0;  // header byte of the current data run
    std::int16_t m_runCount = 0;          // data bytes in the current run
    std::int32_t m_runOpen = 0;           // 1 while a data run is open
};

// Adds one configuration write at `address`:
//  - `value` below 0xFF: one data byte equal to `value`, setting its bits in the hub byte when
//    `*flag` is non-zero and clearing them when it is 0;
//  - `value` 0xFF or above: written bytes, as many as `value` has non-zero bytes counted from
//    its lowest up to the first zero one (0xFF one, 0xFFFF two, 0xFFFFFF three), taken from
//    `bytes` for consecutive addresses; nothing when the lowest byte of `value` is 0.
// Returns 1, or 0 when a byte would not fit in the block together with its end byte; the block
// is then incomplete and the caller abandons it.
int OtpBlockAppend(std::uint32_t address, std::uint32_t value, COtpBinConfig& block,
                   const std::uint8_t* bytes);

// Ends the block with 0xFF. Returns 0 (and adds nothing) when fewer than 2 bytes were written.
int OtpBlockFinish(COtpBinConfig& block);

// Writes the block's bytes to `path`. Returns 1, or 0 when there is nothing to write or the
// file cannot be written.
int CreateOtpBinFile(const COtpBinConfig& block, const std::string& path);

void DeleteOtpBinConfig(COtpBinConfig* block);
