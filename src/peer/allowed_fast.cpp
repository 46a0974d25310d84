// The allowed-fast set: words of SHA-1 over the peer's address and the info-hash, modulo the
// piece count, rehashed until the set is full.
#include "quillon/aux/allowed_fast.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include <boost/endian/conversion.hpp>

#include "quillon/hasher.hpp"

namespace quillon::aux {

namespace {

// Pieces beyond the end of the bitfield count as not held, so an empty bitfield means the peer has
// nothing.
bool peer_has_piece(bitfield const& peer_has, int piece) noexcept
{
    return piece < peer_has.size() && peer_has.get_bit(piece);
}

} // namespace

std::vector<piece_index_t> allowed_fast_set(address const& peer, sha1_hash const& info_hash, int num_pieces,
                                            int set_size, bitfield const& peer_has)
{
    std::vector<piece_index_t> granted;
    if (set_size <= 0 || num_pieces <= 0) return granted;

    // When the set would cover every piece, no hashing is needed. Past this point there are more
    // pieces than set_size.
    if (set_size >= num_pieces)
    {
        for (int piece = 0; piece < num_pieces; ++piece)
            if (!peer_has_piece(peer_has, piece)) granted.emplace_back(piece);
        return granted;
    }

    // Room for the longest address plus the hash. The hashed length comes from end, so bytes left
    // over by a shorter address stay out.
    std::array<char, 16 + 20> input{};
    char* end = input.data();
    write_address(peer, end);
    end = std::copy(info_hash.data(), info_hash.data() + sha1_hash::size(), end);
    sha1_hash h = hasher(input.data(), static_cast<std::int32_t>(end - input.data())).final();

    int taken = 0;
    int loops = 0;
    for (;;)
    {
        for (std::size_t word = 0; word < 5; ++word)
        {
            std::uint32_t const value =
                boost::endian::load_big_u32(reinterpret_cast<unsigned char const*>(h.data()) + word * 4);
            // With 10 pieces, a word of 23 selects piece 3.
            int const piece = static_cast<int>(value % std::uint32_t(num_pieces));
            if (std::find(granted.begin(), granted.end(), piece_index_t(piece)) != granted.end())
            {
                // A repeat costs two and a new piece one, so the limit ends the search when the
                // hashes keep landing on granted pieces. The set returned is then short.
                loops += 2;
                if (loops > allowed_fast_loop_limit) return granted;
                continue;
            }
            ++loops;
            // A piece the peer already has is left out but still counts towards set_size, so the
            // result can hold fewer pieces.
            if (!peer_has_piece(peer_has, piece)) granted.emplace_back(piece);
            if (++taken == set_size) return granted;
        }
        // Each round hashes the previous digest, so the same inputs give the same set.
        h = hasher(h.data(), static_cast<std::int32_t>(sha1_hash::size())).final();
    }
}

} // namespace quillon::aux
