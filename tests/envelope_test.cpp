#include "detail/envelope.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <set>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "detail/client_id.hpp"

namespace {
namespace json = boost::json;
using vesk::detail::decodeEnvelope;
using vesk::detail::encodeEnvelope;

TEST(Envelope, DecodesEventAndDataAndIgnoresOtherMembers) {
    const auto envelope =
        decodeEnvelope(R"({"x":1,"event":"ORDER","data":{"b":1,"a":[true,null]}})");
    EXPECT_EQ(envelope.event, "ORDER");
    EXPECT_EQ(json::serialize(envelope.data), R"({"b":1,"a":[true,null]})");
    EXPECT_TRUE(decodeEnvelope(R"({"event":"ORDER"})").data.is_null());
}

TEST(Envelope, RejectsWhatIsNotAnEnvelope) {
    for (const char* text : {"", "  ", "{", "[1]", "\"ORDER\"", "42", "null", R"({"data":1})",
                             R"({"event":null})", R"({"event":5})", R"({"event":["ORDER"]})",
                             R"({"event":"A"} x)", R"({"event":"\ud800"})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decodeEnvelope(text), std::runtime_error);
    }
}

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Envelope, AcceptsNestingUpToTheLimitAndRejectsDeeper) {
    const auto limit = vesk::detail::maxNestingDepth;
    const auto deep = decodeEnvelope(R"({"event":"E","data":)" + nested(limit - 1) + "}");
    EXPECT_EQ(encodeEnvelope("E", deep.data), R"({"event":"E","data":)" + nested(limit - 1) + "}");
    EXPECT_THROW(decodeEnvelope(R"({"event":"E","data":)" + nested(limit) + "}"),
                 std::runtime_error);
}

TEST(Envelope, EncodesEventFirstDataSecondCompactly) {
    EXPECT_EQ(encodeEnvelope("ORDER", nullptr), R"({"event":"ORDER","data":null})");
    EXPECT_EQ(encodeEnvelope("A\"B", json::parse(R"({ "z" : 1 , "a" : [ 1 , "\u00e9" ] })")),
              R"({"event":"A\"B","data":{"z":1,"a":[1,"é"]}})");
}

TEST(Envelope, NumbersReadBackAsTheSameValue) {
    for (const char* number : {"0", "-1", "9223372036854775807", "18446744073709551615", "2.5",
                               "-0.0", "1e-400", "123456789012345678901234567890", "1e300"}) {
        SCOPED_TRACE(number);
        const auto envelope = decodeEnvelope(std::string(R"({"event":"N","data":)") + number + "}");
        const auto written = encodeEnvelope("N", envelope.data);
        EXPECT_EQ(json::parse(written).at("data"), envelope.data);
    }
}

TEST(Envelope, RealsAreReadCorrectlyRounded) {
    // Shortest texts of doubles across the whole range, as a JavaScript peer
    // writes them: each must come back as exactly that double.
    std::uint64_t bits = 88172645463325252ull;
    for (int i = 0; i < 20000; ++i) {
        bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
        double number;
        std::memcpy(&number, &bits, sizeof number);
        if (!std::isfinite(number))
            continue;
        char text[32];
        *std::to_chars(text, text + sizeof text, number).ptr = '\0';
        if (!std::strpbrk(text, ".e"))
            continue;  // written as an integer: read as one
        const auto envelope = decodeEnvelope(std::string(R"({"event":"N","data":)") + text + "}");
        ASSERT_TRUE(envelope.data.is_double()) << text;
        ASSERT_EQ(envelope.data.get_double(), number) << text;
        EXPECT_EQ(decodeEnvelope(encodeEnvelope("N", envelope.data)).data.get_double(), number);
    }
    EXPECT_EQ(decodeEnvelope(R"({"event":"N","data":1.8446744073709546e+53})").data.get_double(),
              1.8446744073709546e+53);
}

TEST(Envelope, RefusesToWriteNumbersJsonCannotHold) {
    const auto huge = decodeEnvelope(R"({"event":"N","data":{"a":[1e400]}})");
    EXPECT_THROW(encodeEnvelope("N", huge.data), std::domain_error);
    EXPECT_THROW(encodeEnvelope("N", std::numeric_limits<double>::quiet_NaN()), std::domain_error);
}

TEST(ClientId, IsARandomVersion4UuidInLowerCase) {
    const std::regex layout("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 2000; ++i) {
        const auto id = vesk::detail::drawClientId();
        ASSERT_TRUE(std::regex_match(id, layout)) << id;
        seen.insert(id);
        variants.insert(id[19]);
    }
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(variants.size(), 4u);  // every variant digit turns up: the low bits are random
}

}  // namespace
