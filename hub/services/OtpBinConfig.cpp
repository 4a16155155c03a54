#include "hub/services/OtpBinConfig.h"

#include "hub/access/Log.h"
#include "hub/services/FileHelpers.h"

namespace {

constexpr std::int32_t kModeWrite = 0;
constexpr std::int32_t kModeSetBits = 1;
constexpr std::int32_t kModeClearBits = 2;

// What a data byte needs written in front of it, worked out before anything is written so that
// a byte that would not fit leaves the block as it was.
struct BytePlan {
    std::size_t addressBytes = 0;  // 0, 1 for a skip, 3 or 5 for an address record
    bool modeRecord = false;
    bool newRun = false;

    std::size_t size() const { return addressBytes + (modeRecord ? 2 : 0) + (newRun ? 1 : 0) + 1; }
};

BytePlan planByte(const COtpBinConfig& block, std::uint32_t address, std::int32_t mode) {
    BytePlan plan;
    const bool jump = block.m_wDataOffset == 0 || address != block.m_lastAddress + 1;
    if (jump) {
        const bool skip = block.m_lastAddress != 0 && address > block.m_lastAddress &&
                          address - block.m_lastAddress - 1 <= kOtpLongestSkip;
        plan.addressBytes = skip ? 1 : address > 0xFFFF ? 5 : 3;
    }
    plan.modeRecord = mode != block.m_currentMode;
    plan.newRun = jump || plan.modeRecord || !block.m_runOpen;
    return plan;
}

void put(COtpBinConfig& block, std::uint8_t byte) {
    block.m_pBinConfig[block.m_wDataOffset++] = byte;
}

// The header is written as an empty run at once: a run opened by the split at 127 bytes and
// closed before it got a byte must still read as a valid (empty) run.
void openRun(COtpBinConfig& block) {
    block.m_runHeaderOffset = block.m_wDataOffset;
    put(block, 0);
    block.m_runCount = 0;
    block.m_runOpen = 1;
}

int appendByte(COtpBinConfig& block, std::uint32_t address, std::int32_t mode, std::uint8_t data) {
    const BytePlan plan = planByte(block, address, mode);
    // Room for the byte with what goes in front of it, and for the end byte behind it. A run
    // split at 127 reserves one more header, but that header becomes the end byte if the block
    // ends there, so the finished block is never longer than this.
    if (block.m_wDataOffset + plan.size() + 1 > kOtpBlockCapacity) {
        return 0;
    }

    if (plan.addressBytes != 0) {
        block.m_runOpen = 0;  // its header already holds its count
        if (plan.addressBytes == 1) {
            put(block, static_cast<std::uint8_t>(0x80 + (address - block.m_lastAddress - 1)));
        } else {
            put(block, kOtpAddressRecord);
            if (plan.addressBytes == 5) {
                put(block, static_cast<std::uint8_t>(address >> 24));
                put(block, static_cast<std::uint8_t>(address >> 16));
            }
            put(block, static_cast<std::uint8_t>(address >> 8));
            put(block, static_cast<std::uint8_t>(address));
        }
    }
    if (plan.modeRecord) {
        put(block, kOtpModeRecord);
        put(block, static_cast<std::uint8_t>(mode));
        block.m_currentMode = mode;
    }
    if (plan.newRun) {
        openRun(block);
    }

    put(block, data);
    ++block.m_runCount;
    block.m_lastAddress = address;
    block.m_pBinConfig[block.m_runHeaderOffset] = static_cast<std::uint8_t>(block.m_runCount);
    if (block.m_runCount == kOtpLongestRun) {
        openRun(block);
    }
    return 1;
}

}  // namespace

COtpBinConfig::COtpBinConfig() : m_pBinConfig(new std::uint8_t[kOtpBlockCapacity]) {}

COtpBinConfig::~COtpBinConfig() {
    delete[] m_pBinConfig;
}

int OtpBlockAppend(std::uint32_t address, std::uint32_t value, COtpBinConfig& block,
                   const std::uint8_t* bytes) {
    if (value < 0xFF) {
        const std::int32_t mode = *bytes != 0 ? kModeSetBits : kModeClearBits;
        return appendByte(block, address, mode, static_cast<std::uint8_t>(value));
    }
    for (std::uint32_t i = 0; i < 4 && ((value >> (8 * i)) & 0xFF) != 0; ++i) {
        if (!appendByte(block, address + i, kModeWrite, bytes[i])) {
            return 0;
        }
    }
    return 1;
}

int OtpBlockFinish(COtpBinConfig& block) {
    if (block.m_wDataOffset < 2) {
        return 0;
    }
    if (block.m_runOpen && block.m_runCount == 0) {
        // The header reserved by the split at 127 bytes is the last byte written. It may be the
        // buffer's last byte: the block then fills the buffer exactly.
        block.m_pBinConfig[block.m_runHeaderOffset] = kOtpBlockEnd;
    } else {
        // Appending always leaves room for the end byte; only a block that was finished already
        // can have filled the buffer.
        if (block.m_wDataOffset >= kOtpBlockCapacity) {
            return 0;
        }
        put(block, kOtpBlockEnd);
    }
    block.m_runOpen = 0;
    return 1;
}

int CreateOtpBinFile(const COtpBinConfig& block, const std::string& path) {
    if (block.m_pBinConfig == nullptr || block.m_wDataOffset == 0) {
        LogMessage(1, "CreateOtpBinFile !m_pBinConfig || !m_wDataOffset condition fail\n");
        return 0;
    }
    if (!WriteBinfile(path, {block.m_pBinConfig, block.m_wDataOffset})) {
        LogMessage(1, "CreateOtpBinFile   closing handle for the  file : %s\n", path.c_str());
        return 0;
    }
    LogMessage(1, "CreateOtpBinFile   created the file : %s\n", path.c_str());
    return 1;
}

void DeleteOtpBinConfig(COtpBinConfig* block) {
    delete block;
}
