/*
 * Checks how an event travels as JSON text: Envelope splits a message into event name and data,
 * EnvelopeText joins the two again, and EventData turns the data into a json::value for handlers.
 * Two views of the same data are held apart throughout. As text it keeps each number's spelling,
 * even beyond the range of a double; as a value it becomes the nearest number C++ holds. Bad input
 * must end in std::runtime_error when read, and infinity or NaN in std::domain_error when written.
 * A separate test draws client ids and checks their form and spread.
 */
#include "json/envelope.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <regex>
#include <set>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "connection/client_id.hpp"
#include "json/json_text.hpp"
#include "vesk/event_data.hpp"

namespace {
namespace json = boost::json;
using vesk::EventData;
using vesk::detail::Envelope;
using vesk::detail::EnvelopeText;
using vesk::detail::writeJson;

// Pastes the data in unescaped and unchecked, so that tests can pass odd spellings and broken
// JSON. The object around it adds one level of nesting.
std::string withData(std::string_view data) {
    return R"({"event":"N","data":)" + std::string(data) + "}";
}

TEST(Envelope, DecodesEventAndDataAndIgnoresOtherMembers) {
    const Envelope envelope(R"({"x":1,"event":"ORDER","data":{"b":1,"a":[true,null]}})");
    EXPECT_EQ(envelope.event(), "ORDER");
    EXPECT_EQ(envelope.data(), R"({"b":1,"a":[true,null]})");
    // A message without data is valid and reads as if it had sent null.
    EXPECT_EQ(Envelope(R"({"event":"ORDER"})").data(), "null");
}

TEST(Envelope, RejectsWhatIsNotAnEnvelope) {
    for (const char* text :
         {"", "  ", "{", "[1]", "\"ORDER\"", "42", "null", R"({"data":1})", R"({"event":null})",
          R"({"event":5})", R"({"event":["ORDER"]})", R"({"event":"A"} x)", R"({"event":"\ud800"})",
          R"({"event":"A","data":"\ud800"})", R"({"event":"A","event":3})",
          // Numbers as RFC 8259 writes them, and nothing else.
          R"({"event":"A","data":01})", R"({"event":"A","data":-01})", R"({"event":"A","data":+1})",
          R"({"event":"A","data":-})", R"({"event":"A","data":.5})", R"({"event":"A","data":1.})",
          R"({"event":"A","data":1.e5})", R"({"event":"A","data":1e})",
          R"({"event":"A","data":1e+})", R"({"event":"A","data":0x1})",
          R"({"event":"A","data":1e99999999999999999999.5})",
          R"({"event":"A","data":1e99999999999999999999e5})",
          R"({"event":"A","data":1e+-99999999999999999999})",
          R"({"event":"A","data":01e99999999999999999999})",
          R"({"event":"A","data":[1e99999999999999999999,]})",
          R"({"event":"A","data":1e99999999999999999999} x)",
          R"({"event":"A","data":1e99999999999999999999)",
          R"({"event":"A","data":[1e99999999999999999999,"\ud800"]})"}) {
        SCOPED_TRACE(text);
        // The braces matter: with parentheses this statement would declare a variable called text
        // instead of building an Envelope from it.
        EXPECT_THROW(Envelope{text}, std::runtime_error);
    }
}

// The data goes out as the device wrote it: only the whitespace between
// tokens goes, and every number and string stays byte for byte.
TEST(Envelope, KeepsDataAsWrittenWithoutWhitespaceBetweenTokens) {
    // Stands for 9e399, beyond the largest double of about 1.8e308, so it can survive only as
    // text.
    const std::string digits400 = "9" + std::string(399, '0');
    const std::pair<std::string, std::string> cases[] = {
        {"2.50", "2.50"},
        {"1E3", "1E3"},
        {"-0", "-0"},
        {"-0.0", "-0.0"},
        {"1e400", "1e400"},
        {"-1e400", "-1e400"},
        {"1e-400", "1e-400"},
        {"1e99999999999999999999", "1e99999999999999999999"},
        {"-1E-99999999999999999999", "-1E-99999999999999999999"},
        {"0e99999999999999999999", "0e99999999999999999999"},
        {"12345678901234567890e2147483647", "12345678901234567890e2147483647"},
        {"1e+000000000000000000001", "1e+000000000000000000001"},
        {R"([ 2e99999999999999999999 , "3e99999999999999999999" ])",
         R"([2e99999999999999999999,"3e99999999999999999999"])"},
        {"123456789012345678901", "123456789012345678901"},
        {digits400, digits400},
        {"[ 1 ,\t2.50\r\n, { \"q\" : 1E3 } ]", R"([1,2.50,{"q":1E3}])"},
        {R"({ "price" : 2.5 , "id" : 123456789012345678901 })",
         R"({"price":2.5,"id":123456789012345678901})"},
        {R"("a  b, { [ \" ] }")", R"("a  b, { [ \" ] }")"},
        {R"([ "\\", "\\\"" , "\u00e9\/" ])", R"(["\\","\\\"","\u00e9\/"])"},
        {R"({"z":1,"a":2,"z":3})", R"({"z":1,"a":2,"z":3})"},
        {"\"é\"", "\"é\""},
        {"[]", "[]"},
    };
    for (const auto& [sent, kept] : cases) {
        SCOPED_TRACE(sent);
        EXPECT_EQ(Envelope(withData(sent)).data(), kept);
        // Puts whitespace around the envelope's own tokens too, since none of it may end up in the
        // data.
        EXPECT_EQ(Envelope(" {\n\"event\" : \"N\" ,\"data\" :\t" + sent + " } ").data(), kept);
    }
}

TEST(Envelope, NamesMayBeEscapedAndTheLastOfDuplicateMembersCounts) {
    const Envelope escaped(R"({"ev\u0065nt":"\u004fRDER","d\u0061ta":[1]})");
    EXPECT_EQ(escaped.event(), "ORDER");
    EXPECT_EQ(escaped.data(), "[1]");
    // The first event is a number, which would be refused alone, but the later "B" replaces it. In
    // the rejected list the order is reversed, "A" and then 3, and the message fails.
    const Envelope twice(R"({"event":5,"data":1,"event":"B","data":{ "x" : 2 }})");
    EXPECT_EQ(twice.event(), "B");
    EXPECT_EQ(twice.data(), R"({"x":2})");
}

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Envelope, AcceptsNestingUpToTheLimitAndRejectsDeeper) {
    const auto limit = vesk::detail::maxNestingDepth;
    // The limit counts the envelope's own object: limit - 1 arrays inside it make exactly the
    // limit, and one more must throw.
    EXPECT_EQ(Envelope(withData(nested(limit - 1))).data(), nested(limit - 1));
    EXPECT_THROW(Envelope{withData(nested(limit))}, std::runtime_error);
}

TEST(Envelope, WritesEventFirstDataSecondCompactly) {
    const auto text = [](std::string_view event, std::string_view data) {
        const EnvelopeText envelope(event, data);
        std::string out;
        envelope.appendTo(out);
        // size() has to announce exactly what appendTo writes, escapes included: the quote in A"B
        // takes two characters.
        EXPECT_EQ(out.size(), envelope.size());
        return out;
    };
    EXPECT_EQ(text("ORDER", "null"), R"({"event":"ORDER","data":null})");
    // Only the event name is escaped. The data goes in as it stands, which is why 2.50 keeps its
    // zero.
    EXPECT_EQ(text("A\"B", "2.50"), R"({"event":"A\"B","data":2.50})");
    EXPECT_EQ(writeJson(json::parse(R"({ "z" : 1 , "a" : [ 1 , "\u00e9" ] })")),
              R"({"z":1,"a":[1,"é"]})");
}

