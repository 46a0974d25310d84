// Cleaning of path elements and text taken from metadata.
#include "quillon/aux/sanitize.hpp"

#include "quillon/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace quillon::aux {

namespace {

// Characters that would hide or reorder text on screen: gone without a trace.
bool is_invisible_control(int cp)
{
    return cp == 0x061c || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e)
           || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

// Characters a file system refuses in a name.
constexpr bool is_replaced(int cp)
{
    // The second range is DEL and the C1 controls. NUL also matches, but sanitize_path_element
    // drops it before asking here.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
    switch (cp)
    {
    case '?':
    case '<':
    case '>':
    case '"':
    case '|':
    case '*':
    case ':': return true;
    default: return false;
    }
}

// Bytes written as they are without decoding, as a table: every byte of every name passes here.
constexpr auto plain_ascii = [] {
    // Bytes from 0x80 up stay false, so multi-byte sequences always go through the decoder.
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x7f; ++c) table[std::size_t(c)] = c != '/' && c != '\\' && !is_replaced(c);
    return table;
}();

// The cast matters where char is signed: a byte such as 0xe9 would otherwise give a negative
// index.
bool is_plain_ascii(char c) { return plain_ascii[static_cast<unsigned char>(c)]; }

// Longer elements are cut; the extension kept after the cut is at most this many bytes.
constexpr int max_element_characters = 240;
constexpr std::size_t max_kept_extension = 9;

} // namespace

// Appends one cleaned element to path. An element that cleans away to nothing takes its separator
// with it, unless force asks for a '_' in its place.
void sanitize_path_element(std::string& path, std::string_view element, bool force)
{
    if (element == "." && !force) return;

    bool const added_separator = !path.empty();
    if (added_separator) path += '/';

    if (element.empty())
    {
        path += '_';
        return;
    }

    // Trimming and resizing below never go back past this point, so the elements already in path
    // stay as they are.
    std::size_t const element_start = path.size();
    int characters = 0;
    std::size_t dots = 0;
    bool cut = false;
    for (std::size_t i = 0; i < element.size();)
    {
        // Runs of plain ASCII, the usual case, are copied whole while they stay short of the cut.
        if (characters < max_element_characters - 1)
        {
            // A run stops at 239 characters, leaving the 240th to the decoding branch, which is
            // where the cut is decided.
            std::size_t const limit =
                std::min(element.size(), i + std::size_t(max_element_characters - 1 - characters));
            std::size_t run = i;
            for (; run < limit && is_plain_ascii(element[run]); ++run)
            {
                if (element[run] == '.') ++dots;
            }
            if (run > i)
            {
                path.append(element.substr(i, run - i));
                characters += int(run - i);
                i = run;
                continue;
            }
        }

        // A negative cp marks bytes that do not decode; the whole stretch of length bytes becomes
        // a single '_'.
        auto const [cp, length] = parse_utf8_codepoint(element.substr(i));
        std::size_t const next = i + std::size_t(length);
        if (cp < 0)
        {
            path += '_';
            ++characters;
        }
        else if (is_invisible_control(cp) || cp == '/' || cp == '\\' || cp == 0)
        {}
        else if (is_replaced(cp))
        {
            path += '_';
            ++characters;
        }
        else
        {
            path.append(element.substr(i, std::size_t(length)));
            ++characters;
            if (cp == '.') ++dots;
            if (characters >= max_element_characters && !cut)
            {
                // The extension is kept if its dot is not yet copied and it is short enough. For
                // 300 ASCII bytes ending in ".mkv", 240 are written, the dot is at 296, and 300 -
                // 296 = 4 fits, so i jumps to 296 and the result has 244 bytes. Setting cut keeps
                // the extension's own characters from ending the loop.
                std::size_t const dot = element.rfind('.');
                if (dot == std::string_view::npos || dot < next || element.size() - dot > max_kept_extension) break;
                cut = true;
                i = dot;
                continue;
            }
        }
        i = next;
    }

    // Tested on what was written, not on the input: a ".." split by an invisible character only
    // becomes ".." after filtering. Zero bytes written, as for "/", matches too.
    std::size_t const written = path.size() - element_start;
    if (written == dots && written < 3)
    {
        path.resize(element_start);
        if (force)
            path += '_';
        else if (added_separator)
            path.pop_back();
        return;
    }

    while (path.size() > element_start && (path.back() == ' ' || path.back() == '.')) path.pop_back();
    // Longer runs of dots, or dots mixed with spaces, end up here: "..." passes the test above and
    // is then trimmed to nothing.
    if (path.size() == element_start)
    {
        if (force)
            path += '_';
        else if (added_separator)
            path.pop_back();
    }

    // An unforced first element such as "..." becomes '_' here, whereas ".." has already returned
    // with path left empty.
    if (path.empty()) path.push_back('_');
}

// Returns whether text was valid UTF-8. Valid text is not touched, so views into it stay good;
// otherwise it is replaced by a copy with '_' for each stretch that did not decode.
bool verify_encoding(std::string& text)
{
    if (text.empty()) return true;

    std::string repaired;
    repaired.reserve(text.size());
    bool valid = true;
    std::string_view rest = text;
    while (!rest.empty())
    {
        auto const [cp, length] = parse_utf8_codepoint(rest);
        if (cp < 0)
        {
            repaired += '_';
            valid = false;
        }
        else
        {
            append_code_point_utf8(repaired, cp);
        }
        rest.remove_prefix(std::size_t(length));
    }
    if (!valid) text = std::move(repaired);
    return valid;
}

} // namespace quillon::aux
