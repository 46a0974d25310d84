// A piece becoming had: pieces handed in by the host, the hash check of complete pieces and its
// job flags, verdicts, trust and bans of the peers that sent data, early HAVEs withdrawn, and the
// alerts and progress of passed pieces.
#include "quillon/aux/torrent.hpp"

#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/storage_alerts.hpp"
#include "support/connection_stub.hpp"
#include "support/temp_folder.hpp"
#include "torrent/checking_session.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// A held-disk session running one torrent past its check (nothing on disk): downloading.
struct downloading
{
    explicit downloading(test::payload_torrent t, torrent_flags_t flags = {}) : tor(std::move(t))
    {
        add_torrent_params p = test::payload_params(tor);
        p.flags |= flags;
        torrent = s.add(p);
        EXPECT_TRUE(s.wait_for([&] { return torrent->are_files_checked(); }));
    }

    // Adds the piece and answers its hash job with `hash`.
    void add_and_hash(int piece, sha1_hash const& hash)
    {
        s.loop.on_network_thread([&] { torrent->add_piece(piece_index_t(piece), tor.piece(piece)); });
        EXPECT_TRUE(s.wait_for([&] { return !s.held->hashes.empty(); }));
        s.loop.on_network_thread([&] { s.held->finish(hash); });
        s.settle();
    }

    sha1_hash good_hash(int piece) const { return tor.ti->hash_for_piece(piece_index_t(piece)); }

    test::payload_torrent tor;
    test::holding_session s;
    std::shared_ptr<test::open_torrent> torrent;
};

TEST(torrent_completion, adding_every_piece_writes_the_files_and_seeds)
{
    auto const tor = test::make_v1_torrent({{"a", 40000}, {".pad/0", 9152, true}, {"b", 20000}, {"c", 30000}}, 16384);
    test::checking_session s;
    auto const t = s.add(test::payload_params(tor));
    ASSERT_TRUE(s.wait_for([&] { return t->are_files_checked(); }));
    s.loop.on_network_thread([&] {
        for (int p = 0; p < tor.num_pieces(); ++p) t->add_piece(piece_index_t(p), tor.piece(p));
    });
    ASSERT_TRUE(s.wait_for([&] { return t->state() == torrent_status::seeding; }));
    s.loop.on_network_thread([&] { t->flush_cache(); });
    ASSERT_TRUE(s.wait_for([&] { return !s.of_type<cache_flushed_alert>().empty(); }));
    for (std::size_t f : {0u, 2u, 3u})
    {
        // Compared as a whole: a failure would print megabytes.
        EXPECT_TRUE(test::read_file(tor.path_in(s.dir.path(), f)) == tor.file_content(f)) << f;
    }
    std::vector<int> files;
    for (auto const& r : s.of_type<file_completed_alert>()) files.push_back(r.file);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(int(s.of_type<piece_finished_alert>().size()), tor.num_pieces());
    EXPECT_NE(s.get([&] { return t->completed_time(); }), 0);
    EXPECT_FALSE(s.get([&] { return t->has_picker(); }));
}

// One torrent of each kind of metadata, of pieces of several blocks and a short last one. Made anew
// for every session: a torrent takes the piece layers out of the metadata it is added with.
struct named_torrent
{
    char const* name;
    test::payload_torrent tor;
};

std::vector<named_torrent> one_torrent_of_each_kind()
{
    constexpr int piece_length = 4 * 16384;
    constexpr std::int64_t size = 3 * piece_length + 20000;
    std::vector<named_torrent> out;
    out.push_back({"v1", test::make_v1_torrent({{"a", size}}, piece_length)});
    out.push_back({"v2", test::make_v2_torrent(size, piece_length, false)});
    out.push_back({"hybrid", test::make_v2_torrent(size, piece_length, true)});
    return out;
}

struct named_back_end
{
    char const* name;
    disk_io_constructor_type constructor;
};

named_back_end const disk_back_ends[] = {
    {"pread", pread_disk_io_constructor},
    {"mmap", mmap_disk_io_constructor},
    {"portable", posix_disk_io_constructor},
};

