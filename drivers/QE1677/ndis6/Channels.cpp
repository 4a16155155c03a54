// What the transmit and receive channels share of their control: programming the ring, disabling
// the channel, stopping and resetting its DMA.

#include "drivers/QE1677/ndis6/DataPath.h"
#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

namespace {
// Commands one DMA channel at a time through the registers and bits in its ChannelParameters, so
// neither direction needs code of its own. No state is kept here: what a channel is doing is read
// back from the controller. Before a disable, stop or reset is issued, the matching status bit is
// written first, so that a later read reports the new command and not an earlier one.
// DisableChannel and StopChannelDma sleep while they wait, so their callers must be able to block.
constexpr std::uint32_t kSleepUs = 10'000;
}  // namespace

void ProgramRing(PcieAdapter& adapter, const ChannelParameters& p, std::uint64_t ring,
                 std::uint64_t writeBack) {
    // Each 64-bit bus address goes out as two 32-bit halves: a ring at 0x123456000 writes 1 to the
    // high register and 0x23456000 to the low one.
    WriteMacRegister(adapter, p.registers[channel_reg::kRingBaseHigh], static_cast<std::uint32_t>(ring >> 32));
    WriteMacRegister(adapter, p.registers[channel_reg::kRingBaseLow], static_cast<std::uint32_t>(ring));
    WriteMacRegister(adapter, p.registers[channel_reg::kWriteBackHigh],
                     static_cast<std::uint32_t>(writeBack >> 32));
    WriteMacRegister(adapter, p.registers[channel_reg::kWriteBackLow], static_cast<std::uint32_t>(writeBack));
    WriteMacRegister(adapter, p.registers[channel_reg::kHead], 0);
    WriteMacRegister(adapter, p.registers[channel_reg::kTail], 0);
}

void ClearChannelStatusBit(PcieAdapter& adapter, const ChannelParameters& p) {
    if (MacRegister(adapter, dma_reg::kChannelStatus) & p.channelInterruptBit) {
        // Only this channel's bit is written, which leaves the other channels' pending bits alone.
        WriteMacRegister(adapter, dma_reg::kChannelStatus, p.channelInterruptBit);
    }
}

std::uint32_t DisableChannel(PcieAdapter& adapter, const ChannelParameters& p,
                             bool maskChannelInterrupt) {
    const std::uint32_t enable = MacRegister(adapter, dma_reg::kChannelEnable);
    // A channel that is already off, or already being disabled, counts as success, and its
    // interrupts stay as they are.
    if (!(enable & p.enableBit) || (enable & p.disableBit)) return 0;
    WriteMacRegister(adapter, dma_reg::kChannelStatus, p.idleBit);
    WriteMacRegister(adapter, dma_reg::kChannelEnable, p.disableBit);
    // The value is dropped; the read pushes the posted writes out to the controller before the
    // sleep starts.
    MacRegister(adapter, dma_reg::kChannelStatus);
    kern::ndis::mSleep(2 * kSleepUs);
    const bool idle = MacRegister(adapter, dma_reg::kChannelStatus) & p.idleBit;
    const bool enabled = MacRegister(adapter, dma_reg::kChannelEnable) & p.enableBit;
    WriteMacRegister(adapter, dma_reg::kInterruptEnableClear, p.interruptBit);
    if (maskChannelInterrupt) {
        WriteMacRegister(adapter, dma_reg::kChannelIntEnableClear, p.channelInterruptBit);
    }
    // Zero means success and needs both signs: the idle bit set and the enable bit gone.
    return idle && !enabled ? 0 : 1;
}

bool StopChannelDma(PcieAdapter& adapter, std::uint32_t command, const ChannelParameters& p) {
    WriteMacRegister(adapter, dma_reg::kDmaStatus, p.stoppedBit);
    WriteMacRegister(adapter, command, p.stopBit);
    bool stopped = MacRegister(adapter, dma_reg::kDmaStatus) & p.stoppedBit;
    // The first check comes without a wait, then up to three more follow at 10 ms each, about 30
    // ms in all.
    for (int poll = 0; poll < 3 && !stopped; ++poll) {
        kern::ndis::mSleep(kSleepUs);
        stopped = MacRegister(adapter, dma_reg::kDmaStatus) & p.stoppedBit;
    }
    return stopped;
}

std::uint32_t ResetChannelDma(PcieAdapter& adapter, std::uint32_t command, const ChannelParameters& p) {
    WriteMacRegister(adapter, dma_reg::kDmaStatus, p.stoppedBit);
    WriteMacRegister(adapter, command, p.resetBit);
    const std::uint32_t result = (MacRegister(adapter, command) & p.resetBit) ? 1 : 0;
    // The start bit is written whatever the reset bit read back; the result alone carries the
    // failure.
    WriteMacRegister(adapter, command, p.startBit);
    return result;
}

}  // namespace qe1677
