/*
 * Gives item code access to the widget maps, the block under construction and the file helpers by
 * forwarding to g_hubServices and to free functions. The block is shared state: NewOtpBinConfig
 * must run before appending, finishing or writing it to a file, because those calls dereference
 * the pointer.
 */
#include "hub/services/ServicesItemHost.h"

#include "hub/services/FileHelpers.h"
#include "hub/services/L3Services.h"
#include "hub/services/OtpBinConfig.h"

// Returns a reference to the global map, so later changes to it show through.
const WidgetAddressMap& ServicesItemHost::widgetAddressMap() {
    return g_hubServices.m_widgetAddressMap;
}

const WidgetMaskMap& ServicesItemHost::widgetMaskMap() {
    return g_hubServices.m_widgetMaskMap;
}

// The block of an earlier call that nobody took is replaced.
void ServicesItemHost::NewOtpBinConfig() {
    DeleteOtpBinConfig(g_hubServices.m_pOtpBinConfig);
    g_hubServices.m_pOtpBinConfig = new COtpBinConfig;
}

std::int32_t ServicesItemHost::OtpBlockAppend(std::uint32_t address, std::uint32_t value,
                                              const std::uint8_t* bytes) {
    return ::OtpBlockAppend(address, value, *g_hubServices.m_pOtpBinConfig, bytes);
}

std::int32_t ServicesItemHost::OtpBlockFinish() {
    return ::OtpBlockFinish(*g_hubServices.m_pOtpBinConfig);
}

std::int32_t ServicesItemHost::CreateOtpBinFile(const std::string& path) {
    return ::CreateOtpBinFile(*g_hubServices.m_pOtpBinConfig, path);
}

std::span<const std::uint8_t> ServicesItemHost::OtpBlockBytes() {
    const COtpBinConfig* const block = g_hubServices.m_pOtpBinConfig;
    // Without a block the caller gets an empty span. Otherwise the span is a view, not a copy, and
    // must not be used after NewOtpBinConfig replaces the block.
    if (block == nullptr) return {};
    return {block->m_pBinConfig, block->m_wDataOffset};
}

std::int32_t ServicesItemHost::ReadBinfile(const std::string& path, std::span<std::uint8_t> buffer,
                                           std::uint32_t& bytesRead) {
    // The leading :: is essential: the member takes the same arguments, so an unqualified call
    // would recurse endlessly.
    return ::ReadBinfile(path, buffer, bytesRead);
}

std::int32_t ServicesItemHost::WriteBinfile(const std::string& path,
                                            std::span<const std::uint8_t> bytes) {
    return ::WriteBinfile(path, bytes);
}

std::string ServicesItemHost::GetCurrentDirWithSlash() {
    return ::GetCurrentDirWithSlash();
}