// A session on a disk back end running one torrent past its check, and the handle a host holds.
struct handed_torrent
{
    handed_torrent(test::payload_torrent const& tor, disk_io_constructor_type const& disk = pread_disk_io_constructor)
        : s(disk), t(s.add(test::payload_params(tor)))
    {
        EXPECT_TRUE(s.wait_for([&] { return t->are_files_checked(); }));
        h = s.get([&] { return t->get_handle(); });
    }

    test::checking_session s;
    std::shared_ptr<test::open_torrent> t;
    torrent_handle h;
};

// What a host sees adding a torrent's pieces through its handle: half of them lent, the others
// handed over as buffers.
TEST(torrent_completion, every_kind_of_torrent_seeds_from_pieces_added_through_its_handle)
{
    for (auto const& disk : disk_back_ends)
        for (auto const& kind : one_torrent_of_each_kind())
        {
            auto const& tor = kind.tor; // a reference the lambdas below may capture
            SCOPED_TRACE(std::string(disk.name) + ", " + kind.name);
            handed_torrent d(tor, disk.constructor);
            for (int p = 0; p < tor.num_pieces(); ++p)
            {
                auto const bytes = tor.piece(p);
                if (p % 2 == 0)
                    d.h.add_piece(piece_index_t(p), bytes);
                else
                    d.h.add_piece_buffer(piece_index_t(p), std::vector<char>(bytes.begin(), bytes.end()));
            }
            ASSERT_TRUE(d.s.wait_for([&] { return d.t->state() == torrent_status::seeding; }));
            // A passed piece is had once its blocks are on disk, which a back end hashing from its
            // cache may report after the torrent seeds.
            for (int p = 0; p < tor.num_pieces(); ++p)
                EXPECT_TRUE(d.s.wait_for([&] { return d.h.have_piece(piece_index_t(p)); })) << p;
            std::vector<int> finished;
            for (auto const& a : d.s.of_type<piece_finished_alert>()) finished.push_back(a.piece);
            std::sort(finished.begin(), finished.end());
            EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3}));
            EXPECT_TRUE(d.s.of_type<hash_failed_alert>().empty());
            // Passed pieces reach the file without a flush of the cache, if just after they passed.
            EXPECT_TRUE(
                d.s.wait_for([&] { return test::read_file(tor.path_in(d.s.dir.path(), 0)) == tor.file_content(0); }));
        }
}

// A piece whose bytes do not match its hashes fails, is not had, and passes once added right.
TEST(torrent_completion, a_piece_added_with_wrong_bytes_fails_for_every_kind_of_torrent)
{
    for (auto const& disk : disk_back_ends)
        for (auto const& [name, tor] : one_torrent_of_each_kind())
        {
            SCOPED_TRACE(std::string(disk.name) + ", " + name);
            handed_torrent d(tor, disk.constructor);
            auto const good = tor.piece(1);
            std::vector<char> bad(good.begin(), good.end());
            bad[16384 + 5] ^= 1;
            d.h.add_piece_buffer(piece_index_t(1), bad);
            ASSERT_TRUE(d.s.wait_for([&] { return !d.s.of_type<hash_failed_alert>().empty(); }));
            EXPECT_EQ(d.s.of_type<hash_failed_alert>().front().piece, 1);
            EXPECT_FALSE(d.h.have_piece(piece_index_t(1)));
            EXPECT_TRUE(d.s.of_type<piece_finished_alert>().empty());

            d.h.add_piece(piece_index_t(1), good);
            ASSERT_TRUE(d.s.wait_for([&] { return d.t->have_piece(piece_index_t(1)); }));
            EXPECT_EQ(d.s.of_type<hash_failed_alert>().size(), 1u);
            EXPECT_EQ(d.s.of_type<piece_finished_alert>().size(), 1u);
        }
}

