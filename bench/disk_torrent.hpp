// A v1 torrent of two files with 4 MiB pieces, its data, and the back end to write and check it
// with, shared by the disk benchmarks.
#pragma once

#include "quillon/aux/counters.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/disk_observer.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/hasher.hpp"
#include "quillon/renamed_files.hpp"
#include "quillon/settings_pack.hpp"
#include "support/saved_files.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon::bench {

// 256 MiB: the shared machine makes the 1 GiB of the plan impractical to repeat.
inline constexpr std::int64_t torrent_size = std::int64_t{256} << 20;
inline constexpr int piece_length = 4 << 20;
inline constexpr int block = 0x4000;

// The back ends the benchmarks run on, chosen by a benchmark argument.
struct backend
{
    char const* name;
    std::unique_ptr<disk_interface> (*make)(boost::asio::io_context&, settings_interface const&, aux::counters&);
};
inline constexpr backend backends[] = {
    {"pread", pread_disk_io_constructor}, {"mmap", mmap_disk_io_constructor}, {"posix", posix_disk_io_constructor}};

struct disk_torrent : test::saved_files
{
    disk_torrent(int write_mode, int backend_index) : make(backends[backend_index].make)
    {
        files.set_piece_length(piece_length);
        files.add_file("t/first", torrent_size / 2 - 12345);
        files.add_file("t/second", torrent_size / 2 + 12345);
        files.set_num_pieces(static_cast<int>(torrent_size / piece_length));
        data.resize(static_cast<std::size_t>(torrent_size));
        std::uint32_t x = 12345;
        for (auto& c : data) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
        settings.set_int(settings_pack::disk_io_write_mode, write_mode);
    }
    std::unique_ptr<disk_interface> make_disk() { return make(ios, settings, cnt); }
    storage_holder add(disk_interface& disk)
    {
        return disk.new_torrent({files, renamed, folder.path(), {}, storage_mode_sparse, priorities, sha1_hash{}},
                                nullptr);
    }

    // Runs the network thread until pred holds.
    template <typename Pred>
    void run_until(disk_interface& disk, Pred pred)
    {
        disk.submit_jobs();
        while (!pred())
        {
            ios.restart();
            ios.run_one();
            disk.submit_jobs();
        }
    }

    decltype(backend::make) make;
    std::vector<char> data;
    boost::asio::io_context ios;
    aux::counters cnt;
};

// Counts the back end's releases of a writer it held back.
struct wait_observer final : disk_observer
{
    void on_disk_buffers_available() override { blocked = false; }
    bool blocked = false;
};

// Hashes every piece with async_hash, all queued at once; true when every hash is right.
inline bool check_all(disk_torrent& t, disk_interface& disk, storage_index_t storage, disk_job_flags_t flags,
                      std::vector<sha1_hash> const& expected)
{
    int done = 0;
    bool good = true;
    for (int p = 0; p < t.files.num_pieces(); ++p)
        disk.async_hash(storage, piece_index_t(p), {}, flags,
                        [&, p](piece_index_t, sha1_hash const& h, storage_error const& e) {
                            good = good && !e && h == expected[static_cast<std::size_t>(p)];
                            ++done;
                        });
    t.run_until(disk, [&] { return done == t.files.num_pieces(); });
    return good;
}

inline std::vector<sha1_hash> piece_hashes(disk_torrent const& t)
{
    std::vector<sha1_hash> out;
    for (int p = 0; p < t.files.num_pieces(); ++p)
        out.push_back(hasher(t.data.data() + std::size_t(p) * piece_length, piece_length).final());
    return out;
}

} // namespace quillon::bench
