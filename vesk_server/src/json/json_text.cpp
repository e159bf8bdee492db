#include "json/json_text.hpp"

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

namespace vesk::detail {
namespace json = boost::json;
using boost::system::error_code;

namespace {

// Accepts every token and keeps none: the parser alone checks the grammar,
// the depth, the escapes and the numbers.
struct Checker {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t, error_code&) { return true; }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t, error_code&) { return true; }
    bool on_key_part(json::string_view, std::size_t, error_code&) { return true; }
    bool on_key(json::string_view, std::size_t, error_code&) { return true; }
    bool on_string_part(json::string_view, std::size_t, error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, error_code&) { return true; }
    bool on_number_part(json::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, error_code&) { return true; }
    bool on_double(double, json::string_view, error_code&) { return true; }
    bool on_bool(bool, error_code&) { return true; }
    bool on_null(error_code&) { return true; }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }
};

// Builds the value as the library's own parser does, except for numbers with
// a fraction or an exponent: the library's fast conversion can land several
// steps away from the nearest double (1.8446744073709546e53 read back as
// ...542e53). Those are converted again from their text, correctly rounded.
class ValueBuilder {
public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    json::value_stack stack;

    bool on_document_begin(error_code&) {
        stack.reset();
        return true;
    }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t n, error_code&) {
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t n, error_code&) {
        stack.push_array(n);
        return true;
    }
    bool on_key_part(json::string_view part, std::size_t, error_code&) {
        stack.push_chars(part);
        return true;
    }
    bool on_key(json::string_view last, std::size_t, error_code&) {
        stack.push_key(last);
        return true;
    }
    bool on_string_part(json::string_view part, std::size_t, error_code&) {
        stack.push_chars(part);
        return true;
    }
    bool on_string(json::string_view last, std::size_t, error_code&) {
        stack.push_string(last);
        return true;
    }
    bool on_number_part(json::string_view part, error_code&) {
        number_.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t value, json::string_view, error_code&) {
        number_.clear();
        stack.push_int64(value);
        return true;
    }
    bool on_uint64(std::uint64_t value, json::string_view, error_code&) {
        number_.clear();
        stack.push_uint64(value);
        return true;
    }
    bool on_double(double value, json::string_view last, error_code&) {
        number_.append(last.data(), last.size());
        double exact = 0;
        const auto [end, failure] =
            std::from_chars(number_.data(), number_.data() + number_.size(), exact);
        // Out of range (1e400, 1e-400): keep the library's infinity or zero.
        if (failure == std::errc() && end == number_.data() + number_.size())
            value = exact;
        number_.clear();
        stack.push_double(value);
        return true;
    }
    bool on_bool(bool value, error_code&) {
        stack.push_bool(value);
        return true;
    }
    bool on_null(error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }

private:
    std::string number_;
};

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// The grammar puts no bound on an exponent, but the parser refuses one past
// an int's range. Such a text is read again with every exponent of ten or
// more significant digits cut to 999999999: a number whose text is shorter
// than some 999,999,000 bytes (a message is far shorter) is infinity or zero
// with either exponent, so no value changes. Only a run of digits after
// "<digit>e" outside strings is cut, and to digits, so whether the text is
// JSON does not change either.
template <class Handler>
void writeCuttingLongExponents(json::basic_parser<Handler>& parser, std::string_view text,
                               error_code& ec) {
    constexpr std::string_view cut = "999999999";
    std::size_t fed = 0;
    const auto feed = [&](std::string_view piece, bool more) {
        // Less than all of a piece: the value ended before it.
        if (parser.write_some(more, piece.data(), piece.size(), ec) < piece.size() && !ec)
            ec = json::error::extra_data;
        return !ec;
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at)
                if (text[at] == '\\')
                    ++at;
            continue;
        }
        if ((text[at] != 'e' && text[at] != 'E') || at == 0 || !isDigit(text[at - 1]))
            continue;
        std::size_t digits = at + 1;
        if (digits < text.size() && (text[digits] == '+' || text[digits] == '-'))
            ++digits;
        std::size_t significant = digits;
        while (significant < text.size() && text[significant] == '0') ++significant;
        std::size_t end = significant;
        while (end < text.size() && isDigit(text[end])) ++end;
        if (end - significant > cut.size()) {
            if (!feed(text.substr(fed, digits - fed), true) || !feed(cut, true))
                return;
            fed = end;
        }
        at = end - 1;
    }
    feed(text.substr(fed), false);
}

template <class Handler>
void parseWith(json::basic_parser<Handler>& parser, std::string_view text) {
    error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size())
        ec = json::error::extra_data;
    if (ec == json::error::exponent_overflow) {
        parser.reset();
        ec = {};
        writeCuttingLongExponents(parser, text, ec);
    }
    if (ec)
        throw std::runtime_error("invalid JSON: " + ec.message());
}

json::parse_options parseOptions() {
    json::parse_options options;
    options.max_depth = maxNestingDepth;
    return options;
}

}  // namespace

void checkJson(std::string_view text) {
    json::basic_parser<Checker> parser(parseOptions());
    parseWith(parser, text);
}

json::value parseJson(std::string_view text) {
    json::basic_parser<ValueBuilder> parser(parseOptions());
    parseWith(parser, text);
    return parser.handler().stack.release();
}

namespace json_text {

std::size_t skipString(std::string_view text, std::size_t at, bool& escaped) noexcept {
    const char* const begin = text.data();
    const char* cursor = begin + at + 1;
    for (;;) {
        const char* quote = static_cast<const char*>(
            std::memchr(cursor, '"', text.size() - static_cast<std::size_t>(cursor - begin)));
        // A quote closes the string unless an odd run of backslashes escapes it.
        std::size_t backslashes = 0;
        while (quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
        if (!escaped && std::memchr(cursor, '\\', static_cast<std::size_t>(quote - cursor)))
            escaped = true;
        if (backslashes % 2 == 0)
            return static_cast<std::size_t>(quote - begin) + 1;
        cursor = quote + 1;
    }
}

std::size_t skipValue(std::string_view text, std::size_t at, bool& spaced) noexcept {
    const char first = text[at];
    if (first == '"') {
        bool escaped = false;
        return skipString(text, at, escaped);
    }
    if (first != '{' && first != '[') {
        while (at < text.size() && !isSpace(text[at]) && text[at] != ',' && text[at] != '}' &&
               text[at] != ']')
            ++at;
        return at;
    }
    std::size_t depth = 0;
    for (;;) {
        const char c = text[at];
        if (c == '"') {
            bool escaped = false;
            at = skipString(text, at, escaped);
            continue;
        }
        ++at;
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0)
                return at;
        } else if (isSpace(c)) {
            spaced = true;
        }
    }
}

void appendCompact(std::string& out, std::string_view value) {
    out.reserve(out.size() + value.size());
    std::size_t at = 0;
    while (at < value.size()) {
        const char c = value[at];
        if (c == '"') {
            bool escaped = false;
            const std::size_t end = skipString(value, at, escaped);
            out.append(value.substr(at, end - at));
            at = end;
            continue;
        }
        if (!isSpace(c))
            out.push_back(c);
        ++at;
    }
}

}  // namespace json_text
}  // namespace vesk::detail