// Without its piece layer a v2 torrent cannot judge one piece: each waits, neither had nor failed,
// until the last one completes the file's tree, which proves them all against the root.
TEST(torrent_completion, pieces_of_a_v2_torrent_knowing_only_its_root_pass_once_the_tree_is_complete)
{
    test::payload_torrent const tor = test::make_v2_torrent(3 * 4 * 16384 + 20000, 4 * 16384, false, 1, false);
    handed_torrent d(tor);
    for (int p = 0; p < tor.num_pieces() - 1; ++p)
    {
        auto const bytes = tor.piece(p);
        d.h.add_piece_buffer(piece_index_t(p), std::vector<char>(bytes.begin(), bytes.end()));
    }
    EXPECT_TRUE(d.s.wait_for(
        [&] { return static_cast<int>(d.s.log_lines("*** PIECE_FINISHED [ p: ").size()) == tor.num_pieces() - 1; }));
    EXPECT_EQ(d.s.log_lines("*** PIECE_FINISHED [ p: 0 | chk: - "),
              std::vector<std::string>(1, "*** PIECE_FINISHED [ p: 0 | chk: - | size: 65536 ]"));
    EXPECT_EQ(d.s.get([&] { return d.t->num_have(); }), 0);
    EXPECT_TRUE(d.s.of_type<hash_failed_alert>().empty());

    d.h.add_piece(piece_index_t(tor.num_pieces() - 1), tor.piece(tor.num_pieces() - 1));
    ASSERT_TRUE(d.s.wait_for([&] { return d.t->state() == torrent_status::seeding; }));
    EXPECT_EQ(int(d.s.of_type<piece_finished_alert>().size()), tor.num_pieces());
    EXPECT_TRUE(d.s.of_type<hash_failed_alert>().empty());
}

// With write-through, a seed's files come to hold every piece without a flush of the cache (the
// last writes may land just after the piece passed its hash check).
TEST(torrent_completion, write_through_puts_every_passed_piece_in_the_files)
{
    auto const tor = test::make_v1_torrent({{"a", 40000}, {".pad/0", 9152, true}, {"b", 20000}, {"c", 30000}}, 16384);
    test::checking_session s;
    settings_pack pack;
    pack.set_int(settings_pack::disk_io_write_mode, settings_pack::write_through);
    s.apply(pack);
    auto const t = s.add(test::payload_params(tor));
    ASSERT_TRUE(s.wait_for([&] { return t->are_files_checked(); }));
    s.loop.on_network_thread([&] {
        for (int p = 0; p < tor.num_pieces(); ++p) t->add_piece(piece_index_t(p), tor.piece(p));
    });
    ASSERT_TRUE(s.wait_for([&] { return t->state() == torrent_status::seeding; }));
    auto const on_disk = [&] {
        for (std::size_t f : {0u, 2u, 3u})
            if (test::read_file(tor.path_in(s.dir.path(), f)) != tor.file_content(f)) return false;
        return true;
    };
    EXPECT_TRUE(s.wait_for(on_disk));
}

TEST(torrent_completion, add_piece_ignores_what_does_not_fit_and_pieces_it_has)
{
    downloading d(test::make_v1_torrent({{"a", 3 * 16384 + 100}}, 16384));
    auto& s = d.s;
    auto writes = [&] { return s.get([&] { return int(s.held->writes.size()); }); };
    std::string const short_data(100, 'x');
    s.loop.on_network_thread([&] {
        d.torrent->add_piece(piece_index_t(0), {short_data.data(), short_data.size()});
        d.torrent->add_piece(piece_index_t(-1), d.tor.piece(0));
        d.torrent->add_piece(piece_index_t(4), d.tor.piece(3));
    });
    EXPECT_EQ(writes(), 0);
    // The short last piece takes exactly its own size.
    s.loop.on_network_thread([&] { d.torrent->add_piece(piece_index_t(3), d.tor.piece(3)); });
    EXPECT_EQ(writes(), 1);
    EXPECT_EQ(s.get([&] { return s.held->writes.back(); }), (peer_request{piece_index_t(3), 0, 100}));
    s.loop.on_network_thread([&] { s.held->finish(d.good_hash(3)); });
    ASSERT_TRUE(s.wait_for([&] { return d.torrent->num_have() == 1; }));

    s.loop.on_network_thread([&] { d.torrent->add_piece(piece_index_t(3), d.tor.piece(3)); });
    EXPECT_EQ(writes(), 1);
    s.loop.on_network_thread(
        [&] { d.torrent->add_piece(piece_index_t(3), d.tor.piece(3), add_piece_flags::overwrite_existing); });
    EXPECT_EQ(writes(), 2);
}

