// The bencode decoder, its "bdecode" error category and the bdecode_node accessors.
#include "quillon/bdecode.hpp"

#include "quillon/aux/string_util.hpp"
#include "quillon/aux/table_error_category.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

namespace quillon {

using aux::bdecode_token;

namespace {

// Decodes bencoded bytes into one flat array of tokens, which bdecode_node then walks as a tree.
// The decoder makes a single pass with its own stack instead of recursion; a token holds its
// item's offset in the input and the distance to the item after it. No payload is copied: strings
// and integers are read from the caller's buffer when asked for, so that buffer must outlive the
// nodes. The root node owns the array, and the nodes reached from it only point into it. The
// checker for non-canonical input and the printer at the end work on the finished tree.
constexpr char const* bdecode_messages[] = {
    "no error",
    "expected digit in bencoded string",
    "expected colon in bencoded string",
    "unexpected end of file in bencoded string",
    "expected value (list, dict, int or string) in bencoded string",
    "bencoded nesting depth exceeded",
    "bencoded item count limit exceeded",
    "integer overflow",
};
// A code added to the enum without a message here, or the reverse, stops the build.
static_assert(std::size(bdecode_messages) == bdecode_errors::error_code_max);

// constinit guarantees that no run-time initialisation is needed, so static constructors in other
// files can already use the category.
constinit aux::table_error_category const bdecode_category_instance("bdecode", bdecode_messages, "Unknown error");

// One open container while decoding: its token index in the low 31 bits; the top bit is set
// while a dictionary waits for a value rather than a key.
struct frame
{
    std::uint32_t bits;

    int token() const noexcept { return int(bits & 0x7fffffffu); }
    bool value_next() const noexcept { return (bits >> 31) != 0; }
    void toggle() noexcept { bits ^= 0x80000000u; }
};

// Open containers that fit in the decoder's own stack memory; deeper limits use the heap.
constexpr int local_frames = 1024;

// Used once per input: run() first, then close(), which is needed after a success too because it
// appends the final token that the accessors rely on. The stack is borrowed and pushes are not
// checked against its size, so it must hold as many frames as the smaller of the depth limit and
// the input size.
class decoder
{
public:
    decoder(char const* begin, char const* end, std::vector<bdecode_token>& tokens, frame* stack, int depth_limit,
            std::int64_t token_budget)
        : m_begin(begin),
          m_end(end),
          m_tokens(tokens),
          m_stack(stack),
          m_depth_limit(depth_limit),
          m_budget(token_budget)
    {}

    // Decodes the root item; on failure the position of the fault is in error_at().
    bdecode_errors::error_code_enum run()
    {
        using namespace bdecode_errors;
        char const* pos = m_begin;
        if (pos == m_end) return fail(unexpected_eof, pos, pos);
        for (;;)
        {
            if (pos >= m_end) return fail(unexpected_eof, pos, pos);
            // The limit is tested before the character is looked at, so closing a container needs
            // room as well: with a limit of 1, "i5e" decodes but "le" fails at its second byte.
            if (m_depth >= m_depth_limit) return fail(depth_exceeded, pos, pos);
            // Each round adds at most one token, so the budget bounds the array that run() builds;
            // the tokens added by close() come on top.
            if (--m_budget < 0) return fail(limit_exceeded, pos, pos);

            char const c = *pos;
            frame* const top = m_depth > 0 ? &m_stack[m_depth - 1] : nullptr;
            bool const in_dict = top != nullptr && m_tokens[std::size_t(top->token())].type == bdecode_token::dict;
            // A key has to be a string, so where a key is due only a digit or the closing 'e' may
            // stand.
            if (in_dict && !top->value_next() && !aux::is_digit(c) && c != 'e') return fail(expected_digit, pos, pos);

            switch (c)
            {
            case 'd':
            case 'l':
                // The parent is switched when the child opens, not when it closes, so that it is
                // already waiting for its next key once the child has been popped.
                if (in_dict) top->toggle();
                // The array's size before the append is the index the new token is about to get.
                // The top bit is clear, so a dictionary starts out waiting for a key.
                m_stack[m_depth++] = frame{std::uint32_t(m_tokens.size())};
                // The distance to the next item is not known yet; the matching 'e' or close()
                // fills it in.
                m_tokens.emplace_back(offset(pos), c == 'd' ? bdecode_token::dict : bdecode_token::list);
                ++pos;
                break;
            case 'e': {
                if (top == nullptr) return fail(unexpected_eof, pos, pos);
                // A dictionary may not end between a key and its value, as in "d1:ae".
                if (in_dict && top->value_next()) return fail(expected_value, pos, pos);
                // The token budget keeps every distance within next_item's 29 bits.
                std::size_t const container = std::size_t(top->token());
                m_tokens.emplace_back(offset(pos), bdecode_token::end, 1);
                // The distance leads past the container's own end token. For "li5ee" the tokens
                // are list 0, integer 1 and end 2, so the list gets 3.
                m_tokens[container].next_item = std::uint32_t(m_tokens.size() - container);
                --m_depth;
                ++pos;
                break;
            }
            case 'i': {
                char const* const item = pos;
                // scan_integer() moves pos even when it fails, so the error is reported where the
                // scan stopped, while the tree ends at the start of the broken integer.
                if (auto const e = scan_integer(pos); e != no_error) return fail(e, pos, item);
                m_tokens.emplace_back(offset(item), bdecode_token::integer, 1);
                if (in_dict) top->toggle();
                break;
            }
            default: {
                if (!aux::is_digit(c)) return fail(expected_value, pos, pos);
                // Unlike an integer, a failed string stops where its scan stopped.
                if (auto const e = scan_string(pos); e != no_error) return fail(e, pos, pos);
                if (in_dict) top->toggle();
                break;
            }
            }
            if (m_depth == 0)
            {
                // Decoding ends with the root item, and bytes after it are not an error: "i1ei2e"
                // yields the first integer and a stop offset of 3.
                m_stop = pos;
                return no_error;
            }
        }
    }

