// Tests of the XML tokenizer: documents in, token sequences out.
#include "quillon/aux/xml_parse.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quillon::aux::xml_parse;
using quillon::aux::xml_token;

// One callback call of xml_parse, held as owned strings so that it can outlive the input.
struct token
{
    xml_token kind;
    std::string text;
    std::string value;
    bool operator==(token const&) const = default;
};

// GoogleTest uses this to print tokens when a comparison fails.
std::ostream& operator<<(std::ostream& os, token const& t)
{
    return os << '{' << static_cast<int>(t.kind) << ", \"" << t.text << "\", \"" << t.value << "\"}";
}

// Runs the tokenizer over the input and keeps its tokens in the order of the calls. The callback
// gets views, so the text is copied here.
std::vector<token> tokens_of(std::string_view input)
{
    std::vector<token> out;
    xml_parse(input, [&](xml_token kind, std::string_view text, std::string_view value) {
        out.push_back({kind, std::string(text), std::string(value)});
    });
    return out;
}

constexpr auto start = xml_token::start_tag;
constexpr auto end = xml_token::end_tag;
// A tag closed by "/>" gives this one token and no end_tag after it.
constexpr auto empty = xml_token::empty_tag;
constexpr auto decl = xml_token::declaration;
// Text outside tags, with its blanks kept and entities such as &amp; left as they are. CDATA
// content arrives as this kind too.
constexpr auto str = xml_token::string;
// Follows the token of the tag it belongs to, be that a start, empty or end tag or a declaration.
// In these cases it is the only kind that fills value.
constexpr auto attr = xml_token::attribute;
constexpr auto comment = xml_token::comment;
// Here text is a fixed message, not a piece of the input.
constexpr auto error = xml_token::parse_error;
// What is left in a tag when a name has no '=' after it, as with "checked" below.
constexpr auto rest = xml_token::tag_rest;

struct xml_case
{
    char const* name;
    std::string_view input;
    // The whole sequence: a token too many after an error fails the case just as a missing one
    // does.
    std::vector<token> expected;
};

// Errors come in two strengths. A bad attribute ends only its own tag: after the unquoted value in
// "<a v=1 w=\"2\"><b>" the w is dropped, but <b> is still reported. An invalid declaration, an
// invalid comment or an unexpected end is the last token, so the "x" after "<!-->" never appears.
// A tag ends at the first '>', even between quotes: "<a v=\"1>2\">" loses its end quote, and the
// rest, 2\">, becomes text. When two names precede '=', the first one gets the value.
std::vector<xml_case> const cases = {
    {"empty input", "", {}},
    {"text only", "just text", {{str, "just text", ""}}},
    {"blank run between tags", "<a>\n  </a>", {{start, "a", ""}, {str, "\n  ", ""}, {end, "a", ""}}},
    {"element with text",
     "<root><name>x &amp; y</name></root>",
     {{start, "root", ""}, {start, "name", ""}, {str, "x &amp; y", ""}, {end, "name", ""}, {end, "root", ""}}},
    {"empty tag, bare name", "<br/>", {{empty, "br", ""}}},
    {"empty tag with attributes", "<a x=\"1\" y='2' />", {{empty, "a", ""}, {attr, "x", "1"}, {attr, "y", "2"}}},
    {"xml declaration", "<?xml version=\"1.0\"?><r/>", {{decl, "xml", ""}, {attr, "version", "1.0"}, {empty, "r", ""}}},
    {"declaration without blank", "<?xml?>", {{decl, "xml", ""}}},
    {"invalid declaration stops", "<?>after<a>", {{error, "invalid declaration tag", ""}}},
    {"apostrophes hold a double quote", "<a v='say \"hi\"'>", {{start, "a", ""}, {attr, "v", "say \"hi\""}}},
    {"unquoted value ends only the tag",
     "<a v=1 w=\"2\"><b>",
     {{start, "a", ""}, {error, "unquoted attribute value", ""}, {start, "b", ""}}},
    {"missing end quote",
     "<a v=\"1>text",
     {{start, "a", ""}, {error, "missing end quote on attribute", ""}, {str, "text", ""}}},
    {"value after blanks around '='", "<a v = \"1\">", {{start, "a", ""}, {attr, "v", "1"}}},
    {"name blank name = value", "<a x y=\"1\">", {{start, "a", ""}, {attr, "x", "1"}}},
    {"name without '='", "<a x=\"1\" checked>", {{start, "a", ""}, {attr, "x", "1"}, {rest, "checked", ""}}},
    {"quotes do not protect '>'",
     "<a v=\"1>2\">",
     {{start, "a", ""}, {error, "missing end quote on attribute", ""}, {str, "2\">", ""}}},
    {"attributes of an end tag", "</a x='1'>", {{end, "a", ""}, {attr, "x", "1"}}},
    {"lower-case CDATA holds '<'", "<a><![cdata[1 < 2]]></a>", {{start, "a", ""}, {str, "1 < 2", ""}, {end, "a", ""}}},
    {"CDATA without end", "<![CDATA[open", {{error, "unexpected end of file", ""}}},
    {"unclosed tag", "text<a b=\"1\"", {{str, "text", ""}, {error, "unexpected end of file", ""}}},
    {"lone '<' at the end", "<", {{error, "unexpected end of file", ""}}},
    {"comment", "<!-- note --><a>", {{comment, " note ", ""}, {start, "a", ""}}},
    {"empty comment", "<!---->", {{comment, "", ""}}},
    {"too short comment", "<!-->x", {{error, "invalid comment", ""}}},
    {"'>' inside a comment", "<!-- a > b -->", {{error, "invalid comment", ""}}},
};

