// The flat JSON configuration file: names and values between their quotes.

#include <gtest/gtest.h>

#include "hub/services/FlatJson.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs(std::string_view text) {
    Pairs out;
    const auto read = ReadFlatJson(text);
    EXPECT_TRUE(read) << text;
    if (read) {
        for (const FlatJsonPair& p : *read) out.emplace_back(p.name, p.value);
    }
    return out;
}

TEST(FlatJsonTest, ReadsThePairsWithEitherLineEnd) {
    const Pairs expected = {{"vid", "04 24"}, {"manufacturer", "My Hub"}};
    EXPECT_EQ(pairs("{\r\n\"vid\":\"04 24\",\r\n\"manufacturer\":\"My Hub\"\r\n}"), expected);
    EXPECT_EQ(pairs("{\n\"vid\":\"04 24\",\n\"manufacturer\":\"My Hub\"\n}\n"), expected);
    EXPECT_EQ(pairs("{\"vid\" : \"04 24\" , \"manufacturer\":\"My Hub\"}"), expected);
}

TEST(FlatJsonTest, OnePairAndNone) {
    EXPECT_EQ(pairs("{\r\n\"hubpower\":\"1\"\r\n}"), (Pairs{{"hubpower", "1"}}));
    EXPECT_EQ(pairs("{\r\n}"), Pairs{});
}

TEST(FlatJsonTest, QuotesHoldCommasColonsAndBraces) {
    EXPECT_EQ(pairs("{\"manufacturer\":\"Hub, Inc. {a:b}\",\"x:y\":\"\"}"),
              (Pairs{{"manufacturer", "Hub, Inc. {a:b}"}, {"x:y", ""}}));
}

TEST(FlatJsonTest, AnythingElseIsMalformed) {
    for (const char* text : {
             "",
             "\"vid\":\"1\"",                      // no braces
             "{\"vid\":\"1\"",                     // no closing brace
             "{\"vid\":\"1\"}}",                   // more after it
             "{\"vid\" \"1\"}",                    // no colon
             "{\"vid\":1}",                        // a value without quotes
             "{\"vid\":\"1\",}",                   // a comma without a pair
             "{\"vid\":\"1\" \"pid\":\"2\"}",      // no comma
             "{\"vid\":\"1}",                      // an open quote
             "{,}",
         }) {
        EXPECT_FALSE(ReadFlatJson(text)) << text;
    }
}

}  // namespace
