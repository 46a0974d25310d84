// The torrent the storage tests share: t/a (10000 bytes), a pad file (6384), t/empty (0), t/b
// (20000) and t/c (12768) in three 16 KiB pieces, saved in a temporary folder.
#pragma once

#include "quillon/disk_interface.hpp"
#include "quillon/file_storage.hpp"
#include "support/saved_files.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quillon::test {

struct five_file_torrent : saved_files
{
    static constexpr int piece_length = 0x4000;

    five_file_torrent()
    {
        files.set_piece_length(piece_length);
        files.add_file("t/a", 10000);
        files.add_file("t/.pad/6384", 6384, file_storage::flag_pad_file);
        files.add_file("t/empty", 0);
        files.add_file("t/b", 20000);
        files.add_file("t/c", 12768);
        files.set_num_pieces(3);
    }

    storage_params params(storage_mode_t mode = storage_mode_sparse, std::string_view part_dir = {})
    {
        return {files, renamed, folder.path(), part_dir, mode, priorities, info_hash};
    }

    static std::vector<char> pattern(int size, int seed)
    {
        std::vector<char> v(static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i) v[static_cast<std::size_t>(i)] = static_cast<char>((i * 7 + seed) % 251);
        return v;
    }

    std::string path(std::string_view name) const { return folder / name; }

    sha1_hash info_hash{"0123456789abcdefghij"};
};

} // namespace quillon::test
