// The torrent's status snapshot: state, progress, byte totals and the fields filled on request.
#include <cstdint>
#include <limits>
#include <string>

#include "quillon/aux/session_impl.hpp"
#include "support/torrent_params.hpp"
#include "torrent/torrent_probe.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using test::piece_length;

// Takes the snapshot on the network thread and returns it by value, so later changes to the
// torrent do not show in it. Without `flags` the fields that must be asked for keep their
// defaults.
torrent_status status_of(test::network_loop& loop, aux::torrent& t, status_flags_t flags = {})
{
    torrent_status st;
    loop.on_network_thread([&] { t.status(&st, flags); });
    return st;
}

// Two files, 70000 bytes in five pieces, the last holding 70000 - 4 * piece_length bytes. The
// totals in the tests below are worked out from this layout.
add_torrent_params two_files()
{
    // Piece 2 holds the end of "a" and the start of "b"; the last piece is short.
    return test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 40000}, {"b", 30000}})));
}

// Without metadata the snapshot reports downloading_metadata whatever m_state says, so m_state is
// set to downloading here to show the override. Fields that depend on the metadata stay empty: the
// block size is 0 and the piece bitfield has no bits even though query_pieces asks for it.
TEST(torrent_status, magnet_reports_downloading_metadata)
{
    test::network_loop loop;
    info_hash_t hashes;
    hashes.v1[0] = 0x11;
    auto const t = test::make_probe(loop, test::magnet_params(hashes, "named"));
    loop.on_network_thread([&] {
        t->m_state = torrent_status::downloading;
        // Progress is kept in parts per million; 250000 / 1000000 gives the 0.25 checked as a
        // float.
        t->m_progress_ppm = 250000;
    });
    torrent_status const st = status_of(loop, *t, torrent_status::query_name | torrent_status::query_pieces);
    EXPECT_EQ(st.state, torrent_status::downloading_metadata);
    EXPECT_FALSE(st.has_metadata);
    EXPECT_EQ(st.block_size, 0);
    EXPECT_EQ(st.progress_ppm, 250000);
    EXPECT_FLOAT_EQ(st.progress, 0.25f);
    EXPECT_EQ(st.name, "named");
    EXPECT_TRUE(st.pieces.empty());
    // Only the v1 hash is set, so it is also the one the single info_hash field gives.
    EXPECT_EQ(st.info_hash, hashes.v1);
    EXPECT_EQ(st.info_hashes, hashes);
    EXPECT_EQ(st.handle, t->get_handle());
    EXPECT_TRUE(st.is_loaded);
}

// Resume data may put the last transfers anywhere in 64-bit POSIX time: the steady stamps stop at the
// clock's ends, and the seconds since one at its start stop at the int range, where they wrapped.
TEST(torrent_status, the_seconds_since_far_transfers_stop_at_the_int_range)
{
    test::network_loop loop;
    add_torrent_params p = two_files();
    // The two stamps lie at opposite ends of the range, so one difference comes out hugely
    // positive and the other hugely negative. Both must be narrowed to 32 bits without changing
    // sign.
    p.last_upload = std::numeric_limits<std::int64_t>::min() + 1;
    p.last_download = std::numeric_limits<std::int64_t>::max();
    auto const t = test::make_probe(loop, p);
    torrent_status const st = status_of(loop, *t);
    EXPECT_EQ(st.time_since_upload, std::numeric_limits<std::int32_t>::max());
    // One in the far future was that many seconds ago, negative, as the difference gives.
    EXPECT_LT(st.time_since_download, -2000000000);
}

TEST(torrent_status, defaults_of_a_fresh_torrent)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, two_files());
    torrent_status const st = status_of(loop, *t);
    EXPECT_TRUE(st.has_metadata);
    EXPECT_EQ(st.block_size, piece_length);
    // -1 means no transfer yet. 0 could not say that, since it would read as a transfer within the
    // last second.
    EXPECT_EQ(st.time_since_download, -1);
    EXPECT_EQ(st.time_since_upload, -1);
    EXPECT_EQ(st.uploads_limit, -1);
    EXPECT_EQ(st.connections_limit, -1);
    EXPECT_EQ(st.upload_limit, -1);
    EXPECT_EQ(st.download_limit, -1);
    EXPECT_EQ(st.num_peers, 0);
    EXPECT_EQ(st.list_peers, 0);
    EXPECT_EQ(st.total, 70000);
    EXPECT_EQ(st.total_wanted, 70000);
    EXPECT_EQ(st.total_done, 0);
    // Costly fields wait to be asked for.
    EXPECT_TRUE(st.name.empty());
    EXPECT_TRUE(st.save_path.empty());
    EXPECT_TRUE(st.pieces.empty());
    EXPECT_EQ(st.torrent_file.lock(), nullptr);
    // 0 is the value of a field that was not asked for. The next test asks for it on an equally
    // new torrent and gets -1, so the two cases can be told apart.
    EXPECT_EQ(st.distributed_copies, 0.f);
}

