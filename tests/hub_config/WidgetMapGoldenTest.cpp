// Each family's map against a golden file written by hand, apart from the tables the loader
// reads, so that a slip in either shows up as a difference.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hub_config/WidgetMapDump.h"

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

// The lines only one side has, so a failure names the rows to look at.
std::string only_in(std::vector<std::string> a, std::vector<std::string> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<std::string> missing;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
    std::string text;
    for (const std::string& line : missing) {
        text += "  " + line + "\n";
    }
    return text;
}

class WidgetMapGolden : public ::testing::TestWithParam<int> {};

TEST_P(WidgetMapGolden, DumpEqualsTheGoldenFile) {
    const std::string path =
        std::string(KELTRA_TEST_DATA) + "/widget_maps/" + std::to_string(GetParam()) + ".txt";
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << "missing golden file " << path;
    const std::string golden{std::istreambuf_iterator<char>(file), {}};
    const std::string dump = dump_widget_map(GetParam());

    if (dump != golden) {
        ADD_FAILURE() << "the dump differs from " << path
                      << " (no line listed: the same lines in another order)\nonly in the dump:\n"
                      << only_in(lines(dump), lines(golden)) << "only in the golden file:\n"
                      << only_in(lines(golden), lines(dump));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, WidgetMapGolden, ::testing::Values(0, 1, 3, 4, 5),
                         [](const auto& info) { return "code" + std::to_string(info.param); });

}  // namespace
