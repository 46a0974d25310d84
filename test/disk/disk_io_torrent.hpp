// What the back-end tests keep beside the back end: a torrent's files saved in a temporary folder,
// the bytes they are to hold, and the loop, settings and counters the back end runs on. Declared
// before the back end in a fixture, so that the back end goes first.
#pragma once

#include "quillon/aux/counters.hpp"
#include "quillon/disk_interface.hpp"
#include "support/saved_files.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <string_view>
#include <vector>

namespace quillon::test {

struct disk_io_torrent : saved_files
{
    // Sizes `data` to the files and fills byte i with (i * step + start) % modulus.
    void fill_data(std::size_t step, std::size_t start, std::size_t modulus)
    {
        data.resize(static_cast<std::size_t>(files.total_size()));
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * step + start) % modulus);
    }

    storage_params params(std::string_view save_path, sha1_hash const& info_hash = {}, bool v2 = false) const
    {
        return {files, renamed, save_path, {}, storage_mode_sparse, priorities, info_hash, true, v2};
    }

    std::vector<char> data;
    boost::asio::io_context ios;
    aux::counters cnt;
};

} // namespace quillon::test
