// The walk that every storage makes over a torrent's files: a range given as (piece, offset,
// length) is cut into one slice per file, empty files skipped.
#pragma once

#include "quillon/file_storage.hpp"
#include "quillon/storage_error.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstdint>

namespace quillon::aux {

// Calls op(file, file offset, bytes done so far, slice length, se) for each slice; op returns the
// bytes it transferred, or -1 with se set. Returns the bytes transferred before a failure or the
// end of the files; on failure se names the file. A slice that transfers nothing is the end of
// that file on disk.
template <typename Op>
int for_each_slice(file_storage const& fs, piece_index_t piece, int offset, int length, storage_error& se, Op&& op)
{
    std::int64_t const torrent_offset = static_cast<std::int64_t>(static_cast<int>(piece)) * fs.piece_length() + offset;
    file_index_t file = fs.file_index_at_offset(torrent_offset);
    std::int64_t file_offset = torrent_offset - fs.file_offset(file);
    int done = 0;
    while (done < length)
    {
        int const remaining = length - done;
        std::int64_t slice =
            std::min<std::int64_t>(remaining, std::max<std::int64_t>(0, fs.file_size(file) - file_offset));
        if (slice == 0)
        {
            do file = file_index_t(static_cast<int>(file) + 1);
            while (file < fs.end_file() && fs.file_size(file) == 0);
            if (file >= fs.end_file()) return done;
            file_offset = 0;
            slice = std::min<std::int64_t>(remaining, fs.file_size(file));
        }
        int const transferred = op(file, file_offset, done, static_cast<int>(slice), se);
        if (se)
        {
            se.file(file);
            return done;
        }
        if (transferred <= 0)
        {
            se.ec = boost::asio::error::eof;
            se.operation = operation_t::file_read;
            se.file(file);
            return done;
        }
        done += transferred;
        file_offset += transferred;
    }
    return done;
}

} // namespace quillon::aux
