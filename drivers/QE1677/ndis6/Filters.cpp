// The receive filter as NDIS sets it, and the PHY's link-change interrupt.

#include "drivers/QE1677/ndis6/Qe1677.h"

namespace qe1677::inline QE1677_IMAGE {

namespace {

// Translates the NDIS packet filter into the controller's receive registers and sets up the PHY's
// own interrupt registers. ApplyPacketFilter builds the filter control word, loads the multicast
// hash when it is needed, and briefly stops the receiver when a mode bit has to flip.
// ConfigurePhyInterrupt picks one of three register sequences by PhyKindOf. Both return 0 on
// success and pass on the first failing access.
constexpr std::uint32_t kReceiveFilterControl = 0x508;
constexpr std::uint32_t kMacReceive = 0x104;

}  // namespace

// The identifier 0x800F covers two kinds, told apart by model; a PHY that matches no test gets
// None, for which ConfigurePhyInterrupt does nothing and succeeds.
PhyKind PhyKindOf(const PcieAdapter& adapter) {
    const std::uint32_t oui = adapter.phyId;
    if (oui == 0x800F && adapter.phyModel == 0x0E) return PhyKind::MakerModel14;
    if (oui == 0x10A1) return PhyKind::Qp5704;
    if ((oui == 0x8083 && adapter.phyModel == 0x23) || (oui == 0x800F && adapter.phyModel == 0x13)) {
        return PhyKind::InterruptAt25;
    }
    return PhyKind::None;
}

std::uint32_t ApplyPacketFilter(PcieAdapter& adapter, std::uint32_t filter) {
    const Keywords& kw = adapter.kw;
    const bool promiscuous = filter & 0x20;
    std::uint32_t control = MacRegister(adapter, kReceiveFilterControl);
    if (promiscuous) {
        control = (control & ~0x68u) | 0x700;
    } else {
        control = (control & ~0x708u) | 0x2;
        // The filter bits are those of NDIS: 0x2 multicast, 0x4 all multicast, 0x8 broadcast, 0x20
        // promiscuous. All multicast wins over the hash. Filter 0x0B gives 0x2 | 0x400 | 0x8 =
        // 0x40A, before the VLAN bits.
        if (filter & 0x8) control |= 0x400;
        if (filter & 0x4) {
            control |= 0x200;
        } else if (filter & 0x2) {
            for (std::uint32_t word = 0; word < kMulticastHashWords; ++word) {
                if (const std::uint32_t r =
                        WriteMulticastHashEntry(adapter, word, adapter.multicastHash[word])) {
                    // Leaving here keeps the old control word and packetFilter in force, though
                    // some hash words may already be new.
                    return r;
                }
            }
            control |= 0x8;
        }
        if (kw.priorityVlanTag && kw.vlanId) {
            control |= 0x60;
        } else {
            control &= ~0x60u;
        }
    }
    WriteMacRegister(adapter, kReceiveFilterControl, control);

    const std::uint32_t v = MacRegister(adapter, kMacReceive);
    // Bit 0x4 must be set while promiscuous and is cleared afterwards only if priorityVlanTag is
    // 0. It is flipped with bit 0x1 off: for v = 0x3 entering promiscuous mode, 0x2 is written,
    // bit 0x2 is awaited for at most 20 reads, then 0x7 is written.
    if ((!(v & 0x4) && promiscuous) || (kw.priorityVlanTag == 0 && (v & 0x4) && !promiscuous)) {
        WriteMacRegister(adapter, kMacReceive, (v & ~0x1u) | 0x2);
        for (int read = 0; read < 20 && !(MacRegister(adapter, kMacReceive) & 0x2); ++read) {
        }
        WriteMacRegister(adapter, kMacReceive, (v ^ 0x4) | 0x3);
    }
    const std::uint32_t dc = MacRegister(adapter, 0xDC);
    WriteMacRegister(adapter, 0xDC, kw.rxBadPkts ? (dc | 1) : (dc & ~1u));
    adapter.packetFilter = filter;
    return 0;
}

// Mode bits 0x1, 0x2 and 0x4 each choose interrupt sources; the last has an effect only on
// MakerModel14. Mode 0 leaves no source enabled.
std::uint32_t ConfigurePhyInterrupt(PcieAdapter& adapter, std::uint32_t mode) {
    std::uint32_t value = 0;
    std::uint32_t r = 0;
    switch (PhyKindOf(adapter)) {
    case PhyKind::MakerModel14: {
        std::uint32_t enable = 0;
        if (mode & 0x1) enable |= 0x10;
        if (mode & 0x2) enable |= 0x80;
        if (mode & 0x4) enable |= 0x40;
        if ((r = WritePhyRegister(adapter, 29, 0xFFFF)) != 0) return r;
        if ((r = ReadPhyRegister(adapter, 29, &value)) != 0) return r;
        // One more round is tried if register 29 does not read back as 0; the enable bits are
        // written after that whatever it shows.
        if (value != 0) {
            if ((r = WritePhyRegister(adapter, 29, 0xFFFF)) != 0) return r;
            if ((r = ReadPhyRegister(adapter, 29, &value)) != 0) return r;
        }
        return WritePhyRegister(adapter, 30, enable);
    }
    case PhyKind::Qp5704: {
        std::uint32_t enable = 0;
        if (mode & 0x1) enable |= 0x400;
        if (mode & 0x2) enable |= 0x100;
        if ((r = ReadPhyRegister(adapter, 27, &value)) != 0) return r;
        if ((r = WritePhyRegister(adapter, 27, enable)) != 0) return r;
        return ReadPhyRegister(adapter, 27, &value);
    }
    case PhyKind::InterruptAt25: {
        std::uint32_t enable = 0;
        if (mode & 0x1) enable |= 0x2000;
        // This source includes the bit of mode 0x1, so modes 0x2 and 0x3 both come to 0xA400 with
        // the 0x8000 added below.
        if (mode & 0x2) enable |= 0x2400;
        if (enable) enable |= 0x8000;
        if ((r = WritePhyRegister(adapter, 25, enable)) != 0) return r;
        if ((r = ReadPhyRegister(adapter, 26, &value)) != 0) return r;
        if (value != 0) return WritePhyRegister(adapter, 25, enable | 0x8000);
        return 0;
    }
    case PhyKind::None: return 0;
    }
    return 0;
}

}  // namespace qe1677
