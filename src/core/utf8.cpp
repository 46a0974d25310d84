// UTF-8 decoding and encoding, and the Latin-1 and UTF-16 conversions built on them.
#include "quillon/utf8.hpp"

#include <cstdint>
#include <stdexcept>

namespace quillon {

namespace {

constexpr int replacement_character = 0xfffd;

bool is_surrogate(std::uint32_t cp) { return cp >= 0xd800 && cp <= 0xdfff; }

// The sequence length a lead byte announces; 0 when the byte cannot start a sequence.
int sequence_length(std::uint8_t lead)
{
    if ((lead & 0xe0) == 0xc0) return 2;
    if ((lead & 0xf0) == 0xe0) return 3;
    if ((lead & 0xf8) == 0xf0) return 4;
    if ((lead & 0xfc) == 0xf8) return 5;
    return 0;
}

// How many bytes at the front of text, which holds no valid sequence there, a substituting decoder
// replaces with one U+FFFD: the lead byte and the continuation bytes that still fit a valid
// sequence after it. A byte that breaks the sequence off starts the next one, so "\xE2A" keeps
// its 'A'.
std::size_t invalid_prefix_length(std::string_view text)
{
    auto const lead = static_cast<std::uint8_t>(text[0]);
    std::size_t const length = lead >= 0xc2 && lead <= 0xdf   ? 2
                               : lead >= 0xe0 && lead <= 0xef ? 3
                               : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                              : 1;
    // The second byte's range also rules out over-long forms, surrogates and values above U+10FFFF.
    std::uint8_t low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    std::uint8_t high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    std::size_t n = 1;
    for (; n < length && n < text.size(); ++n)
    {
        auto const c = static_cast<std::uint8_t>(text[n]);
        if (c < low || c > high) break;
        low = 0x80;
        high = 0xbf;
    }
    return n;
}

} // namespace

std::pair<int, int> parse_utf8_codepoint(std::string_view text)
{
    if (text.empty()) return {-1, 0};
    auto const lead = static_cast<std::uint8_t>(text[0]);
    if (lead < 0x80) return {lead, 1};

    int const length = sequence_length(lead);
    if (length == 0) return {-1, 1};
    if (text.size() < std::size_t(length)) return {-1, int(text.size())};
    // Five-byte forms were dropped from UTF-8; they are consumed whole but never decoded.
    if (length == 5) return {-1, 5};

    std::uint32_t cp = lead & (0x7f >> length);
    for (int i = 1; i < length; ++i)
    {
        auto const c = static_cast<std::uint8_t>(text[std::size_t(i)]);
        if ((c & 0xc0) != 0x80) return {-1, length};
        cp = (cp << 6) | (c & 0x3f);
    }

    static constexpr std::uint32_t smallest_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest_for_length[length] || cp > 0x10ffff || is_surrogate(cp)) return {-1, length};
    return {int(cp), length};
}

void append_code_point_utf8(std::string& out, int code_point)
{
    auto const cp = std::uint32_t(code_point);
    if (cp < 0x80)
    {
        out += char(cp);
    }
    else if (cp < 0x800)
    {
        out += char(0xc0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3f));
    }
    else if (is_surrogate(cp) || cp > 0x10ffff)
    {
        out += '_';
    }
    else if (cp < 0x10000)
    {
        out += char(0xe0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
    else
    {
        out += char(0xf0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3f));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
}

std::string latin1_to_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (char const c : bytes) append_code_point_utf8(out, static_cast<std::uint8_t>(c));
    return out;
}

std::string utf8_latin1(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty())
    {
        auto const [cp, length] = parse_utf8_codepoint(text);
        if (cp < 0 || cp > 0xff) throw std::invalid_argument("code point out of latin1 range: " + std::to_string(cp));
        out += char(cp);
        text.remove_prefix(std::size_t(length));
    }
    return out;
}

std::u16string utf8_to_wide(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    while (!text.empty())
    {
        auto const [cp, length] = parse_utf8_codepoint(text);
        if (cp < 0)
        {
            out += char16_t(replacement_character);
            text.remove_prefix(invalid_prefix_length(text));
            continue;
        }
        if (cp < 0x10000)
        {
            out += char16_t(cp);
        }
        else
        {
            out += char16_t(0xd800 + ((cp - 0x10000) >> 10));
            out += char16_t(0xdc00 + ((cp - 0x10000) & 0x3ff));
        }
        text.remove_prefix(std::size_t(length));
    }
    return out;
}

std::string wide_to_utf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        std::uint32_t cp = text[i];
        bool const high = cp >= 0xd800 && cp <= 0xdbff;
        if (high && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff)
        {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (text[i + 1] - 0xdc00u);
            ++i;
        }
        else if (is_surrogate(cp))
        {
            cp = replacement_character;
        }
        append_code_point_utf8(out, int(cp));
    }
    return out;
}

std::string transcode_code_page(std::string_view text, unsigned, unsigned) { return std::string(text); }

std::string native_to_utf8(std::string_view text) { return transcode_code_page(text, utf8_code_page, utf8_code_page); }

} // namespace quillon