    // Closes every container left open at the stop offset (a dictionary waiting for a value
    // gets an empty one), so that a failed decode still leaves a walkable tree.
    void close()
    {
        std::uint32_t const at = offset(m_stop);
        // After a success nothing is open and the loop is skipped. Otherwise the innermost
        // container is closed first, so that its tokens are already counted when the distance of
        // the one around it is worked out.
        for (; m_depth > 0; --m_depth)
        {
            frame const f = m_stack[m_depth - 1];
            std::size_t const container = std::size_t(f.token());
            if (m_tokens[container].type == bdecode_token::dict && f.value_next())
            {
                // An empty dictionary is two tokens, itself and its end, hence the distance of 2.
                // It stands in for the missing value, so that stepping from key to key still
                // works.
                m_tokens.emplace_back(at, bdecode_token::dict, 2);
                m_tokens.emplace_back(at, bdecode_token::end, 1);
            }
            // The extra 1 counts the end token appended on the next line. For the cut-off "li5e"
            // there are two tokens here, and the list gets 2 + 1 - 0 = 3.
            m_tokens[container].next_item = std::uint32_t(m_tokens.size() + 1 - container);
            m_tokens.emplace_back(at, bdecode_token::end, 1);
        }
        // This token belongs to no container. Its offset marks where the root item ends, because
        // accessors find the end of an item in the offset of a later token.
        m_tokens.emplace_back(at, bdecode_token::end, 0);
    }

    char const* error_at() const noexcept { return m_error_at; }
    char const* stop() const noexcept { return m_stop; }

private:
    // Keeps two positions apart: where the fault is reported, and where the usable part of the
    // input ends.
    bdecode_errors::error_code_enum fail(bdecode_errors::error_code_enum e, char const* at, char const* stop) noexcept
    {
        m_error_at = at;
        m_stop = stop;
        return e;
    }

    // The narrowing loses nothing, since bdecode() turns away input longer than the largest offset
    // a token can hold.
    std::uint32_t offset(char const* p) const noexcept { return std::uint32_t(p - m_begin); }

    // i, an optional '-', one or more digits, e. The value is read only when asked for.
    bdecode_errors::error_code_enum scan_integer(char const*& pos) const noexcept
    {
        using namespace bdecode_errors;
        char const* p = pos + 1;
        if (p != m_end && *p == '-') ++p;
        if (p == m_end)
        {
            pos = p;
            return unexpected_eof;
        }
        char const* const digits = p;
        while (p != m_end && aux::is_digit(*p)) ++p;
        pos = p;
        // This bounds only the length of the number. A value of 19 or 20 digits can still be too
        // large for 64 bits; it is accepted here and read as 0 by int_at().
        if (p - digits > 20) return overflow;
        if (p == m_end) return unexpected_eof;
        // The second test catches "ie" and "i-e", which have the closing letter but no digit.
        if (*p != 'e' || p == digits) return expected_digit;
        pos = p + 1;
        return no_error;
    }

