#include "sim/usb/SpiNorFlash.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint8_t kWriteStatus = 0x01, kPageProgram = 0x02, kRead = 0x03, kWriteDisable = 0x04,
                       kReadStatus = 0x05, kWriteEnable = 0x06, kFastRead = 0x0B, kSectorErase = 0x20,
                       kChipErase = 0x60, kJedecId = 0x9F, kChipEraseAlt = 0xC7, kSectorEraseAlt = 0xD7,
                       kBlockErase = 0xD8;

}  // namespace

SpiNorFlash::SpiNorFlash(const SpiNorFlashPart& part, std::vector<std::uint8_t> contents, Persist persist)
    : part_(part), cells_(std::move(contents)), persist_(std::move(persist)) {
    if (cells_.size() != part_.size) cells_.assign(part_.size, 0xFF);
    powerOn();
}

void SpiNorFlash::powerOn() {
    status_ = kProtection;
    busyUntil_ = 0;
}

bool SpiNorFlash::busy() const { return clock().now() < busyUntil_; }

std::uint8_t SpiNorFlash::status() const { return static_cast<std::uint8_t>(status_ | (busy() ? kBusy : 0)); }

std::uint32_t SpiNorFlash::addressOf(std::span<const std::uint8_t> out) const {
    const std::uint32_t a = std::uint32_t{out[1]} << 16 | std::uint32_t{out[2]} << 8 | out[3];
    return a % part_.size;
}

bool SpiNorFlash::beginWrite() {
    const bool allowed = (status_ & kWriteEnableLatch) && !(status_ & kProtection);
    status_ &= static_cast<std::uint8_t>(~kWriteEnableLatch);
    return allowed;
}

void SpiNorFlash::commit(std::vector<std::uint8_t> next, Nanos time) {
    busyUntil_ = clock().now() + time;
    if (persist_ && !persist_(next)) return;
    cells_ = std::move(next);
}

void SpiNorFlash::erase(std::span<const std::uint8_t> out, std::uint32_t size, Nanos time) {
    if (out.size() < 4 || !beginWrite()) return;
    const std::uint32_t start = addressOf(out) / size * size;
    std::vector<std::uint8_t> next = cells_;
    std::fill_n(next.begin() + start, size, 0xFF);
    commit(std::move(next), time);
}

void SpiNorFlash::transaction(std::span<const std::uint8_t> out, std::span<std::uint8_t> in) {
    std::fill(in.begin(), in.end(), 0xFF);  // nothing driven: the line floats high
    if (out.empty()) return;
    const std::uint8_t opcode = out[0];
    if (opcode == kReadStatus) {
        std::fill(in.begin(), in.end(), status());
        return;
    }
    if (busy()) return;
    switch (opcode) {
        case kWriteEnable: status_ |= kWriteEnableLatch; break;
        case kWriteDisable: status_ &= static_cast<std::uint8_t>(~kWriteEnableLatch); break;
        case kWriteStatus:
            if (out.size() < 2 || !(status_ & kWriteEnableLatch)) break;
            status_ = static_cast<std::uint8_t>(out[1] & kProtection);
            busyUntil_ = clock().now() + part_.statusWriteTime;
            break;
        case kJedecId:
            for (std::size_t i = 0; i < in.size() && i < part_.jedecId.size(); ++i) in[i] = part_.jedecId[i];
            break;
        case kRead:
        case kFastRead: {
            const std::size_t header = opcode == kFastRead ? 5 : 4;
            if (out.size() < header) break;
            const std::uint32_t start = addressOf(out);
            for (std::size_t i = 0; i < in.size(); ++i) in[i] = cells_[(start + i) % part_.size];
            break;
        }
        case kPageProgram: {
            if (out.size() < 4 || !beginWrite()) break;
            const std::uint32_t start = addressOf(out);
            const std::uint32_t page = start / kPageSize * kPageSize;
            std::vector<std::uint8_t> next = cells_;
            for (std::size_t i = 4; i < out.size(); ++i) {
                next[page + (start - page + (i - 4)) % kPageSize] &= out[i];
            }
            commit(std::move(next), part_.pageProgramTime);
            break;
        }
        case kSectorErase:
        case kSectorEraseAlt: erase(out, kSectorSize, part_.sectorEraseTime); break;
        case kBlockErase: erase(out, kBlockSize, part_.blockEraseTime); break;
        case kChipErase:
        case kChipEraseAlt: {
            const std::uint8_t whole[4] = {opcode, 0, 0, 0};
            erase(whole, part_.size, part_.chipEraseTime);
            break;
        }
        default: break;  // not a command of this part
    }
}

}  // namespace sim
