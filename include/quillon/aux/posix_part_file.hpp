// The portable back end's part file: the same format as part_file, over C streams, used on one
// thread only. Exported pieces stay in the file.
#pragma once

#include "quillon/aux/part_file.hpp"
#include "quillon/aux/part_file_slots.hpp"
#include "quillon/error_code.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quillon::aux {

class posix_part_file
{
public:
    posix_part_file(std::string path, std::string name, int num_pieces, int piece_size);
    ~posix_part_file();
    posix_part_file(posix_part_file const&) = delete;
    posix_part_file& operator=(posix_part_file const&) = delete;

    int read(std::span<char> buffer, piece_index_t piece, int offset, error_code& ec);
    int write(std::span<char const> buffer, piece_index_t piece, int offset, error_code& ec);
    void export_file(export_callback const& f, std::int64_t file_offset, std::int64_t file_size, error_code& ec);
    void flush_metadata(error_code& ec);
    void move_partfile(std::string_view path, error_code& ec);

private:
    struct file_closer
    {
        void operator()(std::FILE* f) const noexcept { std::fclose(f); }
    };
    using file_ptr = std::unique_ptr<std::FILE, file_closer>;

    file_ptr open_file(bool for_writing, error_code& ec) const;
    std::string file_path() const;

    std::string m_path;
    std::string const m_name;
    part_file_slots m_slots;
};

} // namespace quillon::aux
