// A small torrent's files laid out in a temporary folder, for the file-operation tests.
#pragma once

#include "quillon/aux/filenames.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/renamed_files.hpp"
#include "support/temp_folder.hpp"

#include <filesystem>
#include <string>

namespace quillon::test {

// Files t/a (10 bytes), t/sub/b (20) and t/c (30) of one torrent.
struct storage_files_fixture
{
    storage_files_fixture()
    {
        fs.set_piece_length(0x4000);
        fs.add_file("t/a", 10);
        fs.add_file("t/sub/b", 20);
        fs.add_file("t/c", 30);
        fs.set_num_pieces(1);
    }

    aux::filenames files() const { return aux::filenames(fs, renamed); }

    static char const* name(int i)
    {
        static char const* const names[] = {"t/a", "t/sub/b", "t/c"};
        return names[i];
    }
    static std::string content(int i)
    {
        return std::string(static_cast<std::size_t>(10 * (i + 1)), static_cast<char>('a' + i));
    }

    // Writes every file under save_path.
    void write_all(std::string const& save_path) const
    {
        for (int i = 0; i < 3; ++i) write_at(save_path, i);
    }
    static void write_at(std::string const& save_path, int i)
    {
        auto const path = save_path + "/" + name(i);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        write_file(path, content(i));
    }

    temp_folder folder;
    file_storage fs;
    renamed_files renamed;
};

inline bool exists(std::string const& path) { return std::filesystem::exists(path); }

} // namespace quillon::test
