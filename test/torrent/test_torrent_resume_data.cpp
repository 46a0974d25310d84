// The torrent's resume data, its refusals, and adding the torrent again from it.
#include <set>
#include <string>
#include <vector>

#include "quillon/aux/session_impl.hpp"
#include "quillon/read_resume_data.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/write_resume_data.hpp"
#include "support/torrent_params.hpp"
#include "torrent/torrent_files.hpp"
#include "torrent/torrent_probe.hpp"
#include "torrent/download_priorities.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using test::prio;
using test::prios;

// Writes a torrent's state into an add_torrent_params and compares the fields with what the
// torrent was given or went through. Most tests call write_resume_data directly on the network
// thread and read the result once the lambda is done. The test of the refusals goes through
// save_resume_data instead and counts the alerts it posts. The last test closes the circle: it
// encodes the data, reads it back, adds a second torrent from it and compares the two.
aux::tcp_endpoint peer(int i)
{
    return {boost::asio::ip::make_address_v4(0x0a000000u + std::uint32_t(i)), std::uint16_t(6881)};
}

add_torrent_params with_trackers(add_torrent_params p)
{
    p.trackers = {"http://a.example/announce", "http://b.example/announce"};
    // One tier for each tracker, matched by position.
    p.tracker_tiers = {0, 1};
    // Has no slash at its end. Whether the torrent adds one depends on its number of files, and
    // two tests below check either case.
    p.url_seeds = {"http://seed.example/file"};
    return p;
}

TEST(torrent_resume_data, writes_the_torrent_state)
{
    test::network_loop loop;
    add_torrent_params p =
        with_trackers(test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 40000}, {"b", 30000}}))));
    p.file_priorities = {prio(1), prio(6)};
    p.max_connections = 30;
    p.upload_limit = 5000;
    p.total_uploaded = 1234;
    // Copied now, because p is moved from on the next line.
    std::string const save_path = p.save_path;
    auto const t = test::make_probe(loop, std::move(p));
    add_torrent_params rd;
    add_torrent_params with_info;
    loop.on_network_thread([&] {
        t->start();
        t->write_resume_data({}, rd);
        // The same torrent written twice, with save_info_dict as the only difference, so that flag
        // alone decides whether ti is set.
        t->write_resume_data(save_info_dict, with_info);
    });
    EXPECT_EQ(rd.version, 20102);
    EXPECT_EQ(rd.name, "T");
    EXPECT_EQ(rd.save_path, save_path);
    EXPECT_EQ(rd.info_hashes, t->info_hashes());
    EXPECT_EQ(rd.info_hash, t->info_hashes().v1);
    EXPECT_EQ(rd.trackers, (std::vector<std::string>{"http://a.example/announce", "http://b.example/announce"}));
    EXPECT_EQ(rd.tracker_tiers, (std::vector<std::int32_t>{0, 1}));
    // A seed of a multi-file torrent names a directory.
    EXPECT_EQ(rd.url_seeds, (std::vector<std::string>{"http://seed.example/file/"}));
    EXPECT_EQ(rd.max_connections, 30);
    // The test sets neither max_uploads nor download_limit. Without a limit the count is written
    // as 0xffffff and the rate as -1.
    EXPECT_EQ(rd.max_uploads, 0xffffff);
    EXPECT_EQ(rd.upload_limit, 5000);
    EXPECT_EQ(rd.download_limit, -1);
    EXPECT_EQ(rd.total_uploaded, 1234);
    EXPECT_EQ(rd.file_priorities, (prios{prio(1), prio(6)}));
    EXPECT_EQ(rd.ti, nullptr);
    EXPECT_NE(with_info.ti, nullptr);
}

// Added again from its resume data, the torrent must be found by the name its metadata gives, not
// by the folder its files were remapped to.
TEST(torrent_resume_data, a_remap_to_another_root_keeps_the_metadatas_name)
{
    test::network_loop loop;
    auto const ti = test::remapped_to_another_root();
    // The test depends on this: the remapped name has to differ from the metadata's, or the final
    // check could not tell which of them was written.
    ASSERT_EQ(ti->name(), "elsewhere");
    auto const t = test::make_probe(loop, test::params_for(ti));
    add_torrent_params rd;
    loop.on_network_thread([&] {
        t->start();
        t->write_resume_data({}, rd);
    });
    EXPECT_EQ(rd.name, "T");
}

