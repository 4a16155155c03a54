#include "hub/access/CLibUsbHub.h"

#include <new>

std::uint8_t g_hubCount = 0;

CHubClassVirtual* GetHubInstance() {
    // Created once and never destroyed: hub records own handles and helpers up to process exit.
    static CHubClassVirtual* instance = nullptr;
    if (instance == nullptr) {
        instance = new (std::nothrow) CLibUsbHub;
    }
    return instance;
}

HubRecord* CLibUsbHub::GetHubRecord(std::uint8_t hub) {
    return hub < kMaxHubs ? &m_hubs[hub] : nullptr;
}

SpiFlashInfo* CLibUsbHub::GetSpiFlashInfo(std::uint8_t hub) {
    return hub < kMaxHubs ? &m_spiFlashInfo[hub] : nullptr;
}

std::int32_t CLibUsbHub::ReservedSlot10(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
    return 0;
}

std::int32_t CLibUsbHub::ReservedSlot27(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
    return 0;
}
