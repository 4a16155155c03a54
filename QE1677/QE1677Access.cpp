#include "QE1677/L3QE1677Services.h"
#include "lan/LanRegisterAccess.h"

int L3QE1677Services::lan_reg_read(int index, std::uint32_t address, std::uint32_t count,
                                   std::uint32_t* values) {
    return lan_access_reg_read(kQE1677Family, index, address, count, values);
}

int L3QE1677Services::lan_reg_write(int index, std::uint32_t address, std::uint32_t count,
                                    const std::uint32_t* values) {
    return lan_access_reg_write(kQE1677Family, index, address, count, values);
}

int L3QE1677Services::lan_phy_read(int index, LanPhyRegSpec phyRegister, std::uint32_t count,
                                   std::uint16_t* values) {
    return lan_access_phy_read(kQE1677Family, index, phyRegister, count, values);
}

int L3QE1677Services::lan_phy_write(int index, LanPhyRegSpec phyRegister, std::uint32_t count,
                                    const std::uint16_t* values) {
    return lan_access_phy_write(kQE1677Family, index, phyRegister, count, values);
}

int L3QE1677Services::lan_pcie_reg_read(int index, std::uint32_t offset, std::uint16_t byteCount,
                                        std::uint8_t* bytes) {
    return lan_access_pcie_read(kQE1677Family, index, offset, byteCount, bytes);
}

int L3QE1677Services::lan_pcie_reg_write(int index, std::uint32_t offset, std::uint16_t count,
                                         const std::uint32_t* values) {
    return lan_access_pcie_write(kQE1677Family, index, offset, count, values);
}

int L3QE1677Services::OrvLANSetLinkMode(int index, const char* mode) {
    return lan_access_set_link_mode(kQE1677Family, index, mode);
}

int L3QE1677Services::OrvLANSetLinkState(int index, const char* state) {
    return lan_access_set_link_state(kQE1677Family, index, state);
}

int L3QE1677Services::get_mac_address(int index, std::string& mac) {
    return lan_access_mac_address(index, mac);
}