// A disk queue limit too high for peers is theirs to warn of: the host's own pieces are written
// whatever it is, however far they take the queue past it.
TEST(torrent_completion, a_piece_added_by_the_host_crosses_the_disk_queue_limit_without_a_warning)
{
    downloading d(test::make_v1_torrent({{"a", 2 * 16384}}, 2 * 16384));
    settings_pack pack;
    pack.set_int(settings_pack::max_queued_disk_bytes, 1);
    pack.set_int(settings_pack::alert_mask,
                 static_cast<int>(static_cast<std::uint32_t>(alert_category::performance_warning)));
    d.s.apply(pack);
    std::int64_t queued = 0;
    d.s.loop.on_network_thread([&] {
        d.torrent->add_piece(piece_index_t(0), d.tor.piece(0));
        queued = d.s.loop.impl->stats_counters()[aux::counters::queued_write_bytes];
    });
    EXPECT_EQ(queued, 2 * 16384);
    d.s.settle();
    EXPECT_TRUE(d.s.of_type<performance_alert>().empty());
}

TEST(torrent_completion, the_write_mode_sets_the_flags_of_writes_and_hashes)
{
    struct row
    {
        int mode;
        bool v2_only;
        std::uint8_t write;
        std::uint8_t hash;
    };
    row const rows[] = {
        {0, false, 0, 0x20}, {1, false, 0, 0x20}, {2, false, 0x90, 0xb0}, {3, false, 0, 0xa0}, {3, true, 0, 0x80},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.mode);
        downloading d(test::make_v2_torrent(2 * 16384, 16384, true),
                      r.v2_only ? torrent_flags::disable_v1_hashes : torrent_flags_t{});
        settings_pack pack;
        pack.set_int(settings_pack::disk_io_write_mode, r.mode);
        d.s.apply(pack);
        d.s.loop.on_network_thread([&] { d.torrent->add_piece(piece_index_t(0), d.tor.piece(0)); });
        ASSERT_TRUE(d.s.wait_for([&] { return !d.s.held->hashes.empty(); }));
        EXPECT_EQ(d.s.get([&] { return d.s.held->write_flags.front(); }), disk_job_flags_t(r.write));
        EXPECT_EQ(d.s.get([&] { return d.s.held->hashes.front().flags; }), disk_job_flags_t(r.hash));
        EXPECT_EQ(d.s.get([&] { return d.s.held->hashes.front().block_hashes; }), 1u);
    }
}

TEST(torrent_completion, verdicts_decide_what_a_hashed_piece_becomes)
{
    struct row
    {
        char const* name;
        bool v2;
        bool piece_layers;
        bool good;
        bool read_error;
        int had;
        std::size_t hash_failed;
        std::size_t file_errors;
    };
    row const rows[] = {
        {"v1 pass", false, true, true, false, 1, 0, 0},
        {"v1 fail", false, true, false, false, 0, 1, 0},
        {"read error", false, true, true, true, 0, 0, 1},
        {"v2 pass", true, true, true, false, 1, 0, 0},
        {"v2 fail", true, true, false, false, 0, 1, 0},
        // Only the root is known: the verdict is unknown and the piece waits for the piece layer.
        {"v2 unknown", true, false, true, false, 0, 0, 0},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        downloading d(r.v2 ? test::make_v2_torrent(2 * 16384, 16384, false, 1, r.piece_layers)
                           : test::make_v1_torrent({{"a", 2 * 16384}}, 16384));
        storage_error error;
        if (r.read_error)
            error = storage_error(boost::system::errc::make_error_code(boost::system::errc::io_error), file_index_t(0),
                                  operation_t::file_read);
        d.s.loop.on_network_thread([&] { d.torrent->add_piece(piece_index_t(0), d.tor.piece(0)); });
        ASSERT_TRUE(d.s.wait_for([&] { return !d.s.held->hashes.empty(); }));
        std::vector<sha256_hash> blocks = d.tor.piece_block_hashes(0);
        if (!r.good) blocks[0][0] ^= 1;
        d.s.loop.on_network_thread([&] {
            d.s.held->finish(r.good && !r.v2 ? d.good_hash(0) : sha1_hash("01234567890123456789"), error,
                             r.v2 ? std::span<sha256_hash const>(blocks) : std::span<sha256_hash const>());
        });
        d.s.settle();
        EXPECT_EQ(d.s.get([&] { return d.torrent->num_have(); }), r.had);
        EXPECT_EQ(d.s.of_type<hash_failed_alert>().size(), r.hash_failed);
        EXPECT_EQ(d.s.of_type<file_error_alert>().size(), r.file_errors);
        EXPECT_EQ(d.s.of_type<piece_finished_alert>().size(), std::size_t(r.had));
        // A failed piece is downloadable again once the disk dropped it.
        if (r.hash_failed)
        {
            EXPECT_FALSE(d.s.get([&] { return d.torrent->picker().is_piece_finished(piece_index_t(0)); }));
        }
    }
}

