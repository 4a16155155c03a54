// The pieces of the OID handling that bring-up and the link need: the link speed NDIS is told,
// and programming the receive filter for a packet filter. The requests themselves are not served
// yet: every OID is refused at once and nothing is ever held pending.

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"

namespace qe1377 {

namespace ndis = kern::ndis;

namespace {

constexpr std::uint32_t kFilterMulticast = 0x2;
constexpr std::uint32_t kFilterAllMulticast = 0x4;
constexpr std::uint32_t kFilterBroadcast = 0x8;
constexpr std::uint32_t kFilterPromiscuous = 0x20;
constexpr std::uint32_t kReceiverEnable = 0x1;
constexpr std::uint32_t kReceiverStopped = 0x2;  // write one to clear
constexpr std::uint32_t kVlanReceive = 0x4;

// Stops the MAC receiver, waits for it to say so, and starts it again with the VLAN bit turned.
std::uint32_t toggleVlanReceive(UsbAdapter& adapter, std::uint32_t receive) {
    if (WriteMacRegister(adapter, reg::kMacReceive, (receive & ~kReceiverEnable) | kReceiverStopped) != 0) return 1;
    for (int read = 0; read < 20; ++read) {
        std::uint32_t value = 0;
        if (ReadMacRegister(adapter, reg::kMacReceive, &value) != 0) return 1;
        if (value & kReceiverStopped) break;
    }
    return WriteMacRegister(adapter, reg::kMacReceive, (receive ^ kVlanReceive) | kReceiverEnable | kReceiverStopped);
}

}  // namespace

std::uint64_t GetLinkSpeed(const UsbAdapter& adapter) {
    return lan_driver::linkSpeedUnits(adapter.anyFlag(flag::kLinkDown), adapter.linkSpeed);
}

std::uint32_t ApplyPacketFilter(UsbAdapter& adapter, std::uint32_t filter) {
    const Keywords& kw = adapter.kw;
    const bool promiscuous = (filter & kFilterPromiscuous) != 0;
    std::uint32_t control = 0;
    if (ReadMacRegister(adapter, reg::kReceiveFilter, &control) != 0) return 1;
    if (promiscuous) {
        control = (control & ~0x6Au) | 0x700;
    } else {
        control = (control & ~0x708u) | 0x2;
        if (filter & kFilterBroadcast) control |= 0x400;
        if (filter & kFilterAllMulticast) {
            control |= 0x200;
        } else if (filter & kFilterMulticast) {
            for (std::uint32_t i = 0; i < kMulticastHashWords; ++i) {
                if (WriteMulticastHashEntry(adapter, i, adapter.multicastHash[i]) != 0) return 1;
            }
            control |= 0x8;
        }
        control = kw.priorityVlanTag != 0 && kw.vlanId != 0 ? control | 0x60 : control & ~0x60u;
    }
    if (WriteMacRegister(adapter, reg::kReceiveFilter, control) != 0) return 1;
    std::uint32_t receive = 0;
    if (ReadMacRegister(adapter, reg::kMacReceive, &receive) != 0) return 1;
    const bool vlanReceive = (receive & kVlanReceive) != 0;
    if ((promiscuous && !vlanReceive) || (!promiscuous && kw.priorityVlanTag == 0 && vlanReceive)) {
        if (toggleVlanReceive(adapter, receive) != 0) return 1;
    }
    if (ModifyMacRegister(adapter, reg::kFifoControl, 0x2000000, kw.rxBadPkts != 0 ? 0x2000000 : 0) != 0) return 1;
    adapter.packetFilter = filter;
    return 0;
}

NdisStatus MpOidRequest(NdisHandle, ndis::OidRequest*) { return ndis::status::kNotSupported; }

void MpCancelOidRequest(NdisHandle, void*) {}

void CompletePendingOidRequest(UsbAdapter&) {}

}  // namespace qe1377
