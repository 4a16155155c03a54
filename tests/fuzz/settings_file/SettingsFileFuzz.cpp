// Settings files are edited by hand and by other programs. Whatever a file holds, reading must
// not crash, and a write must read back while leaving every other section as it was. The rules
// are run on the text in memory, as the file functions run them on what they read, so a short
// run tries many inputs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Profile.h"

namespace {

std::vector<std::pair<std::string, std::optional<std::string>>> sectionValues(std::string_view text,
                                                                              const char* section) {
    std::vector<std::pair<std::string, std::optional<std::string>>> values;
    for (const std::string& key : plat::splitProfileList(plat::lookUpProfileText(text, section, nullptr).value_or(""))) {
        values.emplace_back(key, plat::lookUpProfileText(text, section, key.c_str()));
    }
    return values;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const auto otherBefore = sectionValues(text, "B");
    const auto keys = plat::splitProfileList(plat::lookUpProfileText(text, "A", nullptr).value_or(""));
    if (const auto value = plat::lookUpProfileText(text, "A", keys.empty() ? "k" : keys.front().c_str())) {
        plat::profileIntFrom(*value, 0);
    }

    // Replace an existing key when there is one, else add one.
    const std::string key = keys.empty() ? "fuzz" : keys.front();
    if (!plat::isWritableProfileEntry("A", key, "written")) return 0;
    const std::optional<std::string> written = plat::profileTextWith(text, "A", key, "written");
    check(written.has_value());
    check(plat::lookUpProfileText(*written, "A", key.c_str()) == "written");
    check(sectionValues(*written, "B") == otherBefore);

    const std::optional<std::string> deleted = plat::profileTextWith(*written, "A", key, nullptr);
    check(deleted.has_value());
    check(!plat::lookUpProfileText(*deleted, "A", key.c_str()).has_value());
    check(sectionValues(*deleted, "B") == otherBefore);
    return 0;
}