// Peers that sent a four-block piece: `senders[b]` sent block b.
struct sent_piece : downloading
{
    sent_piece() : downloading(test::make_v1_torrent({{"a", 2 * 65536}}, 65536)) {}

    aux::torrent_peer* peer(int n)
    {
        return s.get([&] {
            return torrent->add_peer(
                aux::tcp_endpoint(boost::asio::ip::make_address("10.0.0." + std::to_string(n)), 6881),
                peer_info::tracker, {});
        });
    }

    // The blocks arrive from the senders and are written, and the piece is hashed with `hash`. (A
    // check that fails while writes are out waits for them.)
    void deliver(std::vector<aux::torrent_peer*> const& senders, sha1_hash const& hash)
    {
        s.loop.on_network_thread([&] {
            for (int b = 0; b < 4; ++b)
            {
                piece_block const block{piece_index_t(0), b};
                torrent->m_picker->mark_as_downloading(block, senders[std::size_t(b)]);
                torrent->m_picker->mark_as_writing(block, senders[std::size_t(b)]);
                torrent->m_picker->mark_as_finished(block, senders[std::size_t(b)]);
            }
            torrent->verify_piece(piece_index_t(0));
            s.held->finish(hash);
        });
        s.settle();
    }
};

TEST(torrent_completion, trust_follows_the_pieces_a_peer_helped_with)
{
    sent_piece d;
    auto* a = d.peer(1);
    auto* b = d.peer(2);
    auto* c = d.peer(3);
    ASSERT_TRUE(a && b && c);
    sha1_hash const bad("01234567890123456789");
    // Three senders: each loses 2 points per failure and is banned at -7, on the fourth.
    std::vector<int> trust;
    for (int round = 0; round < 4; ++round)
    {
        d.deliver({a, a, b, c}, bad);
        trust.push_back(d.s.get([&] { return int(a->trust_points); }));
        EXPECT_EQ(d.s.get([&] { return bool(b->banned); }), round == 3);
    }
    EXPECT_EQ(trust, (std::vector<int>{-2, -4, -6, -7}));
    auto const bans = d.s.of_type<peer_ban_alert>();
    EXPECT_EQ(bans.size(), 3u);
    // Entries without a connection name no peer id.
    for (auto const& ban : bans) EXPECT_TRUE(ban.pid.is_all_zeros());
    EXPECT_EQ(d.s.get([&] { return int(a->failed_pieces); }), 4);
    EXPECT_TRUE(d.s.get([&] { return bool(a->on_parole); }));
    EXPECT_EQ(d.s.get([&] { return d.torrent->total_failed_bytes(); }), 4 * 65536);
}

TEST(torrent_completion, a_good_piece_earns_trust_up_to_seven_and_ends_parole)
{
    sent_piece d;
    auto* a = d.peer(1);
    d.s.loop.on_network_thread([&] {
        a->trust_points = 6;
        a->on_parole = true;
    });
    d.deliver({a, a, a, a}, d.good_hash(0));
    EXPECT_EQ(d.s.get([&] { return int(a->trust_points); }), 7);
    EXPECT_FALSE(d.s.get([&] { return bool(a->on_parole); }));
}

