// The disk reads a seed issues for a scripted peer's requests on 127.0.0.1: the flags they carry.
#include <memory>
#include <string>
#include <vector>

#include "peer/seeding_peer.hpp"
#include "quillon/disk_interface.hpp"
#include "support/faulty_disk.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// A single-file torrent of four 16 KiB pieces.
test::payload_torrent const& four_pieces()
{
    static test::payload_torrent const tor = test::make_v1_torrent({{"a", 4 * 16384}}, 16384);
    return tor;
}

TEST(serving_reads, a_block_read_keeps_out_of_the_os_cache_only_when_the_read_mode_disables_it)
{
    struct row
    {
        char const* name;
        int read_mode;
        disk_job_flags_t flags;
    };
    for (row const& r : {row{"enable_os_cache", settings_pack::enable_os_cache, {}},
                         row{"disable_os_cache", settings_pack::disable_os_cache, disk_job_flags::volatile_read},
                         row{"write_through", settings_pack::write_through, {}}})
    {
        SCOPED_TRACE(r.name);
        auto const disk = std::make_shared<test::disk_faults>();
        test::seeding_torrent s(
            four_pieces(), {}, [](std::string const&, add_torrent_params&) {}, torrent_status::seeding,
            test::faulty_disk_constructor(disk));
        settings_pack p;
        p.set_int(settings_pack::disk_io_read_mode, r.read_mode);
        s.f.apply(p);
        test::raw_peer peer;
        s.dial_unchoked(peer);
        EXPECT_EQ(s.fetch(peer, 1, 16384), s.expected(1, 16384));
        // read_piece reads the same way.
        s.f.loop.on_network_thread([&] { s.f.t->read_piece(piece_index_t(2)); });
        ASSERT_TRUE(s.f.wait_for([&] { return disk->read_flags.size() == 2; }));
        s.f.loop.on_network_thread([&] { EXPECT_EQ(disk->read_flags, std::vector<disk_job_flags_t>(2, r.flags)); });
    }
}

} // namespace
} // namespace quillon