TEST(torrent_status, requested_fields_are_filled)
{
    test::network_loop loop;
    add_torrent_params p = two_files();
    // Copied before `p` is moved into the probe, as the path is needed for the comparison
    // afterwards.
    std::string const save_path = p.save_path;
    auto const t = test::make_probe(loop, std::move(p));
    status_flags_t const all = torrent_status::query_name | torrent_status::query_save_path
                               | torrent_status::query_torrent_file | torrent_status::query_pieces
                               | torrent_status::query_distributed_copies;
    torrent_status st = status_of(loop, *t, all);
    EXPECT_EQ(st.name, "T");
    EXPECT_EQ(st.save_path, save_path);
    EXPECT_NE(st.torrent_file.lock(), nullptr);
    // Asserted rather than expected, since the checks on the bits mean little with the wrong
    // number of pieces. The bitfield is sized from the metadata even when no piece is there.
    ASSERT_EQ(st.pieces.size(), 5);
    EXPECT_EQ(st.pieces.count(), 0);
    EXPECT_EQ(st.distributed_copies, -1.f);

    // A have-all torrent without a picker has every piece.
    loop.on_network_thread([&] { t->m_have_all = true; });
    // The earlier snapshot does not follow the torrent, so a new one is taken after m_have_all
    // changes.
    st = status_of(loop, *t, all);
    EXPECT_TRUE(st.pieces.all_set());
    EXPECT_TRUE(st.is_seeding);
    EXPECT_EQ(st.num_pieces, 5);
    EXPECT_EQ(st.total_done, 70000);
    EXPECT_EQ(st.progress_ppm, 1000000);
}

// Pieces 0 and 4 are had, pieces 0 and 1 are unwanted, which puts one piece in each combination:
// had and unwanted, neither, and had and wanted. That separates the totals that count what is
// there from those that count only what is wanted.
TEST(torrent_status, byte_totals_follow_the_picker)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, two_files());
    torrent_status st;
    loop.on_network_thread([&] {
        auto& picker = t->picker();
        picker.mark_had(piece_index_t(0));
        picker.mark_had(piece_index_t(4));
        // "a" unwanted: pieces 0 and 1 drop out, piece 2 stays for "b".
        picker.set_piece_priority(piece_index_t(0), 0);
        picker.set_piece_priority(piece_index_t(1), 0);
        t->status(&st, torrent_status::query_pieces);
    });
    int const last = 70000 - 4 * piece_length;
    EXPECT_EQ(st.total, 70000);
    // Had pieces count here whether wanted or not: piece 0 in full plus the short piece 4.
    EXPECT_EQ(st.total_done, piece_length + last);
    EXPECT_EQ(st.total_wanted, 70000 - 2 * piece_length);
    // Piece 0 is had but unwanted, so only piece 4 is left.
    EXPECT_EQ(st.total_wanted_done, last);
    // Progress is wanted bytes done over wanted bytes. The product is formed in 64 bits because a
    // last piece above 2147 bytes, times 1000000, no longer fits a 32-bit int.
    EXPECT_EQ(st.progress_ppm, std::int64_t(last) * 1000000 / (70000 - 2 * piece_length));
    EXPECT_EQ(st.num_pieces, 2);
    EXPECT_TRUE(st.pieces.get_bit(piece_index_t(0)));
    EXPECT_FALSE(st.pieces.get_bit(piece_index_t(1)));
    EXPECT_TRUE(st.pieces.get_bit(piece_index_t(4)));
}

// With no wanted bytes the progress would be 0 / 0, so it is reported as complete. The torrent
// counts as finished, having all it wants, but not as seeding, as it has no pieces.
TEST(torrent_status, nothing_wanted_is_complete)
{
    test::network_loop loop;
    add_torrent_params p = two_files();
    p.file_priorities = {dont_download, dont_download};
    auto const t = test::make_probe(loop, std::move(p));
    torrent_status st;
    loop.on_network_thread([&] {
        t->need_picker();
        t->m_state = torrent_status::downloading;
        t->status(&st, {});
    });
    EXPECT_EQ(st.total_wanted, 0);
    EXPECT_EQ(st.progress_ppm, 1000000);
    EXPECT_FLOAT_EQ(st.progress, 1.f);
    EXPECT_TRUE(st.is_finished);
    EXPECT_FALSE(st.is_seeding);
}

// While checking, the progress is m_progress_ppm and not a ratio of bytes: no piece is had here,
// and bytes done over wanted would give 0.
TEST(torrent_status, checking_reports_the_checking_progress)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, two_files());
    loop.on_network_thread([&] {
        t->m_state = torrent_status::checking_files;
        t->m_progress_ppm = 400000;
    });
    torrent_status const st = status_of(loop, *t);
    EXPECT_EQ(st.state, torrent_status::checking_files);
    EXPECT_EQ(st.progress_ppm, 400000);
}