TEST(torrent_completion, one_sender_of_a_bad_piece_is_banned_at_once_unless_its_connection_refuses)
{
    for (bool const refuses : {false, true})
    {
        SCOPED_TRACE(refuses);
        sent_piece d;
        auto* a = d.peer(1);
        test::connection_stub c;
        c.may_disconnect = !refuses;
        c.peer_id = sha1_hash("-QZ0100-their-peerid");
        d.s.loop.on_network_thread([&] { a->connection = &c; });
        d.deliver({a, a, a, a}, sha1_hash("01234567890123456789"));
        EXPECT_EQ(d.s.get([&] { return bool(a->banned); }), !refuses);
        auto const bans = d.s.of_type<peer_ban_alert>();
        ASSERT_EQ(bans.size(), refuses ? 0u : 1u);
        for (auto const& ban : bans) EXPECT_EQ(ban.pid, c.peer_id);
        EXPECT_EQ(c.invalid_data, (std::vector<piece_index_t>{piece_index_t(0)}));
        if (refuses)
            EXPECT_TRUE(c.disconnect_errors.empty());
        else
            EXPECT_EQ(c.disconnect_errors,
                      (std::vector<error_code>{errors::make_error_code(errors::too_many_corrupt_pieces)}));
        d.s.loop.on_network_thread([&] { a->connection = nullptr; });
    }
}

// On a full disk a check may read blocks whose writes never reach the file; a check that fails
// while the piece's writes are out waits for them, and the piece is checked again once written.
TEST(torrent_completion, a_check_that_fails_while_writes_are_out_is_judged_once_they_are_written)
{
    sent_piece d;
    auto* a = d.peer(1);
    sha1_hash const bad("01234567890123456789");
    d.s.loop.on_network_thread([&] {
        for (int b = 0; b < 4; ++b)
        {
            piece_block const block{piece_index_t(0), b};
            d.torrent->m_picker->mark_as_downloading(block, a);
            d.torrent->m_picker->mark_as_writing(block, a);
        }
        d.torrent->verify_piece(piece_index_t(0));
        d.s.held->finish(bad);
    });
    d.s.settle();
    EXPECT_EQ(d.s.get([&] { return int(a->trust_points); }), 0);
    EXPECT_TRUE(d.s.of_type<hash_failed_alert>().empty());
    EXPECT_TRUE(d.s.get([&] { return d.s.held->hashes.empty(); }));

    d.s.loop.on_network_thread([&] {
        for (int b = 0; b < 4; ++b)
            d.torrent->settle_written_block({}, d.torrent->block_to_request(piece_block{piece_index_t(0), b}),
                                            d.torrent->checking_generation(), {});
    });
    ASSERT_TRUE(d.s.wait_for([&] { return !d.s.held->hashes.empty(); }));
    d.s.loop.on_network_thread([&] { d.s.held->finish(bad); });
    d.s.settle();
    EXPECT_EQ(d.s.get([&] { return int(a->trust_points); }), -2);
    EXPECT_TRUE(d.s.get([&] { return bool(a->banned); }));
}

TEST(torrent_completion, a_piece_from_add_piece_blames_nobody)
{
    downloading d(test::make_v1_torrent({{"a", 2 * 16384}}, 16384));
    d.add_and_hash(0, sha1_hash("01234567890123456789"));
    EXPECT_EQ(d.s.of_type<hash_failed_alert>().size(), 1u);
    EXPECT_EQ(d.s.get([&] { return d.torrent->total_failed_bytes(); }), 0);
}

