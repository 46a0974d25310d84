// The gzip inflater: member header reader and a compact, non-streaming DEFLATE decoder.
#include "quillon/aux/gzip.hpp"

#include "quillon/error_code.hpp"
#include "quillon/gzip_error.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

namespace quillon::aux {

namespace {

constexpr int max_code_bits = 15;
constexpr std::size_t max_literal_codes = 286;
// The fixed code needs all 288 lengths to be complete, although symbols 286 and 287 stand for no
// length and are refused in codes().
constexpr std::size_t fixed_literal_codes = 288;
constexpr std::size_t max_distance_codes = 30;
constexpr std::size_t code_length_codes = 19;
constexpr int end_of_block = 256;

// A canonical Huffman code: how many codes each length has (count[0]: symbols without a
// code), and the symbols ordered by code length, then by value.
struct huffman_code
{
    std::array<std::uint16_t, max_code_bits + 1> count{};
    std::array<std::uint16_t, fixed_literal_codes> symbol{};
};

// 0 for a complete (or empty) code, below 0 when over-subscribed, above 0 when incomplete.
constexpr int build_code(huffman_code& code, std::span<std::uint8_t const> lengths)
{
    // dynamic() builds two codes in the same object, so old counts must go. Old entries in symbol
    // may stay, since the counts keep decode() from reaching them. Lengths must not exceed 15, or
    // the count array is overrun.
    code.count = {};
    for (std::uint8_t const length : lengths) ++code.count[length];
    // With no codes at all this counts as complete, and decode() then finds no match for any
    // input.
    if (code.count[0] == lengths.size()) return 0;

    // left is the number of codes still free at the current length; each further bit doubles it.
    // Lengths {1, 2, 2} give 2 - 1 = 1, then 2 - 2 = 0: complete. A third code of length 2 would
    // give -1.
    int left = 1;
    for (int length = 1; length <= max_code_bits; ++length)
    {
        left = left * 2 - code.count[length];
        if (left < 0) return left;
    }

    // offset is where the symbols of each length begin. For lengths {2, 1, 2}, length 1 starts at
    // 0 and length 2 at 1, so symbol becomes {1, 0, 2}.
    std::array<std::uint16_t, max_code_bits + 1> offset{};
    for (int length = 1; length < max_code_bits; ++length) offset[length + 1] = offset[length] + code.count[length];
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol)
    {
        if (lengths[symbol] != 0) code.symbol[offset[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
    }
    return left;
}

struct fixed_codes
{
    huffman_code literal;
    huffman_code distance;
};

constexpr fixed_codes make_fixed_codes()
{
    fixed_codes codes;
    std::array<std::uint8_t, fixed_literal_codes> literal{};
    for (std::size_t symbol = 0; symbol < fixed_literal_codes; ++symbol)
        literal[symbol] = symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
    build_code(codes.literal, literal);
    // Thirty codes of 5 bits leave two of the 32 patterns free, so this code is incomplete on
    // purpose and the build result is not checked. decode() finds no symbol for those two
    // patterns.
    std::array<std::uint8_t, max_distance_codes> distance{};
    distance.fill(5);
    build_code(codes.distance, distance);
    return codes;
}

// Built by the compiler: there is no first use that two threads could race on.
constexpr fixed_codes fixed_code = make_fixed_codes();

// Indexed by symbol - 257. Symbol 266 is index 9: base 13 with one extra bit, so a length of 13 or
// 14.
constexpr std::array<std::uint16_t, 29> length_base = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by distance symbol. Symbol 10 has base 33 and four extra bits, covering distances 33 to
// 48; the last symbol reaches 32768.
constexpr std::array<std::uint16_t, max_distance_codes> distance_base = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, max_distance_codes> distance_extra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Code-length lengths arrive in this order, so a header can leave out the tail. With only four
// sent, symbols 16, 17, 18 and 0 get lengths and the others stay zero.
constexpr std::array<std::uint8_t, code_length_codes> code_length_order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// Thrown when a bit is needed past the end of the input; ends the run from any depth.
struct input_exhausted
{};

// Decodes one stream per object, since the counters are not reset. It borrows both buffers. The
// output doubles as the history that matches copy from, so it has to hold everything from the
// start; with a null output the decoder only counts bytes.
class decoder
{
public:
    decoder(char* output, std::size_t output_size, char const* input, std::size_t input_size)
        : m_output(output),
          m_output_size(output_size),
          m_input(reinterpret_cast<unsigned char const*>(input)),
          m_input_size(input_size)
    {}

    inflate_status run()
    {
        try
        {
            for (;;)
            {
                // Each block starts with one bit that marks the last block and two bits for its
                // type.
                bool const last = bits(1) != 0;
                inflate_status const status = block(bits(2));
                if (status != inflate_status::done) return status;
                if (last) return inflate_status::done;
            }
        }
        catch (input_exhausted const&)
        {
            return inflate_status::input_ended;
        }
    }

    std::size_t produced() const { return m_output_count; }
    // A byte counts as consumed once its first bit is taken, even if bits of it are still in the
    // buffer.
    std::size_t consumed() const { return m_input_count; }

private:
    // need is at most 13, so the buffer never holds more than 20 bits.
    std::uint32_t bits(int need)
    {
        // Bits are taken from the low end of each byte. With two bits 01 left and 0xB5 next,
        // bits(3) forms 1011010101, returns 101 and keeps the upper seven bits. A need of 0
        // returns 0 without reading.
        std::uint32_t value = m_bit_buffer;
        while (m_bit_count < need)
        {
            if (m_input_count == m_input_size) throw input_exhausted{};
            value |= std::uint32_t{m_input[m_input_count++]} << m_bit_count;
            m_bit_count += 8;
        }
        m_bit_buffer = value >> need;
        m_bit_count -= need;
        return value & ((std::uint32_t{1} << need) - 1);
    }

    // The next symbol of code, or -1 when no code of 15 bits or less matches.
    int decode(huffman_code const& code)
    {
        // Code bits arrive highest first, so the code grows one bit at a time. first is the lowest
        // code of the current length and index the place of its symbol. With symbols {1, 0, 2} of
        // lengths 1, 2, 2, the bits 1, 1 fail at length 1 (1 - 0 is not below 1); then value is 3,
        // first 2, index 1, which gives symbol[2] = 2.
        int value = 0;
        int first = 0;
        int index = 0;
        for (int length = 1; length <= max_code_bits; ++length)
        {
            value |= static_cast<int>(bits(1));
            int const count = code.count[length];
            if (value - first < count) return code.symbol[index + value - first];
            index += count;
            first = (first + count) << 1;
            value <<= 1;
        }
        return -1;
    }

    inflate_status block(std::uint32_t type)
    {
        switch (type)
        {
        case 0: return stored();
        case 1: return codes(fixed_code.literal, fixed_code.distance);
        case 2: return dynamic();
        default: return inflate_status::invalid_block_type;
        }
    }

    inflate_status stored()
    {
        // Stored data starts at a byte boundary. bits() never leaves more than seven bits over,
        // all from a byte already counted, so dropping them leaves m_input_count at the right
        // place.
        m_bit_buffer = 0;
        m_bit_count = 0;
        if (m_input_size - m_input_count < 4) return inflate_status::input_ended;
        unsigned char const* header = m_input + m_input_count;
        // Both fields are little-endian, the second being the complement of the first: a length of
        // 5 is stored as 05 00 FA FF.
        unsigned const length = header[0] | header[1] << 8;
        unsigned const complement = header[2] | header[3] << 8;
        m_input_count += 4;
        if (length != (~complement & 0xffff)) return inflate_status::stored_length_mismatch;
        // Comparing with what remains, rather than adding to the count, cannot overflow.
        if (m_input_size - m_input_count < length) return inflate_status::input_ended;
        if (m_output)
        {
            if (m_output_size - m_output_count < length) return inflate_status::output_full;
            std::memcpy(m_output + m_output_count, m_input + m_input_count, length);
        }
        m_input_count += length;
        m_output_count += length;
        return inflate_status::done;
    }

    inflate_status dynamic()
    {
        std::size_t const literal_count = bits(5) + 257;
        std::size_t const distance_count = bits(5) + 1;
        std::size_t const code_length_count = bits(4) + 4;
        // The fields can express up to 288 and 32 codes. These limits also keep the total within
        // the lengths array.
        if (literal_count > max_literal_codes || distance_count > max_distance_codes)
            return inflate_status::too_many_codes;

        // The array is used twice: first for the 19 code-length lengths, then for the real ones.
        // That works because the first code is built before the loop writes, and the loop fills at
        // least 258 entries, covering all 19.
        std::array<std::uint8_t, max_literal_codes + max_distance_codes> lengths{};
        for (std::size_t i = 0; i < code_length_count; ++i)
            lengths[code_length_order[i]] = static_cast<std::uint8_t>(bits(3));
        // Holds the code-length code until the loop ends, then is rebuilt as the literal code.
        huffman_code literal;
        if (build_code(literal, std::span(lengths).first(code_length_codes)) != 0)
            return inflate_status::incomplete_code_length_code;

        std::size_t const total = literal_count + distance_count;
        std::size_t index = 0;
        // Literal and distance lengths form one sequence, so a repeat may run from the first group
        // into the second. Symbols below 16 are lengths; 16 repeats the previous length 3 to 6
        // times, 17 writes 3 to 10 zeros and 18 writes 11 to 138.
        while (index < total)
        {
            int const symbol = decode(literal);
            if (symbol < 0) return inflate_status::invalid_code;
            if (symbol < 16)
            {
                lengths[index++] = static_cast<std::uint8_t>(symbol);
                continue;
            }
            std::uint8_t repeated = 0;
            std::size_t times = 0;
            if (symbol == 16)
            {
                if (index == 0) return inflate_status::repeat_without_first_length;
                repeated = lengths[index - 1];
                times = 3 + bits(2);
            }
            else if (symbol == 17)
            {
                times = 3 + bits(3);
            }
            else
            {
                times = 11 + bits(7);
            }
            // Must come before the fill, which would otherwise write past the announced lengths
            // and possibly past the array.
            if (index + times > total) return inflate_status::repeat_past_end;
            std::fill_n(lengths.begin() + index, times, repeated);
            index += times;
        }
        // Without a code for this symbol the block could never finish normally.
        if (lengths[end_of_block] == 0) return inflate_status::missing_end_of_block;

        // An incomplete code is allowed only as a single code of length 1.
        auto const acceptable = [](huffman_code& code, std::span<std::uint8_t const> code_lengths) {
            // All lengths being 0 or 1 with codes left over means exactly one code of length 1. An
            // empty distance code passes with left == 0, which suits a block of literals only; a
            // match in such a block then fails in codes().
            int const left = build_code(code, code_lengths);
            return left == 0 || (left > 0 && code_lengths.size() == std::size_t{code.count[0]} + code.count[1]);
        };
        huffman_code distance;
        if (!acceptable(literal, std::span(lengths).first(literal_count)))
            return inflate_status::bad_literal_length_lengths;
        if (!acceptable(distance, std::span(lengths).subspan(literal_count, distance_count)))
            return inflate_status::bad_distance_lengths;
        return codes(literal, distance);
    }

    inflate_status codes(huffman_code const& literal, huffman_code const& distance)
    {
        for (;;)
        {
            int symbol = decode(literal);
            if (symbol < 0) return inflate_status::invalid_code;
            if (symbol < 256)
            {
                // When only counting, there is no capacity to check and nothing to store.
                if (m_output)
                {
                    if (m_output_count == m_output_size) return inflate_status::output_full;
                    m_output[m_output_count] = static_cast<char>(symbol);
                }
                ++m_output_count;
                continue;
            }
            if (symbol == end_of_block) return inflate_status::done;

            symbol -= 257;
            if (symbol >= static_cast<int>(length_base.size())) return inflate_status::invalid_code;
            // The order of reads follows the stream: length extra bits, distance symbol, distance
            // extra bits.
            std::size_t const length = length_base[symbol] + bits(length_extra[symbol]);
            int const distance_symbol = decode(distance);
            if (distance_symbol < 0) return inflate_status::invalid_code;
            std::size_t const back = distance_base[distance_symbol] + bits(distance_extra[distance_symbol]);
            // A match may reach back only to the first output byte, across block borders. This is
            // checked even when only counting, so from below cannot wrap around.
            if (back > m_output_count) return inflate_status::distance_too_far_back;
            if (m_output)
            {
                if (m_output_size - m_output_count < length) return inflate_status::output_full;
                // Byte by byte: an overlapping match repeats what it has just written.
                std::size_t const from = m_output_count - back;
                // With "ab" written, a distance of 2 and a length of 5 append "ababa", which a
                // plain memcpy could not do.
                for (std::size_t i = 0; i < length; ++i) m_output[m_output_count + i] = m_output[from + i];
            }
            m_output_count += length;
        }
    }

    char* m_output;
    std::size_t m_output_size;
    std::size_t m_output_count = 0;
    unsigned char const* m_input;
    std::size_t m_input_size;
    std::size_t m_input_count = 0;
    std::uint32_t m_bit_buffer = 0;
    int m_bit_count = 0;
};

constexpr unsigned char flag_extra = 4;
constexpr unsigned char flag_name = 8;
constexpr unsigned char flag_comment = 16;
constexpr unsigned char flag_header_crc = 2;

// Where the DEFLATE data of a gzip member starts, or nothing for a malformed header. The
// header CRC is skipped, not checked.
std::optional<std::size_t> gzip_header_size(std::span<unsigned char const> in)
{
    // The size test must come first, as the others read bytes 0 to 3. Values of 32 and up in the
    // flag byte set reserved bits and are refused.
    if (in.size() < 10 || in[0] != 0x1f || in[1] != 0x8b || in[2] != 8 || in[3] >= 32) return {};
    unsigned char const flags = in[3];
    std::size_t pos = 10;
    auto const remaining = [&] { return in.size() - pos; };

    if (flags & flag_extra)
    {
        if (remaining() < 2) return {};
        std::size_t const extra = in[pos] | in[pos + 1] << 8;
        // The two bytes of the length field count as well, so pos stays within the input.
        if (extra + 2 > remaining()) return {};
        pos += extra + 2;
    }
    // The name comes before the comment in the header, so this order matters. Each is
    // zero-terminated, and pos moves just past the terminator.
    for (unsigned char const text_flag : {flag_name, flag_comment})
    {
        if (!(flags & text_flag)) continue;
        auto const terminator = std::find(in.begin() + pos, in.end(), 0);
        if (terminator == in.end()) return {};
        pos = static_cast<std::size_t>(terminator - in.begin()) + 1;
    }
    if (flags & flag_header_crc)
    {
        if (remaining() < 2) return {};
        pos += 2;
    }
    return pos;
}

// A missing end-of-block code has no text of its own and reads as the unknown error.
gzip_errors::error_code_enum gzip_error_for(inflate_status status)
{
    using enum inflate_status;
    // gunzip_body handles done and output_full itself, so neither reaches the default from there.
    switch (status)
    {
    case input_ended: return gzip_errors::data_did_not_terminate;
    case invalid_block_type: return gzip_errors::invalid_block_type;
    case stored_length_mismatch: return gzip_errors::invalid_stored_block_length;
    case too_many_codes: return gzip_errors::too_many_length_or_distance_codes;
    case incomplete_code_length_code: return gzip_errors::code_lengths_codes_incomplete;
    case repeat_without_first_length: return gzip_errors::repeat_lengths_with_no_first_length;
    case repeat_past_end: return gzip_errors::repeat_more_than_specified_lengths;
    case bad_literal_length_lengths: return gzip_errors::invalid_literal_length_code_lengths;
    case bad_distance_lengths: return gzip_errors::invalid_distance_code_lengths;
    case invalid_code: return gzip_errors::invalid_literal_code_in_block;
    case distance_too_far_back: return gzip_errors::distance_too_far_back_in_block;
    default: return gzip_errors::unknown_gzip_error;
    }
}

} // namespace

// Both sizes are in-out: capacities on entry, bytes produced and consumed on return. A status with
// a value above zero leaves them as passed, so they are not progress counts then.
inflate_status inflate_raw(char* output, std::size_t& output_size, char const* input, std::size_t& input_size)
{
    decoder d(output, output_size, input, input_size);
    inflate_status const status = d.run();
    if (static_cast<int>(status) <= 0)
    {
        output_size = d.produced();
        input_size = d.consumed();
    }
    return status;
}

// Replaces the contents of out. After a failure in decoding, out keeps its working size and
// partial bytes, so it is meaningful only when ec is clear.
void gunzip_body(std::span<char const> in, std::vector<char>& out, int const maximum_size, error_code& ec)
{
    ec.clear();
    auto const header = gzip_header_size({reinterpret_cast<unsigned char const*>(in.data()), in.size()});
    if (!header)
    {
        ec = gzip_errors::invalid_gzip_header;
        return;
    }
    std::span<char const> const data = in.subspan(*header);

    // At least one byte, so that the output buffer is never null: a null buffer only counts.
    std::size_t const maximum = static_cast<std::size_t>(std::max(maximum_size, 1));
    // The first run has 4096 bytes whatever the maximum: a body that fits them is accepted.
    std::size_t size = 4096;
    for (;;)
    {
        try
        {
            out.resize(size);
        }
        catch (std::bad_alloc const&)
        {
            ec = errors::no_memory;
            return;
        }
        // Set anew on each pass, since inflate_raw overwrites both on success.
        std::size_t produced = out.size();
        std::size_t consumed = data.size();
        inflate_status const status = inflate_raw(out.data(), produced, data.data(), consumed);
        if (status == inflate_status::output_full)
        {
            // The decoder keeps no window, so a bigger buffer means decoding again from the start.
            if (size == maximum)
            {
                ec = gzip_errors::inflated_data_too_large;
                return;
            }
            // A maximum of 10000 gives runs of 4096, 8192 and 10000 bytes before the error. A
            // maximum of 1000 gives 4096, then 1000, which fills up again and ends the loop.
            size = std::min(size * 2, maximum);
            continue;
        }
        if (status != inflate_status::done)
        {
            ec = gzip_error_for(status);
            return;
        }
        // Cuts the working buffer down to the bytes really decoded.
        out.resize(produced);
        return;
    }
}

} // namespace quillon::aux