TEST(torrent_status, byte_counters_and_rates_sum_their_channels)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, two_files());
    loop.on_network_thread([&] {
        // Upload payload, upload protocol, download payload, download protocol, upload and download
        // IP overhead.
        int const bytes[] = {1000, 100, 4000, 400, 40, 80};
        // `bytes` is indexed by channel number, so its order must match the order of the channels
        // and it needs an entry for each of them.
        for (int c = 0; c < aux::num_stat_channels; ++c) t->add_stat(aux::stat_channel_index(c), bytes[c]);
        // One whole second: each rate is a fifth of its second's bytes.
        for (auto& c : t->m_stat) c.second_tick(1000);
        t->m_total_failed_bytes = 7;
        t->m_total_redundant_bytes = 9;
        // The all-time totals come from their own members, so their values are chosen to have
        // nothing in common with the channel bytes above.
        t->m_total_uploaded = 123456;
        t->m_total_downloaded = 654321;
    });
    torrent_status const st = status_of(loop, *t);
    EXPECT_EQ(st.total_payload_upload, 1000);
    EXPECT_EQ(st.total_payload_download, 4000);
    // Totals add payload and protocol but leave out the IP overhead: 1000 + 100 and 4000 + 400.
    EXPECT_EQ(st.total_upload, 1100);
    EXPECT_EQ(st.total_download, 4400);
    EXPECT_EQ(st.upload_payload_rate, 200);
    EXPECT_EQ(st.download_payload_rate, 800);
    // Rates, unlike the totals, do include the IP overhead: 1140 / 5 = 228 up and 4480 / 5 = 896
    // down.
    EXPECT_EQ(st.upload_rate, (1000 + 100 + 40) / 5);
    EXPECT_EQ(st.download_rate, (4000 + 400 + 80) / 5);
    EXPECT_EQ(st.total_failed_bytes, 7);
    EXPECT_EQ(st.total_redundant_bytes, 9);
    EXPECT_EQ(st.all_time_upload, 123456);
    EXPECT_EQ(st.all_time_download, 654321);
}

// By default only passed pieces count as done. The accurate query also adds blocks of unfinished
// pieces that have been received, whether still being written or already finished.
TEST(torrent_status, accurate_counters_add_downloading_blocks)
{
    test::network_loop loop;
    // Four blocks per piece.
    auto const t = test::make_probe(loop, test::params_for(test::load_torrent([] {
                                        // 8 * piece_length bytes in pieces of 4 * piece_length
                                        // make two pieces, hence 40 bytes of hashes, 20 for each.
                                        test::fields const info{{"name", test::str("T")},
                                                                {"piece length", test::num(4 * piece_length)},
                                                                {"length", test::num(8 * piece_length)},
                                                                {"pieces", test::str(std::string(40, 'x'))}};
                                        return test::dict({{"info", test::dict(info)}});
                                    }())));
    torrent_status plain;
    torrent_status accurate;
    loop.on_network_thread([&] {
        auto& picker = t->picker();
        // Block 0 of piece 1 is left in writing and block 1 goes on to finished, so that both
        // stages are counted. The other two blocks are never requested and must add nothing.
        picker.mark_as_downloading(piece_block{piece_index_t(1), 0}, nullptr);
        picker.mark_as_writing(piece_block{piece_index_t(1), 0}, nullptr);
        picker.mark_as_downloading(piece_block{piece_index_t(1), 1}, nullptr);
        picker.mark_as_writing(piece_block{piece_index_t(1), 1}, nullptr);
        picker.mark_as_finished(piece_block{piece_index_t(1), 1}, nullptr);
        // A passed piece whose blocks are still being written counts once, as a whole.
        for (int b = 0; b < 4; ++b)
        {
            picker.mark_as_downloading(piece_block{piece_index_t(0), b}, nullptr);
            picker.mark_as_writing(piece_block{piece_index_t(0), b}, nullptr);
        }
        picker.hash_passed(piece_index_t(0));
        // Both snapshots are taken in the same call as the changes, so they differ only by the
        // flag.
        t->status(&plain, {});
        t->status(&accurate, torrent_status::query_accurate_download_counters);
    });
    EXPECT_EQ(plain.total_done, 4 * piece_length);
    // Four blocks of piece 0 plus two of piece 1. Counting the blocks of piece 0 again as being
    // written would give 10.
    EXPECT_EQ(accurate.total_done, 6 * piece_length);
    EXPECT_EQ(accurate.total_wanted_done, 6 * piece_length);
}

} // namespace
} // namespace quillon