TEST(torrent_completion, an_early_have_is_not_sent_again_and_withdrawn_when_the_piece_fails)
{
    downloading d(test::make_v1_torrent({{"a", 2 * 16384}}, 16384));
    test::connection_stub c;
    d.s.loop.on_network_thread([&] {
        d.torrent->m_connections.push_back(&c);
        d.torrent->predicted_have_piece(piece_index_t(0), 100);
        d.torrent->predicted_have_piece(piece_index_t(0), 100);
        d.torrent->predicted_have_piece(piece_index_t(1), 100);
    });
    EXPECT_EQ(c.announced_pieces, (std::vector<piece_index_t>{piece_index_t(0), piece_index_t(1)}));

    d.add_and_hash(0, d.good_hash(0));
    EXPECT_EQ(d.s.get([&] { return c.announced_pieces.size(); }), 2u);
    EXPECT_EQ(d.s.get([&] { return c.send_buffer_fills; }), 1);
    EXPECT_EQ(d.s.get([&] { return c.received_pieces; }), (std::vector<piece_index_t>{piece_index_t(0)}));

    d.add_and_hash(1, sha1_hash("01234567890123456789"));
    EXPECT_EQ(d.s.get([&] { return c.dont_haves; }), (std::vector<piece_index_t>{piece_index_t(1)}));
    EXPECT_EQ(d.s.get([&] { return c.rejected_pieces; }), (std::vector<piece_index_t>{piece_index_t(1)}));
    EXPECT_TRUE(d.s.get([&] { return d.torrent->predictive_pieces().empty(); }));
    d.s.loop.on_network_thread([&] { d.torrent->m_connections.clear(); });
}

TEST(torrent_completion, a_piece_from_resume_data_marks_nothing_to_save)
{
    downloading d(test::make_v1_torrent({{"a", 2 * 16384}}, 16384));
    auto const need_after = [&](bool from_resume) {
        return d.s.get([&] {
            d.torrent->need_picker();
            d.torrent->m_picker->mark_had(piece_index_t(from_resume ? 0 : 1));
            d.torrent->we_have(piece_index_t(from_resume ? 0 : 1), from_resume);
            return int(d.torrent->need_save_resume_data() & aux::resume_progress_changed);
        });
    };
    EXPECT_EQ(need_after(true), 0);
    EXPECT_EQ(need_after(false), int(aux::resume_progress_changed));
}

TEST(torrent_completion, a_failed_write_lets_the_block_be_written_again)
{
    downloading d(test::make_v1_torrent({{"a", 2 * 16384}}, 16384));
    d.s.held->write_error = storage_error(boost::system::errc::make_error_code(boost::system::errc::no_space_on_device),
                                          file_index_t(0), operation_t::file_write);
    d.s.loop.on_network_thread([&] { d.torrent->add_piece(piece_index_t(0), d.tor.piece(0)); });
    ASSERT_TRUE(d.s.wait_for([&] { return d.torrent->is_upload_mode(); }));
    d.s.loop.on_network_thread([&] {
        d.s.held->hashes.clear();
        d.s.held->write_error = storage_error();
    });
    d.s.settle();
    d.s.loop.on_network_thread([&] { d.torrent->add_piece(piece_index_t(0), d.tor.piece(0)); });
    EXPECT_EQ(d.s.get([&] { return int(d.s.held->writes.size()); }), 2);
}

// The host's block takes the path a peer's does: the failed piece is cleared, back in the picker, and
// passes once it is added again.
TEST(torrent_completion, an_added_piece_whose_write_failed_is_cleared_then_written_again_and_passes)
{
    downloading d(test::make_v1_torrent({{"a", 2 * 16384}}, 16384));
    d.s.held->write_error = storage_error(boost::system::errc::make_error_code(boost::system::errc::io_error),
                                          file_index_t(0), operation_t::file_write);
    d.s.loop.on_network_thread([&] { d.torrent->add_piece(piece_index_t(0), d.tor.piece(0)); });
    EXPECT_TRUE(d.s.wait_for([&] {
        if (!d.torrent->has_picker() || d.torrent->picker().is_downloaded({piece_index_t(0), 0})) return false;
        aux::piece_picker::download_entry progress;
        d.torrent->picker().piece_info(piece_index_t(0), progress);
        return progress.locked == 0;
    }));
    d.s.loop.on_network_thread([&] {
        d.s.held->hashes.clear();
        d.s.held->write_error = storage_error();
        d.torrent->clear_error();
        d.torrent->resume();
    });
    d.add_and_hash(0, d.good_hash(0));
    EXPECT_TRUE(d.s.get([&] { return d.torrent->have_piece(piece_index_t(0)); }));
    EXPECT_EQ(d.s.get([&] { return int(d.s.held->writes.size()); }), 2);
}

