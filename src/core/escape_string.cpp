// Percent-encoding and decoding for URLs, queries and magnet links.
#include "quillon/escape_string.hpp"

#include "quillon/hex.hpp"
#include "quillon/parse_url.hpp"

namespace quillon {

namespace {

// Bytes that may stand unescaped. Offset 0 keeps everything a URL may hold, offset 10 what a
// path may hold ("/" on), offset 11 what a query value may hold ("-" on).
constexpr std::string_view escape_table =
    "%+;?:@=&,$/-_!.~*()ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int path_offset = 10;
constexpr int query_value_offset = 11;

bool in_table(char c, int offset)
{
    return c != '\0' && escape_table.substr(std::size_t(offset)).find(c) != std::string_view::npos;
}

void append_escaped(std::string& out, char c)
{
    char digits[3];
    to_hex({&c, 1}, digits);
    out += '%';
    out.append(digits, 2);
}

// The byte of the escape "%xx" (either case) at `i`; -1 when no complete escape starts there.
int escaped_byte_at(std::string_view text, std::size_t i)
{
    if (text[i] != '%' || i + 2 >= text.size()) return -1;
    int const high = hex_digit_value(text[i + 1]);
    int const low = hex_digit_value(text[i + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Whether the byte at `i` of a URL path must be escaped: it lies outside the table, or it is a
// '%' that starts no valid escape.
bool path_byte_needs_escape(std::string_view path, std::size_t i)
{
    if (!in_table(path[i], 0)) return true;
    return path[i] == '%' && escaped_byte_at(path, i) < 0;
}

} // namespace

std::string escape_string_impl(std::string_view bytes, int offset)
{
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char const c : bytes)
    {
        if (in_table(c, offset))
            out += c;
        else
            append_escaped(out, c);
    }
    return out;
}

std::string escape_string(std::string_view bytes) { return escape_string_impl(bytes, query_value_offset); }

std::string escape_path(std::string_view bytes) { return escape_string_impl(bytes, path_offset); }

std::string escape_url_path_if_needed(std::string_view url)
{
    error_code ec;
    url_components const parts = parse_url_components(url, ec);
    if (ec) return std::string(url);

    std::string_view const path = parts.path;
    bool needs_escape = false;
    for (std::size_t i = 0; i < path.size() && !needs_escape; ++i) needs_escape = path_byte_needs_escape(path, i);
    if (!needs_escape) return std::string(url);

    // Escaping only what must be escaped keeps existing escapes and the query's '?', '=' and '&'
    // intact; a blanket path escape would turn "%20" into "%2520" and break every query.
    std::string out = parts.protocol + "://";
    if (!parts.auth.empty()) out += parts.auth + "@";
    bool const ipv6 = parts.hostname.find(':') != std::string::npos;
    out += ipv6 ? "[" + parts.hostname + "]" : parts.hostname;
    if (parts.port != -1) out += ":" + std::to_string(parts.port);
    for (std::size_t i = 0; i < path.size(); ++i)
    {
        if (path_byte_needs_escape(path, i))
            append_escaped(out, path[i]);
        else
            out += path[i];
    }
    return out;
}

std::string unescape_string(std::string_view text, error_code& ec)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char const c = text[i];
        if (c == '+')
        {
            out += ' ';
        }
        else if (c != '%')
        {
            out += c;
        }
        else
        {
            int const b = escaped_byte_at(text, i);
            if (b < 0)
            {
                ec = errors::invalid_escaped_string;
                return out;
            }
            out += char(b);
            i += 2;
        }
    }
    return out;
}

} // namespace quillon
