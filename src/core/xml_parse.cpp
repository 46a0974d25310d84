// The XML tokenizer: text, CDATA, tags, comments and attributes, reported as views.
#include "quillon/aux/xml_parse.hpp"

#include "quillon/aux/string_util.hpp"

#include <algorithm>
#include <cstddef>

namespace quillon::aux {

namespace {

// Walks the text once and reports its pieces to a callback in document order, as views into the
// text that are valid only as long as it is. xml_parse finds and classifies each tag and reports
// it, then parse_attributes reports that tag's attributes before the walk goes on. Errors found by
// xml_parse end the parse, while those in attributes end only their tag. Nesting is not checked
// and entities are passed on undecoded.
constexpr std::string_view cdata_open = "![CDATA[";
constexpr std::string_view cdata_close = "]]>";
constexpr std::string_view comment_open = "!--";

std::size_t skip_blanks(std::string_view text, std::size_t pos, std::size_t limit)
{
    while (pos < limit && is_whitespace(text[pos])) ++pos;
    return pos;
}

// Reads name="value" pairs in text[pos, limit). An error ends the tag, not the parse.
void parse_attributes(std::string_view text, std::size_t pos, std::size_t const limit, xml_callback const& callback)
{
    // Returns limit when nothing matches, which the callers below test as "not found".
    auto const in_tag = [&](std::size_t from, auto predicate) {
        auto const found = std::find_if(text.begin() + from, text.begin() + limit, predicate);
        return static_cast<std::size_t>(found - text.begin());
    };

    for (;;)
    {
        pos = skip_blanks(text, pos, limit);
        if (pos == limit) return;

        std::size_t const name_start = pos;
        std::size_t const name_end = in_tag(pos, [](char c) { return c == '=' || is_whitespace(c); });
        // Searched from name_end, so blanks before the '=' stay out of the name: a = "1" reports
        // "a".
        std::size_t const separator = in_tag(name_end, [](char c) { return c == '='; });
        if (separator == limit)
        {
            // With no '=' left there is no further attribute; in <br clear> the word "clear" is
            // reported this way.
            callback(xml_token::tag_rest, text.substr(name_start, limit - name_start), {});
            return;
        }

        pos = skip_blanks(text, separator + 1, limit);
        if (pos == limit || (text[pos] != '"' && text[pos] != '\''))
        {
            callback(xml_token::parse_error, "unquoted attribute value", {});
            return;
        }
        char const quote = text[pos];
        std::size_t const value_start = pos + 1;
        // Only the quote that opened the value closes it, so "it's" keeps its apostrophe.
        std::size_t const value_end = in_tag(value_start, [quote](char c) { return c == quote; });
        if (value_end == limit)
        {
            callback(xml_token::parse_error, "missing end quote on attribute", {});
            return;
        }
        callback(xml_token::attribute, text.substr(name_start, name_end - name_start),
                 text.substr(value_start, value_end - value_start));
        // No blank is demanded here: a="1"b="2" gives two attributes.
        pos = value_end + 1;
    }
}

} // namespace

void xml_parse(std::string_view const text, xml_callback const& callback)
{
    std::size_t pos = 0;
    for (;;)
    {
        std::size_t const open = text.find('<', pos);
        // When no '<' is left, open is npos and the minimum turns it into the end of the text, so
        // trailing text is still reported.
        std::size_t const text_end = std::min(open, text.size());
        if (text_end > pos) callback(xml_token::string, text.substr(pos, text_end - pos), {});
        if (open == std::string_view::npos) return;
        pos = open + 1;

        std::string_view const rest = text.substr(pos);
        // Tested before the tag scan, because CDATA content may hold '<' and '>' of its own.
        if (rest.size() > cdata_open.size() && string_begins_no_case(cdata_open, rest))
        {
            std::size_t const content = pos + cdata_open.size();
            std::size_t const close = text.find(cdata_close, content);
            if (close == std::string_view::npos)
            {
                callback(xml_token::parse_error, "unexpected end of file", {});
                return;
            }
            // Reported even when empty, unlike plain text between tags.
            callback(xml_token::string, text.substr(content, close - content), {});
            pos = close + cdata_close.size();
            continue;
        }

        std::size_t const name_start = pos;
        std::size_t name_end = name_start;
        while (name_end < text.size() && text[name_end] != '>' && !is_whitespace(text[name_end])) ++name_end;
        std::size_t const tag_end = text.find('>', name_end);
        if (tag_end == std::string_view::npos)
        {
            callback(xml_token::parse_error, "unexpected end of file", {});
            return;
        }
        // tag_end > name_start - 1, so the byte before '>' is inside the tag or is the '<'.
        char const last = text[tag_end - 1];
        auto const name = [&](std::size_t from, std::size_t to) { return text.substr(from, to - from); };

        // End tags are tested first, so "</a/>" counts as an end tag and not as an empty one.
        if (name_end > name_start && text[name_start] == '/')
        {
            callback(xml_token::end_tag, name(name_start + 1, name_end), {});
            parse_attributes(text, name_end, tag_end, callback);
        }
        else if (last == '/')
        {
            // "<a/>": the slash ends the name when no blank separates them.
            std::size_t const slash = tag_end - 1;
            // In "<a/>" name_end is 3 and slash is 2, so the name is "a"; in "<a />" name_end is 2
            // and already ends it.
            callback(xml_token::empty_tag, name(name_start, std::min(name_end, slash)), {});
            parse_attributes(text, std::min(name_end, slash), slash, callback);
        }
        else if (text[name_start] == '?' && last == '?')
        {
            std::size_t const question = tag_end - 1;
            // In "<?>" a single '?' would have to both open and close the declaration.
            if (question == name_start)
            {
                callback(xml_token::parse_error, "invalid declaration tag", {});
                return;
            }
            callback(xml_token::declaration, name(name_start + 1, std::min(name_end, question)), {});
            parse_attributes(text, std::min(name_end, question), question, callback);
        }
        else if (text.substr(name_start, tag_end - name_start).starts_with(comment_open))
        {
            // The '>' must lie past "<!--" plus "--" so that the two dashes are not shared.
            if (tag_end - open < 6 || text[tag_end - 1] != '-' || text[tag_end - 2] != '-')
            {
                callback(xml_token::parse_error, "invalid comment", {});
                return;
            }
            // The shortest comment accepted, "<!---->", has tag_end 6 and open 0, which makes this
            // an empty view from 4 to 4.
            callback(xml_token::comment, name(name_start + comment_open.size(), tag_end - 2), {});
        }
        else
        {
            // Other markup lands here too: <!DOCTYPE html> is a start tag named "!DOCTYPE",
            // followed by "html" as tag_rest.
            callback(xml_token::start_tag, name(name_start, name_end), {});
            parse_attributes(text, name_end, tag_end, callback);
        }
        pos = tag_end + 1;
    }
}

} // namespace quillon::aux