    // Length digits, ':', payload. Appends the string's token and steps over the payload.
    bdecode_errors::error_code_enum scan_string(char const*& pos)
    {
        using namespace bdecode_errors;
        // The caller has already seen a digit at pos. From here on pos follows the scan, so that
        // after a failure it shows where the scan gave up.
        char const* const item = pos;
        std::int64_t length = *pos - '0';
        char const* p = pos + 1;
        pos = p;
        // Input that ends after a single digit is reported as an unexpected end; if it ends after
        // more digits, as in "12", the error is the missing colon.
        if (p == m_end) return unexpected_eof;
        while (*p != ':')
        {
            pos = p;
            if (!aux::is_digit(*p)) return expected_digit;
            int const digit = *p - '0';
            // Both tests come before the arithmetic, because signed overflow would be undefined
            // behaviour.
            if (length > std::numeric_limits<std::int64_t>::max() / 10
                || length * 10 > std::numeric_limits<std::int64_t>::max() - digit)
                return overflow;
            length = length * 10 + digit;
            ++p;
            pos = p;
            if (p == m_end) return expected_colon;
        }
        pos = p;
        // Compares the length with the bytes left after the colon instead of forming a pointer
        // that might lie beyond the buffer. In "5:abc" three bytes are left, so the string is
        // refused.
        if (length > m_end - p - 1) return unexpected_eof;
        // The prefix is the length digits and the colon: 2 for "5:", 3 for "11:". The token stores
        // this size rather than the payload's length, which follows from the next token's offset.
        std::ptrdiff_t const prefix = p + 1 - item;
        if (prefix > bdecode_token::max_prefix)
        {
            pos = p + 1;
            return limit_exceeded;
        }
        // The shortest possible prefix is 2, so the short form stores the size less 2; the long
        // form subtracts 10 to fit larger sizes into the same field.
        bool const is_short = prefix <= bdecode_token::max_short_prefix;
        m_tokens.emplace_back(offset(item), is_short ? bdecode_token::string : bdecode_token::long_string, 1,
                              std::uint32_t(prefix - (is_short ? 2 : 10)));
        pos = p + 1 + length;
        return no_error;
    }