// Saved without its metadata, a torrent's resume data still keeps a rename of each of its files,
// those past the most files any metadata read with the default limits can list included.
TEST(torrent_resume_data, renames_of_every_file_are_kept_without_the_info_dict)
{
    // Two past the limit, so the last index, files - 1, is one above max_metadata_files. A list
    // cut at the limit would lose that file's rename.
    int const files = max_metadata_files + 2;
    // One byte a file: the metadata's single file laid out again as that many.
    auto const ti = test::load_torrent(test::v1_torrent_file({{"many", files}}));
    file_storage layout;
    layout.reserve(files);
    for (int i = 0; i < files; ++i) layout.add_file("T/" + std::to_string(i), 1);
    ti->remap_files(layout);
    // Makes sure the new layout was taken, as the rest of the test needs this many files.
    ASSERT_EQ(ti->num_files(), files);

    test::network_loop loop;
    add_torrent_params p = test::params_for(ti);
    p.flags |= torrent_flags::no_verify_files;
    // One rename near the start and one on the very last file, so both ends of the written list
    // are checked.
    p.renamed_files[file_index_t(1)] = "T/first";
    p.renamed_files[file_index_t(files - 1)] = "T/last";
    auto const t = test::make_probe(loop, std::move(p));
    add_torrent_params rd;
    loop.on_network_thread([&] {
        t->start();
        t->write_resume_data({}, rd);
    });
    // Aborted, it leaves no timer of a tick holding it past the session.
    test::abort_and_wait(loop, *t);
    // Nothing in rd carries the layout, so the names have to come from the list below.
    ASSERT_EQ(rd.ti, nullptr);
    entry const e = write_resume_data(rd);
    entry::list_type const& mapped = e.dict().at("mapped_files").list();
    // The position in the list is the file index, so the list has to cover all files and not only
    // the renamed two. Fatal, as the lines below read from it.
    ASSERT_EQ(mapped.size(), std::size_t(files));
    EXPECT_EQ(mapped[1].string(), "T/first");
    EXPECT_EQ(mapped.back().string(), "T/last");
}

TEST(torrent_resume_data, web_seeds_removed_or_for_this_run_only_are_left_out)
{
    test::network_loop loop;
    // The parameters bring one seed of their own, which has to come out ahead of those added here.
    add_torrent_params p = with_trackers(test::one_file_params());
    auto const t = test::make_probe(loop, std::move(p));
    add_torrent_params rd;
    loop.on_network_thread([&] {
        t->add_web_seed("http://kept.example/a");
        t->add_web_seed("http://ephemeral.example/a", {}, {}, aux::web_seed_flags::ephemeral);
        t->add_web_seed("http://removed.example/a");
        // Not being looked up, this seed is gone by the time the data is written.
        t->remove_web_seed_by_url("http://removed.example/a");
        // Removed while its name is looked up: the entry stays until the lookup ends.
        aux::web_seed_t* const resolving = t->add_web_seed("http://resolving.example/a");
        // Set by hand to act as a lookup in progress, so that the removal below can only mark the
        // entry.
        resolving->resolving = true;
        t->remove_web_seed_by_url("http://resolving.example/a");
        t->write_resume_data({}, rd);
        // Cleared again once the data is written, as the flag was only set for this test.
        resolving->resolving = false;
    });
    // A torrent of one file keeps the seed's address as given, without the slash added for several
    // files.
    EXPECT_EQ(rd.url_seeds, (std::vector<std::string>{"http://seed.example/file", "http://kept.example/a"}));
}

TEST(torrent_resume_data, piece_priorities_only_when_one_differs)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 70000}}))));
    add_torrent_params defaults;
    add_torrent_params changed;
    loop.on_network_thread([&] {
        // With a picker in place the empty result below comes from all pieces having the default
        // priority, not from there being no picker.
        t->need_picker();
        t->write_resume_data({}, defaults);
        // One changed piece is enough to have the whole list written, the four defaults included.
        t->set_piece_priority(piece_index_t(2), prio(6));
        t->write_resume_data({}, changed);
    });
    EXPECT_TRUE(defaults.piece_priorities.empty());
    EXPECT_EQ(changed.piece_priorities, (prios{prio(4), prio(4), prio(6), prio(4), prio(4)}));
}

