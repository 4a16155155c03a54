// Reading the adapter's driver key.

#include <cctype>
#include <deque>
#include <variant>

#include "kernel/Pnp.h"
#include "kernel/Registry.h"
#include "kernel/ndis/Ndis.h"
#include "kernel/ndis/NdisState.h"
#include "kernel/usb/DeviceTree.h"

namespace kern::ndis {

namespace {

// Opens an adapter's driver key as a handle and answers reads of it, turning each stored registry
// value into the type the caller asks for. openConfigurationEx works out the key's path from the
// adapter's device node and keeps it in a Configuration. readConfiguration looks a value up under
// that path on each call, converts it and stores the result in the handle, so the pointer it gives
// out lasts until closeConfiguration. readNetworkAddress uses the same handle but fills the
// caller's own vector.
class Configuration : public HandleObject {
public:
    static constexpr Kind kKind = Kind::Configuration;
    explicit Configuration(std::string key) : HandleObject(kKind), key_(std::move(key)) {}

    const std::string& key() const { return key_; }
    // Parameters handed out stay where they are until the handle is closed.
    ConfigurationParameter& keep(ConfigurationParameter parameter) {
        return parameters_.emplace_back(std::move(parameter));
    }

private:
    std::string key_;
    // A deque, because adding at its end leaves the existing elements where they are; a vector
    // could move them and break the pointers readConfiguration has given out.
    std::deque<ConfigurationParameter> parameters_;
};

// Digits of `base` from the start of `text` (after blanks), as far as they go; nothing when
// there is none.
std::optional<std::uint32_t> leadingNumber(const std::string& text, int base) {
    // With base 10 the text " 12abc" gives 12, as the 'a' ends the number; with base 16 it gives
    // 0x12abc.
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::uint32_t value = 0;
    // Tells a text that really says 0 from one without a digit, since value is 0 in both cases.
    bool any = false;
    for (; i < text.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) break;
        // The arithmetic is unsigned, so a number beyond 32 bits wraps round: decimal 4294967296
        // gives 0.
        value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
        any = true;
    }
    if (!any) return std::nullopt;
    return value;
}

// The requested type picks the case, and the alternative the stored value holds decides whether it
// can serve; a pairing that is not handled gives nothing, which readConfiguration reports as
// failure.
std::optional<ConfigurationParameter> convert(const RegistryValue& value, ParameterType type) {
    ConfigurationParameter parameter;
    parameter.type = type;
    switch (type) {
    case ParameterType::Integer:
    case ParameterType::HexInteger:
        if (const auto* dword = std::get_if<std::uint32_t>(&value)) {
            parameter.integer = *dword;
            return parameter;
        }
        // Numbers are often stored as text, and the requested type then chooses the base: "10"
        // gives 10 as Integer and 16 as HexInteger. A stored 32-bit number is the same for both.
        if (const auto* text = std::get_if<std::string>(&value)) {
            const std::optional<std::uint32_t> number =
                leadingNumber(*text, type == ParameterType::HexInteger ? 16 : 10);
            if (!number) return std::nullopt;
            parameter.integer = *number;
            return parameter;
        }
        return std::nullopt;
    case ParameterType::String:
        if (const auto* text = std::get_if<std::string>(&value)) {
            parameter.string = *text;
            return parameter;
        }
        return std::nullopt;
    case ParameterType::MultiString:
        if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
            // Every item keeps its own terminator, so "ab" and "c" become five characters: a, b,
            // NUL, c, NUL. An empty list gives an empty string.
            for (const std::string& item : *list) parameter.string += item + '\0';
            return parameter;
        }
        // A single string also serves as a multi-string, passed on without an added terminator.
        if (const auto* text = std::get_if<std::string>(&value)) {
            parameter.string = *text;
            return parameter;
        }
        return std::nullopt;
    case ParameterType::Binary:
        if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value)) {
            parameter.binary = *bytes;
            return parameter;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::string adapterDriverKeyPath(const Adapter& adapter) {
    const std::optional<DeviceNodeInfo> node = deviceNode(deviceNodeOf(*adapter.physicalDevice));
    // An empty path stands for a missing node or driver key; openConfigurationEx turns it into a
    // failure.
    if (!node || node->driverKey.empty()) return {};
    return std::string(kMachineSystemKey) + "\\Control\\Class\\" + node->driverKey;
}

NdisStatus openConfigurationEx(const ConfigurationObject* object, NdisHandle* configurationHandle) {
    *configurationHandle = nullptr;
    if (!object || !headerAccepted(&object->header, object_type::kConfigurationObject)) {
        return status::kInvalidParameter;
    }
    const Adapter& adapter = handleAs<Adapter>(object->ndisHandle, "NdisOpenConfigurationEx");
    const std::string key = adapterDriverKeyPath(adapter);
    // The key must exist when the handle is opened; later reads only report a missing value.
    if (key.empty() || !registryKeyExists(key)) return status::kFailure;
    auto* configuration = newInPool<Configuration>(kConfigurationTag, key);
    if (!configuration) return status::kResources;
    *configurationHandle = handleOf(*configuration);
    return status::kSuccess;
}

void closeConfiguration(NdisHandle configurationHandle) {
    // Destroys the kept parameters too, so every pointer readConfiguration gave out for this
    // handle ends here.
    deleteInPool(&handleAs<Configuration>(configurationHandle, "NdisCloseConfiguration"));
}

void readConfiguration(NdisStatus* result, ConfigurationParameter** parameter,
                       NdisHandle configurationHandle, std::string_view keyword,
                       ParameterType type) {
    auto& configuration = handleAs<Configuration>(configurationHandle, "NdisReadConfiguration");
    *parameter = nullptr;
    *result = status::kFailure;
    const std::optional<RegistryValue> value = registryValue(configuration.key(), keyword);
    if (!value) return;
    std::optional<ConfigurationParameter> converted = convert(*value, type);
    if (!converted) return;
    *parameter = &configuration.keep(std::move(*converted));
    *result = status::kSuccess;
}

void readNetworkAddress(NdisStatus* result, std::vector<std::uint8_t>* address,
                        NdisHandle configurationHandle) {
    auto& configuration = handleAs<Configuration>(configurationHandle, "NdisReadNetworkAddress");
    *result = status::kFailure;
    // Cleared up front, so the caller finds an empty address after any failure below.
    address->clear();
    const std::optional<RegistryValue> value = registryValue(configuration.key(), "NetworkAddress");
    const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
    if (!text) return;
    std::string digits;
    for (char c : *text) {
        // Separators are dropped wherever they stand, so "00-1A-2B-3C-4D-5E" and "001A2B3C4D5E"
        // give the same six bytes; any other character that is not a hex digit refuses the whole
        // value.
        if (c == '-' || c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return;
        digits += c;
    }
    // Six bytes of two digits each; a shorter or longer address is refused, not padded or cut.
    if (digits.size() != 12) return;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < 12; i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    *address = std::move(bytes);
    *result = status::kSuccess;
}

}  // namespace kern::ndis
