// Parsing and printing the list settings.
#include "quillon/aux/interface_lists.hpp"

#include "quillon/aux/string_util.hpp"

#include <algorithm>

namespace quillon::aux {

namespace {

// Turns comma-separated settings into vectors and prints listen entries back into text. Plain
// lists and host/port lists go through for_each_element, which hands a callback the bounds of an
// element; the two by-value functions at the end wrap those parsers. Listen interfaces need a loop
// of their own, because quotes may protect commas there; malformed elements go to errors while the
// good ones are kept. print_listen_interfaces adds the quotes and brackets that this parser takes
// off again.
constexpr auto npos = std::string_view::npos;

std::string_view trim_right(std::string_view text)
{
    while (!text.empty() && is_whitespace(text.back())) text.remove_suffix(1);
    return text;
}

// Both list parsers visit the same elements: whitespace skipped at the start of each, cut at the
// next ','. visit(pos, comma) is called once per element.
template <typename Visit>
void for_each_element(std::string_view const text, Visit visit)
{
    std::size_t pos = 0;
    while (pos < text.size())
    {
        while (pos < text.size() && is_whitespace(text[pos])) ++pos;
        // The last element has no comma, so its end is clamped to the size; pos then lands past
        // the end and stops the loop. "a,,b" yields an empty middle element, while "a," yields
        // just one element.
        std::size_t const comma = std::min(text.find(',', pos), text.size());
        visit(pos, comma);
        pos = comma + 1;
    }
}

// One trimmed, unquoted element of "listen_interfaces"; false when it is malformed.
bool parse_listen_interface(std::string_view const element, listen_interface_entry& entry)
{
    std::string_view device;
    std::string_view port_text;
    // front() needs a non-empty element; parse_listen_interfaces skips empty ones before calling.
    if (element.front() != '[')
    {
        auto const colon = element.find(':');
        if (colon == npos) return false;
        device = element.substr(0, colon);
        port_text = element.substr(colon + 1);
    }
    else
    {
        auto const close = element.find(']');
        // The size test must come before the index: for "[::1]" without a port, close + 1 is
        // already the end.
        if (close == npos || close + 1 == element.size() || element[close + 1] != ':') return false;
        device = element.substr(1, close - 1);
        port_text = element.substr(close + 2);
    }
    port_text = trim(port_text);

    std::size_t const digits = std::min(port_text.find_first_not_of("0123456789"), port_text.size());
    // Five digits at most keep the value below 100000, so the int cannot overflow before the range
    // check. "6881s" counts four digits and leaves "s" for the flags.
    if (digits < 1 || digits > 5) return false;
    int port = 0;
    for (char const c : port_text.substr(0, digits)) port = port * 10 + (c - '0');
    if (port > 65535) return false;

    entry = listen_interface_entry{std::string(trim(device)), port, false, false};
    for (char const c : trim(port_text.substr(digits)))
    {
        if (c == 's') entry.ssl = true;
        if (c == 'l') entry.local = true;
    }
    return true;
}

} // namespace

void parse_comma_list(std::string_view const text, std::vector<std::string>& out)
{
    out.clear();
    for_each_element(
        text, [&](std::size_t pos, std::size_t comma) { out.emplace_back(trim_right(text.substr(pos, comma - pos))); });
}

void parse_host_port_list(std::string_view const text, std::vector<std::pair<std::string, int>>& out)
{
    out.clear();
    for_each_element(text, [&](std::size_t pos, std::size_t comma) {
        // Searching backwards finds the port's colon even in "[::1]:80". The search may run into
        // an earlier element: in "a:1,b" the second element starts at 4 but the colon found is at
        // 1, so colon <= pos drops it. That test also drops an empty host.
        auto const colon = text.rfind(':', std::min(comma, text.size() - 1));
        if (colon == npos || colon <= pos) return;
        auto const port = parse_int(trim(text.substr(colon + 1, comma - colon - 1)));
        if (!port) return;

        auto host = trim_right(text.substr(pos, colon - pos));
        if (!host.empty() && host.front() == '[') host.remove_prefix(1);
        if (!host.empty() && host.back() == ']') host.remove_suffix(1);
        out.emplace_back(std::string(host), *port);
    });
}

std::vector<listen_interface_entry> parse_listen_interfaces(std::string_view text, std::vector<std::string>& errors)
{
    std::vector<listen_interface_entry> ret;
    while (!text.empty())
    {
        // Only a double quote at the very start of the rest protects the commas up to the next
        // double quote.
        std::size_t search_from = 0;
        // In "a,b:1",c:2 with its quotes, the closing quote is at 6, so the comma at 7 ends the
        // element. Without a closing quote the search starts at the last character.
        if (text.front() == '"') search_from = std::min(text.find('"', 1), text.size() - 1);
        auto const comma = text.find(',', search_from);

        auto element = trim(text.substr(0, comma));
        text = comma == npos ? std::string_view() : text.substr(comma + 1);

        if (element.size() > 1 && element.front() == '"' && element.back() == '"')
            element = element.substr(1, element.size() - 2);
        if (element.empty()) continue;

        listen_interface_entry entry;
        if (parse_listen_interface(element, entry))
            ret.push_back(std::move(entry));
        else
            errors.emplace_back(element);
    }
    return ret;
}

std::string print_listen_interfaces(std::vector<listen_interface_entry> const& entries)
{
    std::string ret;
    for (auto const& e : entries)
    {
        if (!ret.empty()) ret += ',';
        // A device holding a comma only reads back inside quotes; one holding a colon (IPv6
        // addresses, but any name too) or starting with '[' only inside brackets.
        bool const quoted = e.device.find(',') != npos;
        bool const bracketed = e.device.find(':') != npos || e.device.starts_with('[');
        // Quotes go outside the brackets because the parser strips them before it looks for '['.
        if (quoted) ret += '"';
        if (bracketed) ret += '[';
        ret += e.device;
        if (bracketed) ret += ']';
        ret += ':';
        ret += std::to_string(e.port);
        if (e.ssl) ret += 's';
        if (e.local) ret += 'l';
        if (quoted) ret += '"';
    }
    return ret;
}

std::vector<std::string> parse_comma_separated_string(std::string_view const text)
{
    std::vector<std::string> ret;
    parse_comma_list(text, ret);
    return ret;
}

std::vector<std::pair<std::string, int>> parse_comma_separated_string_port(std::string_view const text)
{
    std::vector<std::pair<std::string, int>> ret;
    parse_host_port_list(text, ret);
    return ret;
}

} // namespace quillon::aux
