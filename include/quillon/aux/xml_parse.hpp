// A small non-validating XML tokenizer for UPnP device descriptions and SOAP answers.
#pragma once

#include <functional>
#include <string_view>

namespace quillon::aux {

enum class xml_token : int
{
    start_tag = 0,
    end_tag = 1,
    empty_tag = 2,
    declaration = 3,
    string = 4,
    attribute = 5,
    comment = 6,
    parse_error = 7,
    tag_rest = 8,
};

// Receives (token, text, second text); the second text is the value of an attribute and
// empty otherwise. Both texts are views into the parsed input.
using xml_callback = std::function<void(xml_token, std::string_view, std::string_view)>;

// Walks input once and reports every token in document order. No tree, no nesting checks,
// no entity decoding: problems arrive as parse_error tokens, nothing throws.
void xml_parse(std::string_view input, xml_callback const& callback);

} // namespace quillon::aux