TEST(torrent_resume_data, have_pieces_and_unfinished_pieces)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 70000}}))));
    add_torrent_params unchecked;
    add_torrent_params checking;
    add_torrent_params checked;
    loop.on_network_thread([&] {
        auto& picker = t->picker();
        // Pieces 0 and 3 are chosen so that one lies within the first two pieces and one beyond
        // them, which the snapshot taken while checking tells apart.
        picker.mark_had(piece_index_t(0));
        picker.mark_had(piece_index_t(3));
        // The block is taken through requested, writing and finished in turn, so it counts as
        // written while its piece is not yet had.
        picker.mark_as_downloading(piece_block{piece_index_t(1), 0}, nullptr);
        picker.mark_as_writing(piece_block{piece_index_t(1), 0}, nullptr);
        picker.mark_as_finished(piece_block{piece_index_t(1), 0}, nullptr);
        // Only requested: not written.
        picker.mark_as_downloading(piece_block{piece_index_t(2), 0}, nullptr);
        // The picker stays the same for all three writes; only the torrent's state changes between
        // them. Before the files are checked no piece is reported, though the picker has two.
        t->write_resume_data({}, unchecked);
        t->m_state = torrent_status::checking_files;
        // With two pieces checked the bitfield is two bits long and covers pieces 0 and 1. Piece 3
        // is left out, although the picker has it.
        t->m_num_checked_pieces = 2;
        t->write_resume_data({}, checking);
        t->m_state = torrent_status::downloading;
        t->m_files_checked = true;
        t->write_resume_data({}, checked);
    });
    EXPECT_TRUE(unchecked.have_pieces.empty());
    ASSERT_EQ(checking.have_pieces.size(), 2);
    EXPECT_TRUE(checking.have_pieces.get_bit(piece_index_t(0)));
    // Once the files are checked the bitfield covers all five pieces, with bits 0 and 3 set.
    ASSERT_EQ(checked.have_pieces.size(), 5);
    EXPECT_EQ(checked.have_pieces.count(), 2);
    EXPECT_TRUE(checked.have_pieces.get_bit(piece_index_t(3)));
    // Piece 1 alone: pieces 0 and 3 are complete, and piece 2 has nothing written.
    ASSERT_EQ(checked.unfinished_pieces.size(), 1u);
    bitfield const& blocks = checked.unfinished_pieces.at(piece_index_t(1));
    // A piece is a single block here. Piece 1 has that block written and still counts as
    // unfinished, because it was never marked as had.
    EXPECT_EQ(blocks.size(), 1);
    EXPECT_TRUE(blocks.get_bit(0));
}

TEST(torrent_resume_data, a_magnet_writes_no_metadata)
{
    test::network_loop loop;
    info_hash_t hashes;
    hashes.v2[0] = 0x22;
    auto const t = test::make_probe(loop, with_trackers(test::magnet_params(hashes, "magnet name")));
    add_torrent_params rd;
    loop.on_network_thread([&] {
        t->add_peer(peer(1), peer_info::tracker, {});
        // The info dict is asked for on purpose: without metadata there is none to give, and the
        // call must still write the rest.
        t->write_resume_data(save_info_dict, rd);
    });
    EXPECT_EQ(rd.ti, nullptr);
    EXPECT_TRUE(rd.have_pieces.empty());
    EXPECT_TRUE(rd.renamed_files.empty());
    EXPECT_TRUE(rd.file_trees.empty());
    EXPECT_EQ(rd.name, "magnet name");
    EXPECT_EQ(rd.trackers.size(), 2u);
    // A torrent without a v1 hash has get_best() in this field, where the v1 torrent of the first
    // test has its v1 hash.
    EXPECT_EQ(rd.info_hash, hashes.get_best());
    EXPECT_EQ(rd.peers.size(), 1u);
}

TEST(torrent_resume_data, never_connected_peers_fill_up_to_100)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, test::magnet_params());
    add_torrent_params first;
    add_torrent_params second;
    loop.on_network_thread([&] {
        // Three times as many as are written, so there is a real choice to make and two writes can
        // differ.
        for (int i = 1; i <= 300; ++i) t->add_peer(peer(i), peer_info::tracker, {});
        // Adding the address again returns the entry it already has, which is how the test gets at
        // the one to ban.
        t->ban_peer(t->add_peer(peer(7), peer_info::tracker, {}));
        t->write_resume_data({}, first);
        t->write_resume_data({}, second);
    });
    ASSERT_EQ(first.peers.size(), 100u);
    std::set<aux::tcp_endpoint> const unique(first.peers.begin(), first.peers.end());
    // No peer may be written twice, or the 100 entries would stand for fewer addresses.
    EXPECT_EQ(unique.size(), 100u);
    // A banned peer goes into banned_peers only. Listed here as well, it would be offered again as
    // a peer to connect to.
    EXPECT_EQ(unique.count(peer(7)), 0u);
    EXPECT_EQ(first.banned_peers, std::vector<aux::tcp_endpoint>{peer(7)});
    // Chosen at random each time.
    EXPECT_NE(first.peers, second.peers);
}

