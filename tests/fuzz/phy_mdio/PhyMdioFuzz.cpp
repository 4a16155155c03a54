// The tools reach the PHY with any register and value (the drivers' PHY commands), while the
// cable comes and goes and time passes: no sequence may crash the model or give a link that
// cannot be.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sim/phy/Phy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::Clock clock;
    sim::PhySpec spec;
    std::size_t i = 0;
    auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
    spec.model = next() & 0x3F;
    sim::Phy phy(spec, clock);
    while (i < size) {
        const std::uint8_t op = next();
        const unsigned reg = op & 0x1F;
        switch (op >> 5) {
        case 0:
            phy.read(reg);
            break;
        case 1:
        case 2: {
            const std::uint16_t value = static_cast<std::uint16_t>(next() << 8 | next());
            phy.write(reg, value);
            break;
        }
        case 3:
            clock.advance(next() * 10 * sim::kMillisecond);
            break;
        case 4:
            if (reg & 1) {
                phy.unplug();
            } else {
                phy.plug(next());
            }
            break;
        case 5:
            phy.hardwareReset();
            break;
        case 6:
            phy.mdioWrite(next(), reg, 0xFFFF);
            break;
        default:
            phy.setResetStuck(reg & 1);
            break;
        }
        const sim::LinkState link = phy.link();
        if (link.up && !phy.plugged()) std::abort();
        if (link.up != (link.speed != 0)) std::abort();
        if (link.speed != 0 && link.speed != 10 && link.speed != 100 && link.speed != 1000) std::abort();
        if ((link.pauseTransmit || link.pauseReceive || link.eee) && !link.fullDuplex) std::abort();
        if (link.master && link.speed != 1000) std::abort();
        if (link.up && (phy.poweredDown() || phy.loopback() || !phy.ready())) std::abort();
    }
    return 0;
}
