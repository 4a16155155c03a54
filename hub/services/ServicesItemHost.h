#pragma once
// The hub services' side of the configuration items: the service object's widget maps, the
// block encoder on m_pOtpBinConfig and the file helpers. The string record builders, the raw
// memory entry reader and the OTP index belong to the family helper, which completes this class.

#include "hub/config/ConfigItemHost.h"

class ServicesItemHost : public ConfigItemHost {
public:
    const WidgetAddressMap& widgetAddressMap() override;
    const WidgetMaskMap& widgetMaskMap() override;

    void NewOtpBinConfig() override;
    std::int32_t OtpBlockAppend(std::uint32_t address, std::uint32_t value,
                                const std::uint8_t* bytes) override;
    std::int32_t OtpBlockFinish() override;
    std::int32_t CreateOtpBinFile(const std::string& path) override;
    std::span<const std::uint8_t> OtpBlockBytes() override;

    std::int32_t ReadBinfile(const std::string& path, std::span<std::uint8_t> buffer,
                             std::uint32_t& bytesRead) override;
    std::int32_t WriteBinfile(const std::string& path,
                              std::span<const std::uint8_t> bytes) override;
    std::string GetCurrentDirWithSlash() override;

protected:
    ~ServicesItemHost() = default;
};