    char const* const m_begin;
    char const* const m_end;
    // Refers to the vector of the node being filled, so the tokens outlive the decoder.
    std::vector<bdecode_token>& m_tokens;
    frame* const m_stack;
    int const m_depth_limit;
    // Signed, because it may start at zero or below; the first item is then refused.
    std::int64_t m_budget;
    // The number of frames in use; the innermost open container is at m_depth - 1.
    int m_depth = 0;
    // Stays null after a success, so error_at() has a meaning only when run() has failed.
    char const* m_error_at = nullptr;
    char const* m_stop = nullptr;
};

// Cuts a message that is too long and ends the text with a null byte; an empty span is left alone.
// With room for 8 characters, 7 of the message are kept.
void write_message(std::span<char> out, std::string_view message) noexcept
{
    if (out.empty()) return;
    std::size_t const n = std::min(message.size(), out.size() - 1);
    std::memcpy(out.data(), message.data(), n);
    out[n] = '\0';
}

} // namespace

namespace bdecode_errors {

// Found through the enum's namespace when one of its values is assigned to an error_code, as
// bdecode() does with its result.
error_code make_error_code(error_code_enum e) { return {int(e), bdecode_category()}; }

} // namespace bdecode_errors

boost::system::error_category const& bdecode_category() { return bdecode_category_instance; }

// Returns 0, or -1 with ec set. After a decoding error ret still holds the part read so far,
// closed into a walkable tree; only input that is too large leaves it empty. error_pos may be null
// and is written only on failure.
int bdecode(char const* start, char const* end, bdecode_node& ret, error_code& ec, int* error_pos, int depth_limit,
            int token_limit)
{
    ec.clear();
    // Emptying the vector keeps its capacity, so decoding repeatedly into the same node can reuse
    // its memory.
    ret.clear();
    ret.m_buffer = start;
    ret.m_buffer_size = 0;
    std::ptrdiff_t const size = end - start;
    if (size > std::ptrdiff_t(bdecode_token::max_offset))
    {
        ec = bdecode_errors::limit_exceeded;
        if (error_pos != nullptr) *error_pos = 0;
        return -1;
    }

    // Every open container needs a byte of input, so the buffer size bounds the stack too.
    int const frames = int(std::clamp<std::ptrdiff_t>(std::min<std::ptrdiff_t>(depth_limit, size), 0, size));
    // The frames are left uninitialised, which is fine because run() writes each one before
    // reading it. At four bytes per frame this takes 4 KiB of stack.
    std::array<frame, local_frames> local_stack;
    std::unique_ptr<frame[]> heap_stack;
    frame* stack = local_stack.data();
    if (frames > local_frames)
    {
        // A plain new[] leaves the frames uninitialised, where make_unique would first zero all of
        // them.
        heap_stack.reset(new frame[std::size_t(frames)]);
        stack = heap_stack.get();
    }

    // Closing open containers appends up to three tokens per level, plus the final end
    // token; the budget keeps the whole array addressable by next_item.
    std::int64_t const budget =
        std::min<std::int64_t>(token_limit, std::int64_t(bdecode_token::max_next_item) - 3 * std::int64_t(frames) - 1);

    // A first guess at the token count spares most of the vector's growth steps; each step would
    // copy every token so far into freshly allocated memory, which costs far more than the copy.
    std::int64_t const guess = std::min<std::int64_t>(size / 8 + 8, budget + 1);
    // For 800 bytes of input the guess is 108 tokens. The budget can be negative when the token
    // limit is, and the maximum keeps that from becoming a huge unsigned size.
    ret.m_tokens.reserve(std::size_t(std::max<std::int64_t>(guess, 0)));
    decoder d(start, end, ret.m_tokens, stack, depth_limit, budget);
    auto const result = d.run();
    d.close();

    // Taken only after close(), because an append may move the array and leave an earlier pointer
    // dangling.
    ret.m_root_tokens = ret.m_tokens.data();
    ret.m_token_idx = 0;
    ret.m_buffer_size = int(d.stop() - start);
    if (result == bdecode_errors::no_error) return 0;
    ec = result;
    if (error_pos != nullptr) *error_pos = int(d.error_at() - start);
    return -1;
}

// The returned node owns its tokens but still points into the given buffer. Whether decoding
// worked shows in ec, not in the node, which can hold a partial tree.
bdecode_node bdecode(std::span<char const> buffer, error_code& ec, int* error_pos, int depth_limit, int token_limit)
{
    bdecode_node ret;
    bdecode(buffer.data(), buffer.data() + buffer.size(), ret, ec, error_pos, depth_limit, token_limit);
    return ret;
}

// For callers that want no partial result: on failure the tree is discarded and the error thrown.
bdecode_node bdecode(std::span<char const> buffer, int depth_limit, int token_limit)
{
    error_code ec;
    bdecode_node ret = bdecode(buffer, ec, nullptr, depth_limit, token_limit);
    if (ec) throw system_error(ec);
    return ret;
}

// Leaves m_tokens empty, which is how the other methods recognise a node that does not own the
// array.
bdecode_node::bdecode_node(bdecode_token const* tokens, char const* buf, int len, int idx) noexcept
    : m_root_tokens(tokens), m_buffer(buf), m_buffer_size(len), m_token_idx(idx)
{}

// A copy of an owning node must point into its own copy of the tokens, or it would dangle once the
// original is gone. A copy of a non-owning node shares the same array. m_tokens has to be
// initialised before m_root_tokens, which uses it.
bdecode_node::bdecode_node(bdecode_node const& other)
    : m_tokens(other.m_tokens),
      m_root_tokens(other.m_tokens.empty() ? other.m_root_tokens : m_tokens.data()),
      m_buffer(other.m_buffer),
      m_buffer_size(other.m_buffer_size),
      m_token_idx(other.m_token_idx),
      m_last_index(other.m_last_index),
      m_last_token(other.m_last_token),
      m_size(other.m_size)
{}

// Moving a vector hands over its storage without relocating it, so the old m_root_tokens pointer
// remains correct, as do nodes already pointing into the array.
bdecode_node::bdecode_node(bdecode_node&& other) noexcept
    : m_tokens(std::move(other.m_tokens)),
      m_root_tokens(other.m_root_tokens),
      m_buffer(other.m_buffer),
      m_buffer_size(other.m_buffer_size),
      m_token_idx(other.m_token_idx),
      m_last_index(other.m_last_index),
      m_last_token(other.m_last_token),
      m_size(other.m_size)
{
    // A source that owned the tokens must not keep pointing at them, so it becomes an empty node;
    // a non-owning source stays usable.
    if (!m_tokens.empty()) other.clear();
}

bdecode_node& bdecode_node::operator=(bdecode_node const& other)
{
    if (this == &other) return *this;
    m_tokens = other.m_tokens;
    m_root_tokens = other.m_tokens.empty() ? other.m_root_tokens : m_tokens.data();
    m_buffer = other.m_buffer;
    m_buffer_size = other.m_buffer_size;
    m_token_idx = other.m_token_idx;
    m_last_index = other.m_last_index;
    m_last_token = other.m_last_token;
    m_size = other.m_size;
    return *this;
}

bdecode_node& bdecode_node::operator=(bdecode_node&& other) noexcept
{
    if (this == &other) return *this;
    m_tokens = std::move(other.m_tokens);
    m_root_tokens = other.m_root_tokens;
    m_buffer = other.m_buffer;
    m_buffer_size = other.m_buffer_size;
    m_token_idx = other.m_token_idx;
    m_last_index = other.m_last_index;
    m_last_token = other.m_last_token;
    m_size = other.m_size;
    if (!m_tokens.empty()) other.clear();
    return *this;
}

// Both string token kinds appear as string_t, so callers need not know how the prefix is stored. A
// node without a token gives none_t.
bdecode_node::type_t bdecode_node::type() const noexcept
{
    if (m_token_idx == -1) return none_t;
    switch (token().type)
    {
    case bdecode_token::dict: return dict_t;
    case bdecode_token::list: return list_t;
    case bdecode_token::string:
    case bdecode_token::long_string: return string_t;
    case bdecode_token::integer: return int_t;
    default: return type_t(token().type);
    }
}

// Matches the exact token kind, so asking for string does not match a long_string;
// is_string_token() covers both.
bool bdecode_node::is(bdecode_token::type_t t) const noexcept { return m_token_idx != -1 && token().type == t; }

// The result borrows the array and is valid only as long as the node that owns it keeps its
// tokens.
bdecode_node bdecode_node::child(int idx) const noexcept { return {m_root_tokens, m_buffer, m_buffer_size, idx}; }

// The item's raw bytes, brackets and prefix included. In "d1:ai5ee" the integer's token has offset
// 4 and the one after it 7, which gives "i5e"; for the root, the final token supplies the end.
std::span<char const> bdecode_node::data_section() const noexcept
{
    if (m_token_idx == -1) return {};
    bdecode_token const& t = token();
    std::uint32_t const stop = m_root_tokens[m_token_idx + int(t.next_item)].offset;
    return {m_buffer + t.offset, stop - t.offset};
}

std::ptrdiff_t bdecode_node::data_offset() const noexcept
{
    return m_token_idx == -1 ? -1 : std::ptrdiff_t(token().offset);
}

// Finds the i-th item by hopping from token to token; step is 1 in a list and 2 in a dictionary,
// whose items are a key and a value. The last position found is remembered, so a forward loop
// costs linear time overall, while going back starts again at the front. Since a const call writes
// this memory, threads must not share one node without locking.
int bdecode_node::item_token(int i, int step) const
{
    if (i < 0) return -1;
    int token = m_token_idx + 1;
    int item = 0;
    if (m_last_index != -1 && m_last_index <= i)
    {
        token = m_last_token;
        item = m_last_index;
    }
    for (; item < i; ++item)
    {
        for (int s = 0; s < step; ++s)
        {
            // Running into the end token means that i is too large; the remembered position is
            // left as it was.
            if (m_root_tokens[token].type == bdecode_token::end) return -1;
            token += int(m_root_tokens[token].next_item);
        }
    }
    if (m_root_tokens[token].type == bdecode_token::end) return -1;
    m_last_index = i;
    m_last_token = token;
    return token;
}

// Counts on from the remembered item, if there is one. With three items and index 2 remembered,
// the count starts at 2 and one more hop makes it 3.
int bdecode_node::count_items(int step) const
{
    int token = m_token_idx + 1;
    int item = 0;
    if (m_last_index != -1)
    {
        token = m_last_token;
        item = m_last_index;
    }
    while (m_root_tokens[token].type != bdecode_token::end)
    {
        for (int s = 0; s < step && m_root_tokens[token].type != bdecode_token::end; ++s)
            token += int(m_root_tokens[token].next_item);
        ++item;
    }
    return item;
}

bdecode_node bdecode_node::list_at(int i) const
{
    int const t = list_item(i);
    return t == -1 ? bdecode_node() : child(t);
}

int bdecode_node::list_item(int i) const
{
    bool const is_list = is(bdecode_token::list);
    // Asserts disappear in builds with NDEBUG; the test below then turns the misuse into -1, for
    // which callers give a default or an empty node.
    assert(is_list && "list accessor on a node that is not a list");
    if (!is_list) return -1;
    int const t = item_token(i, 1);
    assert(t != -1 && "list index out of range");
    return t;
}

int bdecode_node::list_size() const
{
    bool const is_list = is(bdecode_token::list);
    assert(is_list && "list_size on a node that is not a list");
    if (!is_list) return 0;
    // The tokens do not change once decoded, so the size is counted once and kept; -1 means not
    // counted yet.
    if (m_size == -1) m_size = count_items(1);
    return m_size;
}

// The default covers a wrong element type as well as a missing element. The result is a view into
// the buffer, or the default itself, so whatever it refers to must live long enough.
std::string_view bdecode_node::list_string_value_at(int i, std::string_view default_value) const
{
    int const t = list_item(i);
    if (t == -1 || !is_string_token(t)) return default_value;
    return string_at(t);
}

std::int64_t bdecode_node::list_int_value_at(int i, std::int64_t default_value) const
{
    int const t = list_item(i);
    if (t == -1 || m_root_tokens[t].type != bdecode_token::integer) return default_value;
    return int_at(t);
}

int bdecode_node::dict_item(int i) const
{
    bool const is_dict = is(bdecode_token::dict);
    assert(is_dict && "dictionary accessor on a node that is not a dictionary");
    if (!is_dict) return -1;
    int const t = item_token(i, 2);
    assert(t != -1 && "dictionary index out of range");
    return t;
}

std::pair<std::string_view, bdecode_node> bdecode_node::dict_at(int i) const
{
    int const key = dict_item(i);
    if (key == -1) return {};
    // A key is a string and takes exactly one token, so its value is the token right after it.
    return {string_at(key), child(key + 1)};
}

std::pair<bdecode_node, bdecode_node> bdecode_node::dict_at_node(int i) const
{
    int const key = dict_item(i);
    if (key == -1) return {};
    return {child(key), child(key + 1)};
}

int bdecode_node::dict_size() const
{
    bool const is_dict = is(bdecode_token::dict);
    assert(is_dict && "dict_size on a node that is not a dictionary");
    if (!is_dict) return 0;
    if (m_size == -1) m_size = count_items(2);
    return m_size;
}

// A linear search that relies on no key order; of duplicate keys the first wins. It neither uses
// nor moves the remembered position, so lookups do not disturb a loop over dict_at().
int bdecode_node::find_value_token(std::string_view key) const
{
    if (!is(bdecode_token::dict)) return -1;
    int token = m_token_idx + 1;
    while (m_root_tokens[token].type != bdecode_token::end)
    {
        int const value = token + 1;
        if (string_at(token) == key) return value;
        if (m_root_tokens[value].type == bdecode_token::end) break;
        token = value + int(m_root_tokens[value].next_item);
    }
    return -1;
}

// Asserts that the node is a dictionary, unlike the typed lookups below, which quietly give an
// empty node or the default for any other node.
bdecode_node bdecode_node::dict_find(std::string_view key) const
{
    assert(is(bdecode_token::dict) && "dict_find on a node that is not a dictionary");
    int const t = find_value_token(key);
    return t == -1 ? bdecode_node() : child(t);
}

// A key whose value has another type is treated like a missing key, so callers need only one
// check.
bdecode_node bdecode_node::find_typed(std::string_view key, bdecode_token::type_t wanted) const
{
    int const t = find_value_token(key);
    if (t == -1) return {};
    bool const match = wanted == bdecode_token::string ? is_string_token(t) : m_root_tokens[t].type == wanted;
    return match ? child(t) : bdecode_node();
}

bdecode_node bdecode_node::dict_find_dict(std::string_view key) const { return find_typed(key, bdecode_token::dict); }

bdecode_node bdecode_node::dict_find_list(std::string_view key) const { return find_typed(key, bdecode_token::list); }

bdecode_node bdecode_node::dict_find_string(std::string_view key) const
{
    return find_typed(key, bdecode_token::string);
}

bdecode_node bdecode_node::dict_find_int(std::string_view key) const { return find_typed(key, bdecode_token::integer); }

std::int64_t bdecode_node::dict_find_int_value(std::string_view key, std::int64_t default_value) const
{
    int const t = find_value_token(key);
    if (t == -1 || m_root_tokens[t].type != bdecode_token::integer) return default_value;
    return int_at(t);
}

std::string_view bdecode_node::dict_find_string_value(std::string_view key, std::string_view default_value) const
{
    int const t = find_value_token(key);
    if (t == -1 || !is_string_token(t)) return default_value;
    return string_at(t);
}

std::int64_t bdecode_node::int_value() const
{
    bool const is_int = is(bdecode_token::integer);
    assert(is_int && "int_value on a node that is not an integer");
    return is_int ? int_at(m_token_idx) : 0;
}

// The decoder checks an integer's form but not its range; a value that does not fit into 64 bits
// gives 0, which cannot be told from a real zero.
std::int64_t bdecode_node::int_at(int idx) const noexcept
{
    // The digits run from after the 'i' to the 'e'; the next token starts at or after it.
    char const* p = m_buffer + m_root_tokens[idx].offset + 1;
    char const* const stop = m_buffer + m_root_tokens[idx + 1].offset;
    bool const negative = p < stop && *p == '-';
    if (negative) ++p;
    // -2^63 is a valid value; only its positive counterpart overflows.
    std::uint64_t const limit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t value = 0;
    for (; p < stop && *p != 'e'; ++p)
    {
        if (!aux::is_digit(*p)) return 0;
        unsigned const digit = unsigned(*p - '0');
        // Tests value * 10 + digit against the limit without overflowing. For a positive number
        // whose value so far is 922337203685477580, the digit 7 still fits and 8 does not.
        if (value > (limit - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    // The subtraction wraps in unsigned arithmetic, so even a magnitude of 2^63 becomes the right
    // negative number.
    return negative ? std::int64_t(0 - value) : std::int64_t(value);
}

bool bdecode_node::is_string_token(int idx) const noexcept
{
    auto const t = m_root_tokens[idx].type;
    return t == bdecode_token::string || t == bdecode_token::long_string;
}

// The payload runs from behind the prefix to the next token's offset. For "3:foo" at offset 10 it
// starts at 12 and the next token is at 15, which gives 3 bytes.
std::string_view bdecode_node::string_at(int idx) const noexcept
{
    bdecode_token const& t = m_root_tokens[idx];
    std::uint32_t const start = t.offset + std::uint32_t(t.prefix_length());
    std::uint32_t const stop = m_root_tokens[idx + 1].offset;
    // Keeps the unsigned subtraction below from wrapping round to a huge length.
    if (stop < start) return {};
    return {m_buffer + start, stop - start};
}

bool bdecode_node::string_checked() const noexcept
{
    bool const is_string = m_token_idx != -1 && is_string_token(m_token_idx);
    assert(is_string && "string accessor on a node that is not a string");
    return is_string;
}

std::string_view bdecode_node::string_value() const
{
    return string_checked() ? string_at(m_token_idx) : std::string_view();
}

// The bytes are not null-terminated; use them together with string_length().
char const* bdecode_node::string_ptr() const { return string_checked() ? string_at(m_token_idx).data() : nullptr; }

int bdecode_node::string_length() const { return string_checked() ? int(string_at(m_token_idx).size()) : 0; }

std::ptrdiff_t bdecode_node::string_offset() const
{
    return string_checked() ? string_at(m_token_idx).data() - m_buffer : 0;
}

// A cheap handle on the same item that copies no tokens; it must not outlive this node or its
// array.
bdecode_node bdecode_node::non_owning() const
{
    if (m_tokens.empty()) return *this;
    return {m_tokens.data(), m_buffer, m_buffer_size, m_token_idx};
}

// Leaves the buffer pointer and size alone; the index of -1 alone makes the node empty.
void bdecode_node::clear()
{
    m_tokens.clear();
    m_root_tokens = nullptr;
    m_token_idx = -1;
    m_last_index = -1;
    m_last_token = -1;
    m_size = -1;
}

// Looks for input that the decoder accepts although it is not canonical, and stops at the first
// finding. The tokens below this node are visited in input order, without recursion.
bool bdecode_node::find_soft_error(std::span<char> error) const
{
    if (m_token_idx == -1) return false;
    auto const report = [&](std::string_view message) {
        write_message(error, message);
        return true;
    };
    // Containers entered but not yet ended, innermost last.
    std::vector<int> open;
    int const stop = m_token_idx + int(token().next_item);
    for (int t = m_token_idx; t < stop; ++t)
    {
        char const* const item = m_buffer + m_root_tokens[t].offset;
        switch (m_root_tokens[t].type)
        {
        case bdecode_token::integer: {
            // Decoded integers hold at least one digit and end in 'e'. A zero is canonical only
            // as i0e: -0 has a leading zero after its sign.
            char const* digits = item + 1;
            bool const negative = *digits == '-';
            if (negative) ++digits;
            if (digits[0] == '0' && (negative || digits[1] != 'e')) return report("leading zero in integer");
            break;
        }
        case bdecode_token::string:
        case bdecode_token::long_string:
            // "0:" is the proper form of an empty string, while "03:abc" has a needless zero.
            if (item[0] == '0' && item[1] != ':') return report("leading zero in string length");
            break;
        case bdecode_token::dict:
        case bdecode_token::list: open.push_back(t); break;
        case bdecode_token::end: {
            if (open.empty()) break;
            int const container = open.back();
            open.pop_back();
            // Keys are compared when the dictionary ends, so a fault inside one of its values is
            // reported before a fault in its own key order.
            if (m_root_tokens[container].type != bdecode_token::dict) break;
            std::string_view previous;
            for (int key = container + 1; m_root_tokens[key].type != bdecode_token::end;)
            {
                std::string_view const current = string_at(key);
                // The first key has nothing before it. Without this test an empty first key would
                // equal the initial empty previous and be taken for a duplicate.
                if (key != container + 1)
                {
                    // Raw unsigned bytes; a key that is a prefix of the one before it is out of order.
                    int const order = previous.compare(current);
                    if (order > 0) return report("unsorted dictionary key");
                    if (order == 0) return report("duplicate dictionary key");
                }
                previous = current;
                int const value = key + 1;
                // Skips the whole value, however deeply nested, since its keys have been checked
                // at its own end token.
                key = value + int(m_root_tokens[value].next_item);
            }
            break;
        }
        default: break;
        }
    }
    return false;
}

namespace {

// Accepts plain ASCII only, whatever the locale. An empty string counts as printable.
bool is_printable(std::string_view s) noexcept
{
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// A run of bytes as itself when printable, else two lower-case hex digits per byte.
void print_hex_form(std::string& out, std::string_view s)
{
    if (is_printable(s))
    {
        out += s;
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    for (char c : s)
    {
        // Without the cast a byte above 0x7f could be negative and index before the start of the
        // table.
        out += hex[(unsigned char)c >> 4];
        out += hex[(unsigned char)c & 0xf];
    }
}

void print_string(std::string& out, std::string_view s, bool single_line)
{
    out += '\'';
    if (is_printable(s))
    {
        // A printable string of 40 characters becomes its first 14, three dots and its last 14, 31
        // characters in all.
        if (single_line && s.size() > 30)
        {
            out += s.substr(0, 14);
            out += "...";
            out += s.substr(s.size() - 14);
        }
        else
        {
            out += s;
        }
    }
    else if (single_line && s.size() > 32)
    {
        // The two ends are judged separately, so one may come out as text and the other as hex
        // digits.
        print_hex_form(out, s.substr(0, 25));
        out += "...";
        print_hex_form(out, s.substr(s.size() - 4));
    }
    else
    {
        print_hex_form(out, s);
    }
    out += '\'';
}

// The printed length of `e` on one line, or -1 as soon as it passes `limit`.
int line_length(bdecode_node const& e, int limit)
{
    // Each nested call gets only what is left of the limit, so measuring a large tree stops early.
    // A list of 1 and 2 counts 4 for its brackets and blanks and 3 + 2 for each item, 14 in all.
    int length = 0;
    switch (e.type())
    {
    case bdecode_node::none_t: length = 4; break;
    case bdecode_node::string_t: length = 3 + e.string_length(); break;
    case bdecode_node::int_t:
        length = 2;
        for (std::int64_t v = e.int_value(); v > 0; v /= 10) ++length;
        break;
    case bdecode_node::list_t:
        length = 4;
        for (int i = 0, n = e.list_size(); i < n && length <= limit; ++i)
        {
            int const item = line_length(e.list_at(i), limit - length);
            if (item == -1) return -1;
            length += item + 2;
        }
        break;
    case bdecode_node::dict_t:
        length = 4;
        for (int i = 0, n = e.dict_size(); i < n && length <= limit; ++i)
        {
            auto const [key, value] = e.dict_at(i);
            length += 4 + int(key.size());
            if (length > limit) return -1;
            int const item = line_length(value, limit - length);
            if (item == -1) return -1;
            length += item + 1;
        }
        break;
    default: break;
    }
    return length > limit ? -1 : length;
}

void print_node(std::string& out, bdecode_node const& e, bool single_line, int indent)
{
    // Nesting beyond the limit keeps one fixed indentation.
    std::size_t const spaces = indent >= 0 && indent <= 196 ? std::size_t(indent) : 197;
    auto const new_line = [&] {
        out += '\n';
        out.append(spaces, ' ');
    };
    auto const print_items = [&](char open, char close, int count, auto const& print_item) {
        out += open;
        if (count == 0)
        {
            out += close;
            return;
        }
        // Decided anew for each container, so a small list can stay on one line inside a
        // dictionary that is broken over several.
        bool const one_line = single_line || line_length(e, 200) != -1;
        if (one_line)
            out += ' ';
        else
            new_line();
        for (int i = 0; i < count; ++i)
        {
            print_item(i);
            bool const last = i + 1 == count;
            if (one_line)
                out += last ? " " : ", ";
            else
            {
                if (!last) out += ',';
                // After the last item this puts the closing bracket on a line of its own, at the
                // same indentation as the items.
                new_line();
            }
        }
        out += close;
    };

    switch (e.type())
    {
    case bdecode_node::none_t: out += "none"; break;
    case bdecode_node::int_t: out += std::to_string(e.int_value()); break;
    case bdecode_node::string_t: print_string(out, e.string_value(), single_line); break;
    case bdecode_node::list_t:
        print_items('[', ']', e.list_size(), [&](int i) { print_node(out, e.list_at(i), single_line, indent + 2); });
        break;
    case bdecode_node::dict_t:
        print_items('{', '}', e.dict_size(), [&](int i) {
            auto const [key, value] = e.dict_at(i);
            // Keys are shortened even in the layout with several lines, where string values are
            // printed in full.
            print_string(out, key, true);
            out += ": ";
            print_node(out, value, single_line, indent + 2);
        });
        break;
    default: break;
    }
}

} // namespace

std::string print_entry(bdecode_node const& e, bool single_line, int indent)
{
    std::string out;
    print_node(out, e, single_line, indent);
    return out;
}

} // namespace quillon
