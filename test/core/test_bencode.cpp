// The bencode writer.
#include "quillon/bencode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_view_literals;
using quillon::entry;

namespace {

// Writes e into both buffer kinds, checks they agree and that the count matches what was appended.
std::string encoded(entry const& e)
{
    std::string text = "prefix";
    int const n = quillon::bencode(text, e);
    EXPECT_EQ(text.substr(0, 6), "prefix");
    EXPECT_EQ(n, static_cast<int>(text.size()) - 6);

    std::vector<char> bytes;
    EXPECT_EQ(quillon::bencode(bytes, e), n);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text.substr(6));
    return text.substr(6);
}

} // namespace

TEST(bencode, scalars)
{
    struct row { entry value; std::string_view bytes; };
    row const rows[] = {
        {entry(), "0:"},
        {entry(0), "i0e"},
        {entry(-1), "i-1e"},
        {entry(1234567890123), "i1234567890123e"},
        {entry(std::numeric_limits<std::int64_t>::min()), "i-9223372036854775808e"},
        {entry(std::numeric_limits<std::int64_t>::max()), "i9223372036854775807e"},
        {entry(""), "0:"},
        {entry("spam"), "4:spam"},
        {entry("a\0b"sv), "3:a\0b"sv},
        {entry(std::string(10, 'x')), "10:xxxxxxxxxx"},
        {entry(entry::list_t), "le"},
        {entry(entry::dictionary_t), "de"},
        {entry(entry::preformatted_t), ""},
    };
    for (auto const& r : rows) EXPECT_EQ(encoded(r.value), r.bytes) << r.value.to_string(true);
}

TEST(bencode, dictionary_keys_in_byte_order)
{
    entry e;
    e["b"] = 1;
    e["a"] = 2;
    e["ab"] = 3;
    EXPECT_EQ(encoded(e), "d1:ai2e2:abi3e1:bi1ee");
}

TEST(bencode, nested_values_and_preformatted_text)
{
    entry e;
    e["list"] = entry::list_type{entry(1), entry("x"), entry(), entry(entry::preformatted_type{'d', 'e'})};
    e["dict"]["k"] = "v";
    // Preformatted bytes are copied verbatim, even when they are not valid bencode.
    e["raw"] = entry(entry::preformatted_type{'?', '!'});
    EXPECT_EQ(encoded(e), "d4:dictd1:k1:ve4:listli1e1:x0:dee3:raw?!e");
}