TEST(torrent_resume_data, save_refusals)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 70000}}))));
    loop.on_network_thread([&] {
        // The only change on record is one of configuration, which decides how each of the calls
        // below ends.
        t->set_need_save_resume(aux::resume_config_changed);
        // Only progress would count: nothing of that changed.
        t->save_resume_data(resume_data_flags_t(aux::resume_progress_changed));
        // The recorded change lets this one through and is cleared by it, so the same call
        // repeated on the next line finds nothing modified and is refused.
        t->save_resume_data(only_if_modified);
        t->save_resume_data(only_if_modified);
        // Without only_if_modified the data is saved even though nothing changed.
        t->save_resume_data(flush_disk_cache);
        // An aborting torrent refuses whatever the flags. The member is put back afterwards, so
        // the torrent is not left half aborted.
        t->m_abort = true;
        t->save_resume_data({});
        t->m_abort = false;
    });
    std::vector<error_code> failures;
    int saved = 0;
    std::vector<alert*> alerts;
    loop.on_network_thread([&] {
        loop.impl->alerts().get_all(alerts);
        for (alert* a : alerts)
        {
            // Failures are collected in the order of the calls: progress only, the repeated
            // only_if_modified, then the aborted one.
            if (auto const* f = dynamic_cast<save_resume_data_failed_alert const*>(a)) failures.push_back(f->error);
            if (dynamic_cast<save_resume_data_alert const*>(a)) ++saved;
        }
        // The saves that went through cleared the change set at the start.
        EXPECT_EQ(t->need_save_resume_data(), 0);
    });
    // Five calls in all: two saved and three refused.
    EXPECT_EQ(saved, 2);
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[0], errors::make_error_code(errors::resume_data_not_modified));
    EXPECT_EQ(failures[0].message(), "fastresume not modified since last save");
    EXPECT_EQ(failures[1], errors::make_error_code(errors::resume_data_not_modified));
    EXPECT_EQ(failures[2], errors::make_error_code(errors::torrent_removed));
    EXPECT_EQ(failures[2].message(), "torrent removed");
}

TEST(torrent_resume_data, re_adding_restores_the_state)
{
    test::network_loop loop;
    auto const ti = test::load_torrent(test::v1_torrent_file({{"a", 40000}, {"b", 30000}}));
    add_torrent_params p = with_trackers(test::params_for(ti));
    p.file_priorities = {prio(2), prio(0)};
    p.max_uploads = 4;
    p.flags |= torrent_flags::sequential_download;
    auto const t = test::make_probe(loop, std::move(p));
    add_torrent_params rd;
    loop.on_network_thread([&] {
        t->start();
        t->add_peer(peer(3), peer_info::tracker, {});
        // Includes the metadata, so the buffer alone is enough to add the torrent again.
        t->write_resume_data(save_info_dict, rd);
    });
    // No tracker reported the swarm's counts.
    EXPECT_EQ(rd.num_complete, 16777215);
    EXPECT_EQ(rd.num_incomplete, 16777215);
    EXPECT_EQ(rd.num_downloaded, 16777215);
    std::vector<char> const buffer = write_resume_data_buf(rd);
    error_code ec;
    add_torrent_params again = read_resume_data(buffer, ec);
    // Fatal, as the parameters are of no use for the rest of the test if reading failed.
    ASSERT_FALSE(ec) << ec.message();
    // The value for an unknown count has to survive encoding and decoding unchanged.
    EXPECT_EQ(again.num_complete, 16777215);
    EXPECT_EQ(again.num_downloaded, 16777215);
    auto const copy = test::make_probe(loop, std::move(again));
    torrent_status before;
    torrent_status after;
    add_torrent_params rd_again;
    loop.on_network_thread([&] {
        copy->start();
        // Asks for the name and save path compared below, with the same flags for both torrents.
        status_flags_t const flags = torrent_status::query_name | torrent_status::query_save_path;
        t->status(&before, flags);
        copy->status(&after, flags);
        copy->write_resume_data(save_info_dict, rd_again);
    });
    EXPECT_EQ(after.name, before.name);
    EXPECT_EQ(after.save_path, before.save_path);
    EXPECT_EQ(after.info_hashes, before.info_hashes);
    EXPECT_EQ(after.uploads_limit, 4);
    // An unknown count is 16777215 in the resume data but -1 in the status. Taken over as it
    // stands, it would show as a swarm of millions.
    EXPECT_EQ(after.num_complete, -1);
    EXPECT_EQ(after.num_incomplete, -1);
    EXPECT_TRUE(after.sequential_download);
    // The second torrent's own resume data has to match the first's, so saving and adding again
    // loses none of these lists.
    EXPECT_EQ(rd_again.file_priorities, rd.file_priorities);
    EXPECT_EQ(rd_again.trackers, rd.trackers);
    EXPECT_EQ(rd_again.url_seeds, rd.url_seeds);
    EXPECT_EQ(rd_again.peers, rd.peers);
}

} // namespace
} // namespace quillon
