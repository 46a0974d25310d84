// Loads an arbitrary part-file header, as one read from disk, and writes it back out.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quillon/aux/part_file_slots.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 8) return 0;
    // The counts come from the input so that matching headers are reached; kept small.
    int const num_pieces = (data[0] | data[1] << 8) % 4096;
    int const piece_size = 16384 << (data[2] % 8);
    quillon::aux::part_file_slots slots(num_pieces, piece_size);
    slots.load_header(std::span(reinterpret_cast<char const*>(data) + 3, size - 3));
    auto const header = slots.make_header();
    quillon::aux::part_file_slots again(num_pieces, piece_size);
    again.load_header(header);
    again.assign_slot(quillon::piece_index_t(0));
    return 0;
}