TEST(torrent_completion, a_piece_restored_after_a_failed_write_is_asked_for_by_every_connection)
{
    downloading d(test::make_v1_torrent({{"a", 2 * 16384}}, 16384));
    test::connection_stub interested;
    test::connection_stub uninterested;
    uninterested.interesting = false;
    test::connection_stub closing;
    closing.disconnecting = true;
    d.s.loop.on_network_thread([&] {
        d.torrent->m_connections = {&interested, &uninterested, &closing};
        d.torrent->restore_failed_piece(piece_index_t(0));
        d.torrent->m_connections.clear();
    });
    // Only a connection we are not interested in looks at the peer's pieces again.
    EXPECT_EQ(interested.interest_updates, 0);
    EXPECT_EQ(uninterested.interest_updates, 1);
    for (test::connection_stub const* c : {&interested, &uninterested})
    {
        EXPECT_EQ(c->block_picks, std::vector<int>{aux::counters::hash_fail_piece_picks});
        EXPECT_EQ(c->block_request_sends, 1);
    }
    EXPECT_TRUE(closing.block_picks.empty());
    EXPECT_EQ(closing.block_request_sends, 0);
}

TEST(torrent_completion, a_picker_made_late_counts_the_pieces_the_connected_peers_have)
{
    downloading d(test::make_v1_torrent({{"a", 3 * 16384}}, 16384));
    test::connection_stub first;
    first.set_peer_has({true, false, true});
    test::connection_stub second;
    second.set_peer_has({true, false, false});
    test::connection_stub closing;
    closing.set_peer_has({true, true, true});
    closing.disconnecting = true;
    std::vector<int> availability;
    d.s.loop.on_network_thread([&] {
        d.torrent->m_connections = {&first, &second, &closing};
        d.torrent->m_picker.reset();
        d.torrent->need_picker();
        d.torrent->piece_availability(availability);
        d.torrent->m_connections.clear();
    });
    EXPECT_EQ(availability, (std::vector<int>{2, 0, 1}));
}

TEST(torrent_completion, a_write_finishing_after_a_recheck_counts_for_nothing)
{
    // Without the recheck the same write finishes its block: that is what the recheck must undo.
    for (bool const recheck : {false, true})
    {
        SCOPED_TRACE(recheck);
        downloading d(test::make_v1_torrent({{"a", 2 * 16384}}, 16384));
        piece_block const block{piece_index_t(0), 0};
        d.s.loop.on_network_thread([&] {
            d.torrent->add_piece(piece_index_t(0), d.tor.piece(0));
            d.s.held->hashes.clear();
            // The write's completion is queued behind this handler, so it comes after the recheck.
            if (recheck) d.torrent->force_recheck();
        });
        d.s.settle();
        // The block was written and its completion ran.
        EXPECT_EQ(d.s.held->writes.size(), 1u);
        EXPECT_EQ(d.s.get([&] { return d.s.loop.impl->stats_counters()[aux::counters::queued_write_bytes]; }), 0);
        EXPECT_EQ(d.s.of_type<block_finished_alert>().size(), recheck ? 0u : 1u);
        EXPECT_EQ(d.s.get([&] { return d.torrent->m_picker && d.torrent->m_picker->is_finished(block); }), !recheck);
    }
}

TEST(torrent_completion, block_requests_cover_the_piece)
{
    downloading d(test::make_v1_torrent({{"a", 8192 * 3 + 100}}, 8192));
    EXPECT_EQ(d.s.get([&] {
        return d.torrent->block_to_request(piece_block{piece_index_t(1), 0});
    }),
              (peer_request{piece_index_t(1), 0, 8192}));
    EXPECT_EQ(d.s.get([&] {
        return d.torrent->block_to_request(piece_block{piece_index_t(3), 0});
    }),
              (peer_request{piece_index_t(3), 0, 100}));
}

} // namespace
} // namespace quillon
