/*
 * Passes configuration space access and link changes to the shared lan_access functions, adding
 * only family() and returning their results unchanged. The item code's configuration space reads
 * arrive through lan_pcie_reg_read, so a failure reported there makes the item's read fail.
 */
#include "QE1677/L3QE1677Services.h"
#include "lan/LanRegisterAccess.h"

int L3QE1677Services::lan_pcie_reg_read(int index, std::uint32_t offset, std::uint16_t byteCount,
                                        std::uint8_t* bytes) {
    return lan_access_pcie_read(family(), index, offset, byteCount, bytes);
}

int L3QE1677Services::lan_pcie_reg_write(int index, std::uint32_t offset, std::uint16_t count,
                                         const std::uint32_t* values) {
    return lan_access_pcie_write(family(), index, offset, count, values);
}

int L3QE1677Services::OrvLANSetLinkMode(int index, const char* mode) {
    return lan_access_set_link_mode(family(), index, mode);
}

int L3QE1677Services::OrvLANSetLinkState(int index, const char* state) {
    return lan_access_set_link_state(family(), index, state);
}