// What a handler that takes the value gets for each kind of number.
TEST(EventData, ValueHoldsTheNearestNumberThatCppHolds) {
    // The return type is deduced without a reference, so the caller gets a copy that outlives the
    // local text and envelope.
    const auto valueOf = [](std::string_view data) {
        const std::string text = withData(data);
        const Envelope envelope(text);
        return EventData(envelope).value();
    };
    EXPECT_EQ(valueOf("2.50"), json::value(2.5));
    EXPECT_EQ(valueOf("1E3"), json::value(1000.0));
    // Whole numbers stay exact up to the largest signed and unsigned 64-bit values; the 21 digits
    // below exceed both and become the nearest double. A number with an exponent, such as 1E3, is
    // a double even when whole.
    EXPECT_EQ(valueOf("9223372036854775807"), json::value(INT64_MAX));
    EXPECT_EQ(valueOf("18446744073709551615"), json::value(UINT64_MAX));
    EXPECT_EQ(valueOf("123456789012345678901"), json::value(1.2345678901234568e20));
    EXPECT_EQ(valueOf("1e400"), json::value(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(valueOf("-1e400"), json::value(-std::numeric_limits<double>::infinity()));
    // However far the exponent: infinity, or zero keeping the mantissa's sign.
    const std::pair<std::string_view, double> farOut[] = {
        {"1e99999999999999999999", std::numeric_limits<double>::infinity()},
        {"-2.5E+99999999999999999999", -std::numeric_limits<double>::infinity()},
        {"12345678901234567890e2147483647", std::numeric_limits<double>::infinity()},
        {"1e-99999999999999999999", 0.0},
        {"-1e-99999999999999999999", -0.0},
        {"0e99999999999999999999", 0.0},
        {"-0.0e99999999999999999999", -0.0},
    };
    for (const auto& [text, number] : farOut) {
        SCOPED_TRACE(text);
        const json::value value = valueOf(text);
        ASSERT_TRUE(value.is_double());
        EXPECT_EQ(value.get_double(), number);
        // Compared separately because -0.0 == 0.0 holds, so the check above would miss a lost
        // sign.
        EXPECT_EQ(std::signbit(value.get_double()), std::signbit(number));
    }
    // The exponent has many digits but a value of 1: its length alone must not push the number to
    // infinity.
    EXPECT_EQ(valueOf("1e+000000000000000000001"), json::value(10.0));
    EXPECT_EQ(valueOf(R"(["1e99999999999999999999"])"),
              json::parse(R"(["1e99999999999999999999"])"));
    EXPECT_EQ(valueOf(R"({"b":[1,"x"],"a":null})"), json::parse(R"({"b":[1,"x"],"a":null})"));
}

TEST(EventData, RealsAreReadCorrectlyRounded) {
    // Shortest texts of doubles across the whole range, as a JavaScript peer
    // writes them: each must come back as exactly that double.
    std::uint64_t bits = 88172645463325252ull;
    for (int i = 0; i < 20000; ++i) {
        // A xorshift step. From a fixed nonzero start it gives the same numbers on every run, so a
        // failure can be repeated; from zero it would stay at zero.
        bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
        double number;
        std::memcpy(&number, &bits, sizeof number);
        // Random bits can also form infinity or NaN, for which JSON has no spelling.
        if (!std::isfinite(number))
            continue;
        // The longest shortest form has 24 characters, as in -2.2250738585072014e-308, leaving
        // room for the terminator that strpbrk needs.
        char text[32];
        *std::to_chars(text, text + sizeof text, number).ptr = '\0';
        if (!std::strpbrk(text, ".e"))
            continue;  // written as an integer: read as one
        const std::string message = withData(text);
        const Envelope envelope(message);
        const EventData data(envelope);
        const json::value& value = data.value();
        ASSERT_TRUE(value.is_double()) << text;
        // Compared without tolerance: being off by the last bit is the very error looked for.
        ASSERT_EQ(value.get_double(), number) << text;
    }
    const std::string message = withData("1.8446744073709546e+53");
    const Envelope envelope(message);
    EXPECT_EQ(EventData(envelope).value().get_double(), 1.8446744073709546e+53);
}

TEST(Envelope, RefusesToWriteNumbersJsonCannotHold) {
    // Parsing gives infinity here, and it sits inside an array in an object, so writeJson has to
    // check nested values too.
    EXPECT_THROW(writeJson(json::parse(R"({"a":[1e400]})")), std::domain_error);
    EXPECT_THROW(writeJson(std::numeric_limits<double>::quiet_NaN()), std::domain_error);
}

TEST(ClientId, IsARandomVersion4UuidInLowerCase) {
    const std::regex layout("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 2000; ++i) {
        const std::string id(vesk::detail::ClientId::draw().text());
        // Asserted before id[19] is read, so that position exists: 8 + 4 + 4 digits and three
        // hyphens come before the variant digit.
        ASSERT_TRUE(std::regex_match(id, layout)) << id;
        seen.insert(id);
        variants.insert(id[19]);
    }
    // The set drops repeats, so a full count means that no two draws were equal.
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(variants.size(), 4u);  // every variant digit turns up: the low bits are random
}

}  // namespace
