#pragma once
// What both Ethernet families do alike with an adapter's configuration memories: the memory in
// use and the SKU, open and close, the choice of target memory, the signature gates, loading,
// writing and verifying an image, programming, restoring, dumping and erasing. A family class
// derives from it with its row (control device, codes, messages) and fills in what differs.

#include <cstdint>
#include <string>

#include "lan/L3LanServices.h"
#include "lan/LanControlClient.h"

// The family's control device is open and the index names an adapter of its last discovery;
// otherwise the reason goes to the last error and the log. `badIndex` begins the index message,
// which goes on with the index and the count.
bool lan_adapter_ready(const LanFamilyRow& family, int index, const char* noHandle,
                       const char* badIndex);

class LanFamilyServices : public L3LanServices {
public:
    explicit LanFamilyServices(const LanFamilyRow& family) : m_family(family) {}
    const LanFamilyRow& family() const { return m_family; }

    int restore_factory_default(int index) override;
    int check_memory_selection(int index) override;
    int program_file(int index, LanMemoryType memoryType, const std::string& path,
                     const std::uint8_t* mac) override;
    int OrvLANOpen(int index) override;
    int read_memory(int index, int otp, std::uint32_t size, std::string& path) override;
    int eeprom_erase(int index) override;
    int get_lan_memory(int index, std::string& memory) override;
    int get_sku(int index, std::string& sku) override;
    void OrvLANClose(int index) override;
    int load_input_file(int index, int offline, LanMemoryType memoryType,
                        const std::string& path) override;
    int program_image_block(int index, LanMemoryType memoryType) override;
    int check_image_signature(int index, int read) override;
    int VerifyOTP(int index, std::uint32_t length) override;
    int VerifyEEPROM(int index, std::uint32_t length) override;
    int check_otp_writable(int index, LanAdapterRecord& record) override;
    // Registers, PHY and the MAC address text (lan/LanRegisterAccess.cpp).
    int lan_reg_read(int index, std::uint32_t address, std::uint32_t count,
                     std::uint32_t* values) override;
    int lan_reg_write(int index, std::uint32_t address, std::uint32_t count,
                      const std::uint32_t* values) override;
    int lan_phy_read(int index, LanPhyRegSpec phyRegister, std::uint32_t count,
                     std::uint16_t* values) override;
    int lan_phy_write(int index, LanPhyRegSpec phyRegister, std::uint32_t count,
                      const std::uint16_t* values) override;
    int get_mac_address(int index, std::string& mac) override;
    // Item value services (lan/LanItemServices.cpp).
    int offline_get_widgets_values(std::string sku, const std::vector<std::string>& names,
                                   std::vector<std::string>& values,
                                   const std::string& path) override;
    int get_widgets_values(int index, const std::vector<std::string>& names,
                           std::vector<std::string>& values) override;
    int set_widgets_values(int index, const std::vector<std::string>& names,
                           const std::vector<std::string>& values) override;
    int preview_set_widgets_values(int index, const std::vector<std::string>& names,
                                   const std::vector<std::string>& values) override;
    int VerifyWidgetValues(int index, const std::string& names, std::string& result) override;

    // The steps of programming around the caller's changes to the image: the memory state
    // refreshed, the target selected and its signature gate passed, the image filled with what the
    // device holds and the file loaded over it (`loadFailure` is logged when the file does not
    // load); `inUse` gets the memory the device configured from. Then, after the caller's
    // changes, the image written and verified.
    bool prepare_programming(int index, LanMemoryType memoryType, const std::string& path,
                             const char* loadFailure, LanMemoryType& inUse);
    bool write_programmed(int index, LanMemoryType memoryType, LanMemoryType inUse);

protected:
    // Whether an OTP holding a first image (its bytes in `otp`) leaves room for a second one.
    virtual bool second_otp_image_fits(const LanAdapterRecord& record,
                                       const std::uint8_t* otp) const = 0;
    // Loads an INI configuration file into the record's image, or refuses it.
    virtual int load_ini_file(int index, int offline, LanMemoryType memoryType,
                              const std::string& path) = 0;

private:
    bool adapter_ready(int index, const char* noHandle, const char* badIndex) const {
        return lan_adapter_ready(m_family, index, noHandle, badIndex);
    }
    // Step 4 of programming: the image the device holds now, so bytes past a shorter file keep
    // their values.
    bool fill_image_from_device(int index);

    const LanFamilyRow& m_family;
};

// Closes every adapter of the family (open ones become closed, every record lets go of its
// family object) and the family's control device; logs "`name` : Success".
void lan_close_all(const LanFamilyRow& family, const char* name);

// Erases the whole EEPROM of adapter `index` (of the family in the table), logging the outcome:
// 1, or 0 with the reason in the adapter's last error (none when the adapter has no family
// object).
int EraseLanEeprom(int index);
