/*
 * Forwards the family's register, PHY and MAC address calls to the shared lan_access functions and
 * returns their results unchanged. Register and PHY calls add kQE1377Family, so the shared code
 * knows which family the index belongs to; the MAC address call hands on just the index and the
 * text to fill. No state is kept here.
 */
#include "QE1377/L3QE1377Services.h"
#include "lan/LanRegisterAccess.h"

int L3QE1377Services::lan_reg_read(int index, std::uint32_t address, std::uint32_t count,
                                   std::uint32_t* values) {
    return lan_access_reg_read(kQE1377Family, index, address, count, values);
}

int L3QE1377Services::lan_reg_write(int index, std::uint32_t address, std::uint32_t count,
                                    const std::uint32_t* values) {
    return lan_access_reg_write(kQE1377Family, index, address, count, values);
}

int L3QE1377Services::lan_phy_read(int index, LanPhyRegSpec phyRegister, std::uint32_t count,
                                   std::uint16_t* values) {
    return lan_access_phy_read(kQE1377Family, index, phyRegister, count, values);
}

int L3QE1377Services::lan_phy_write(int index, LanPhyRegSpec phyRegister, std::uint32_t count,
                                    const std::uint16_t* values) {
    return lan_access_phy_write(kQE1377Family, index, phyRegister, count, values);
}

int L3QE1377Services::get_mac_address(int index, std::string& mac) {
    return lan_access_mac_address(index, mac);
}