TEST(xml_parse, documents_give_their_tokens)
{
    for (auto const& c : cases)
    {
        // Adds the name of the case to a failure message.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokens_of(c.input), c.expected);
    }
}

TEST(xml_parse, random_documents_stay_inside_the_input)
{
    // Router answers are outside input: every token of any byte soup is a view into it.
    std::string_view const alphabet = "<>/?!-=\"' \tab[]CDATcdat";
    // The fixed seed gives the same documents on each run of a build, so a failure can be
    // repeated.
    std::mt19937 random(1113);
    // Both bounds are inclusive, hence the size minus one.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int i = 0; i < 2000; ++i)
    {
        // Lengths run from 0 to 39, so the empty document and very short, cut-off ones come up 50
        // times each.
        std::string doc(static_cast<std::size_t>(i % 40), ' ');
        for (char& c : doc) c = alphabet[pick(random)];
        xml_parse(doc, [&](xml_token kind, std::string_view text, std::string_view value) {
            // Relies on tag_rest having the highest number among the kinds; one added after it
            // would need this bound moved.
            EXPECT_LE(static_cast<int>(kind), static_cast<int>(xml_token::tag_rest));
            for (std::string_view const v : {text, value})
            {
                // An error's text is a message from outside the document, and an empty view need
                // not point into it, so neither is checked.
                if (v.empty() || kind == xml_token::parse_error) continue;
                EXPECT_GE(v.data(), doc.data());
                // The end of a view may equal the end of the document, for a token that runs up to
                // the last byte.
                EXPECT_LE(v.data() + v.size(), doc.data() + doc.size());
            }
        });
    }
}

TEST(xml_parse, upnp_description_fragment)
{
    std::string_view const doc =
        "<?xml version=\"1.0\"?>\r\n"
        "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
        "<URLBase>http://192.168.0.1:5678</URLBase>"
        "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType></device>"
        "</root>";
    // The line break after the declaration is a string token of its own, while tags that touch
    // give nothing between them. A namespace declaration is treated as a plain attribute, and the
    // colons and slashes of the address have no meaning inside text.
    std::vector<token> const expected = {
        {decl, "xml", ""},
        {attr, "version", "1.0"},
        {str, "\r\n", ""},
        {start, "root", ""},
        {attr, "xmlns", "urn:schemas-upnp-org:device-1-0"},
        {start, "URLBase", ""},
        {str, "http://192.168.0.1:5678", ""},
        {end, "URLBase", ""},
        {start, "device", ""},
        {start, "deviceType", ""},
        {str, "urn:schemas-upnp-org:device:InternetGatewayDevice:1", ""},
        {end, "deviceType", ""},
        {end, "device", ""},
        {end, "root", ""},
    };
    EXPECT_EQ(tokens_of(doc), expected);
}

} // namespace
