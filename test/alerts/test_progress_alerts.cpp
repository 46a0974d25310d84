// The piece, block and progress alerts: class constants, exact messages and their cuts, the read
// piece's two forms and its buffer reference, vectors taken over whole, and reading back after queue
// growth with the download queue's block pointers intact.
#include "quillon/progress_alerts.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "alerts/alert_test_support.hpp"
#include "alerts/named_torrent.hpp"
#include "quillon/aux/alert_manager.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quillon {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using test::base_kind;
using test::describe;
using test::digest_from_hex;
using peer_endpoint = peer_alert::peer_endpoint;
using test::peer_endpoint_v4;
using test::peer_id;

// The buffer has exactly text.size() bytes and no terminating zero, so readers must take the
// length from elsewhere. The array form of shared_ptr frees it with delete[], matching the new
// char[] here.
std::shared_ptr<char[]> piece_data(std::string const& text)
{
    std::shared_ptr<char[]> data(new char[text.size()]);
    std::memcpy(data.get(), text.data(), text.size());
    return data;
}

using progress_alerts = test::alert_test<>;

TEST_F(progress_alerts, every_class_reports_its_constants)
{
    piece_index_t const piece(1);
    namespace c = alert_category;
    // The expected constants come first in each row and the constructor's arguments follow from
    // arena on. The block alerts and the two alerts about requests derive from the peer base,
    // while those about pieces, files and whole lists derive from the torrent base.
    // read_piece_alert is listed in its error form only, since both forms share one class and
    // hence one set of constants.
    test::class_row const rows[] = {
        describe<read_piece_alert>(5, "read_piece", c::storage, 2, base_kind::torrent, arena, h, piece,
                                   error_code(errors::invalid_port)),
        describe<file_completed_alert>(6, "file_completed", c::progress | c::file_progress, 0, base_kind::torrent,
                                       arena, h, file_index_t(0)),
        describe<hash_failed_alert>(18, "hash_failed", c::status, 0, base_kind::torrent, arena, h, piece),
        describe<piece_finished_alert>(27, "piece_finished", c::progress | c::piece_progress, 0, base_kind::torrent,
                                       arena, h, piece),
        describe<request_dropped_alert>(28, "request_dropped", c::peer | c::block_progress, 0, base_kind::peer, arena,
                                        h, peer_endpoint_v4, peer_id, 0, piece),
        describe<block_timeout_alert>(29, "block_timeout", c::peer | c::progress | c::block_progress, 0,
                                      base_kind::peer, arena, h, peer_endpoint_v4, peer_id, 0, piece),
        describe<block_finished_alert>(30, "block_finished", c::progress | c::block_progress, 0, base_kind::peer, arena,
                                       h, peer_endpoint_v4, peer_id, 0, piece),
        describe<block_downloading_alert>(31, "block_downloading", c::progress | c::block_progress, 0, base_kind::peer,
                                          arena, h, peer_endpoint_v4, peer_id, 0, piece),
        describe<unwanted_block_alert>(32, "unwanted_block", c::peer, 0, base_kind::peer, arena, h, peer_endpoint_v4,
                                       peer_id, 0, piece),
        describe<block_uploaded_alert>(94, "block_uploaded", c::progress | c::upload, 0, base_kind::peer, arena, h,
                                       peer_endpoint_v4, peer_id, 0, piece),
        describe<file_progress_alert>(101, "file_progress", c::file_progress, 2, base_kind::torrent, arena, h,
                                      std::vector<std::int64_t>()),
        describe<piece_info_alert>(102, "piece_info", c::piece_progress, 2, base_kind::torrent, arena, h,
                                   std::vector<partial_piece_info>(), std::vector<block_info>()),
        describe<piece_availability_alert>(103, "piece_availability", c::status, 2, base_kind::torrent, arena, h,
                                           std::vector<int>()),
    };
    for (auto const& row : rows) test::check_class(row);
}

TEST_F(progress_alerts, messages)
{
    std::string const peer = "c0ffee peer 10.0.0.1:6881";
    // The piece is 7 and the block is 3 in the cases below, so a message that swapped the two
    // would not match.
    piece_index_t const piece(7);

    // The block alerts take the block before the piece, the reverse of the order in which they
    // print them. An empty peer endpoint prints as nothing, which leaves two blanks in a row, and
    // negative indices are printed as they are. The list alerts give just their name and not the
    // contents, so a long vector never makes a long message.
    test::message_case const cases[] = {
        {std::make_shared<read_piece_alert>(arena, h, piece, piece_data("abc"), 3), "c0ffee: read_piece 7 successful"},
        {std::make_shared<read_piece_alert>(arena, h, piece, error_code(errors::invalid_port)),
         "c0ffee: read_piece 7 failed: invalid port"},
        // Over-long: cut to 199 characters.
        {std::make_shared<read_piece_alert>(arena, h, piece, test::long_error()),
         ("c0ffee: read_piece 7 failed: " + long_text).substr(0, 199)},
        {std::make_shared<file_completed_alert>(arena, h, file_index_t(2)), "c0ffee: file 2 finished downloading"},
        {std::make_shared<hash_failed_alert>(arena, h, piece), "c0ffee hash for piece 7 failed"},
        {std::make_shared<piece_finished_alert>(arena, h, piece), "c0ffee piece: 7 finished downloading"},
        // The piece comes before the block; only the timeout keeps a blank after "(".
        {std::make_shared<block_timeout_alert>(arena, h, peer_endpoint_v4, peer_id, 3, piece),
         peer + " peer timed out request ( piece: 7 block: 3)"},
        {std::make_shared<request_dropped_alert>(arena, h, peer_endpoint_v4, peer_id, 3, piece),
         peer + " peer dropped block (piece: 7 block: 3)"},
        {std::make_shared<block_finished_alert>(arena, h, peer_endpoint_v4, peer_id, 3, piece),
         peer + " block finished downloading (piece: 7 block: 3)"},
        {std::make_shared<block_downloading_alert>(arena, h, peer_endpoint_v4, peer_id, 3, piece),
         peer + " requested block (piece: 7 block: 3)"},
        {std::make_shared<unwanted_block_alert>(arena, h, peer_endpoint_v4, peer_id, 3, piece),
         peer + " received block not in download queue (piece: 7 block: 3)"},
        {std::make_shared<block_uploaded_alert>(arena, h, peer_endpoint_v4, peer_id, 3, piece),
         peer + " block uploaded to a peer (piece: 7 block: 3)"},
        {std::make_shared<block_uploaded_alert>(arena, torrent_alert_origin(), peer_endpoint(), peer_id, -1,
                                                piece_index_t(-2)),
         "------ peer  block uploaded to a peer (piece: -2 block: -1)"},
        {std::make_shared<file_progress_alert>(arena, h, std::vector<std::int64_t>{1, 2}), "c0ffee file_progress"},
        {std::make_shared<piece_info_alert>(arena, h, std::vector<partial_piece_info>(), std::vector<block_info>()),
         "c0ffee piece_info"},
        {std::make_shared<piece_availability_alert>(arena, h, std::vector<int>{0, 3}), "c0ffee piece_availability"},
    };
    test::check_messages(cases);
}

TEST(read_piece_alert, data_or_error)
{
    alert_string_arena arena;
    auto data = piece_data("piece bytes");
    // The raw address is taken before the move empties data, and identifies the buffer without
    // adding a reference to it.
    auto const* const bytes = data.get();

    read_piece_alert const read(arena, torrent_alert_origin(), piece_index_t(4), std::move(data), 11);
    // A null pointer here shows that the constructor moved from its argument instead of copying
    // it.
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(read.buffer.get(), bytes);
    // The alert is the single owner now; a copy kept anywhere else would make this 2.
    EXPECT_EQ(read.buffer.use_count(), 1);
    EXPECT_EQ(read.size, 11);
    EXPECT_EQ(read.piece, piece_index_t(4));
    EXPECT_FALSE(read.error);
    // ec and error hold the same code, so both must be clear on success and equal on failure.
    EXPECT_FALSE(read.ec);
    // The string is built with an explicit size because the buffer has no terminating zero.
    EXPECT_EQ(std::string(read.buffer.get(), std::size_t(read.size)), "piece bytes");

    read_piece_alert const failed(arena, torrent_alert_origin(), piece_index_t(5), errors::invalid_port);
    // The error form has no buffer and a size of 0, so users have to test error before they touch
    // the data.
    EXPECT_EQ(failed.buffer, nullptr);
    EXPECT_EQ(failed.size, 0);
    EXPECT_EQ(failed.error, error_code(errors::invalid_port));
    EXPECT_EQ(failed.ec, failed.error);
}

TEST_F(progress_alerts, fields)
{
    // Block 5 and piece 9 differ, so the two integers cannot be swapped in the constructor without
    // failing the next checks.
    block_downloading_alert const downloading(arena, torrent_alert_origin(), peer_endpoint_v4, peer_id, 5,
                                              piece_index_t(9));
    EXPECT_EQ(downloading.block_index, 5);
    EXPECT_EQ(downloading.piece_index, piece_index_t(9));
    // The field is an empty string and not a null pointer; EXPECT_STREQ would fail on null.
    EXPECT_STREQ(downloading.peer_speedmsg, "");
    EXPECT_EQ(downloading.pid, peer_id);
    EXPECT_EQ(file_completed_alert(arena, torrent_alert_origin(), file_index_t(3)).index, file_index_t(3));
    EXPECT_EQ(hash_failed_alert(arena, torrent_alert_origin(), piece_index_t(6)).piece_index, piece_index_t(6));
}

TEST_F(progress_alerts, take_their_vectors_over_without_copying)
{
    std::vector<std::int64_t> files{1, 2, 3};
    // The address is noted while files still owns its buffer. Finding it again in the alert proves
    // that the buffer was handed over, because a copy would need memory of its own.
    auto const* const file_counts = files.data();
    file_progress_alert const progress(arena, torrent_alert_origin(), std::move(files));
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(progress.files.data(), file_counts);

    std::vector<int> availability{4, 0, 2};
    auto const* const counts = availability.data();
    piece_availability_alert const available(arena, torrent_alert_origin(), std::move(availability));
    EXPECT_TRUE(availability.empty());
    // The same check by address as for the file counts; the values are then compared too, since
    // zero counts such as the middle one must survive.
    EXPECT_EQ(available.piece_availability.data(), counts);
    EXPECT_EQ(available.piece_availability, (std::vector<int>{4, 0, 2}));
}

// Two pieces in progress, four blocks a slot; the second is a shorter last piece of three blocks.
struct download_queue
{
    // This is the distance between the first blocks of neighbouring pieces. It stays 4 for a
    // shorter piece as well.
    static constexpr int blocks_per_piece = 4;
    std::vector<partial_piece_info> pieces;
    std::vector<block_info> blocks;

    // Both vectors get their full size here, before any pointer is taken. Growing blocks later
    // could move its buffer and leave the pointers in pieces dangling.
    download_queue() : pieces(2), blocks(2 * blocks_per_piece)
    {
        for (std::size_t n = 0; n < pieces.size(); ++n)
        {
            // The piece numbers are 0 and 10, so they cannot be mistaken for positions in the
            // vector.
            pieces[n].piece_index = piece_index_t(static_cast<int>(n) * 10);
            // The second piece uses three of its four slots, so slot 7 at the end of blocks
            // belongs to no block.
            pieces[n].blocks_in_piece = n == 0 ? 4 : 3;
            // Piece 0 starts at slot 0 and piece 1 at slot 4. These are plain pointers into blocks
            // and own nothing.
            pieces[n].blocks = &blocks[n * blocks_per_piece];
        }
        blocks[1].set_peer(tcp::endpoint(make_address("10.0.0.1"), 6881));
        blocks[1].state = block_info::requested;
        // Slot 5 is 4 + 1, the second block of the second piece. It gets an IPv6 peer while slot 1
        // has an IPv4 one, so both address forms are stored and read back.
        blocks[5].set_peer(tcp::endpoint(make_address("2001:db8::1"), 443));
        blocks[5].state = block_info::finished;
        blocks[5].block_size = 16384;
        blocks[5].bytes_progress = 16384;
    }
};

// The checks go through the pointers in piece_info and not through block_storage directly, so they
// fail if the pointers and the storage have come apart. The sizes are asserted first because the
// later lines index into both vectors; a failed assertion returns from this function only, and the
// caller continues.
void expect_queue(piece_info_alert const& a)
{
    ASSERT_EQ(a.piece_info.size(), 2u);
    ASSERT_EQ(a.block_storage.size(), 8u);
    // Each piece must point at its own first slot: entry 0 at slot 0 and entry 1 at slot 4 of the
    // alert's storage.
    for (std::size_t n = 0; n < a.piece_info.size(); ++n)
        EXPECT_EQ(a.piece_info[n].blocks, &a.block_storage[n * download_queue::blocks_per_piece]);
    EXPECT_EQ(a.piece_info[1].blocks_in_piece, 3);
    EXPECT_EQ(a.piece_info[0].blocks[1].peer(), tcp::endpoint(make_address("10.0.0.1"), 6881));
    EXPECT_EQ(a.piece_info[1].blocks[1].peer(), tcp::endpoint(make_address("2001:db8::1"), 443));
    EXPECT_EQ(a.piece_info[1].blocks[1].state, block_info::finished);
    // Index 3 of the second piece is the unused slot 7. It exists in the storage, so reading it is
    // valid, and it still has the default endpoint because no peer was set.
    EXPECT_EQ(a.piece_info[1].blocks[3].peer(), tcp::endpoint());
}

TEST(piece_info_alert, block_pointers_keep_pointing_into_its_storage)
{
    alert_string_arena arena;
    download_queue queue;
    auto const* const blocks = queue.blocks.data();
    // Both vectors have to be moved together. Moving a vector keeps its buffer at the same
    // address, so the pointers in the pieces remain right without any adjustment; a copied block
    // vector would leave them pointing at the source's memory.
    piece_info_alert const a(arena, torrent_alert_origin(), std::move(queue.pieces), std::move(queue.blocks));
    EXPECT_TRUE(queue.pieces.empty());
    EXPECT_TRUE(queue.blocks.empty());
    EXPECT_EQ(a.block_storage.data(), blocks);
    expect_queue(a);
}

// Enough alerts of every class to grow the queue many times over; each must read back intact, the
// vectors stay where they were, and the read piece's buffer is referenced exactly once more.
TEST_F(progress_alerts, survive_relocation_when_the_queue_grows)
{
    constexpr int rounds = 200;
    // This counts the emplace_alert calls in the first callback, two of them for read_piece_alert,
    // and has to change with them.
    constexpr int per_round = 14;
    // Holding these pointers keeps one reference to every buffer for the whole test, which the use
    // count below relies on. The other two vectors hold plain addresses for comparison and own
    // nothing.
    std::vector<std::shared_ptr<char[]>> buffers;
    std::vector<block_info const*> block_storages;
    std::vector<std::int64_t const*> file_counts;

    test::check_after_queue_growth(
        rounds, per_round,
        [&](aux::alert_manager& manager, int i) {
            piece_index_t const piece(i);
            buffers.push_back(piece_data("data " + std::to_string(i)));
            // The pointer is passed as a copy, not moved, so buffers keeps its own reference
            // beside the alert's.
            manager.emplace_alert<read_piece_alert>(h, piece, buffers.back(), 16);
            manager.emplace_alert<read_piece_alert>(h, piece, test::long_error(i));
            manager.emplace_alert<file_completed_alert>(h, file_index_t(i));
            manager.emplace_alert<hash_failed_alert>(h, piece);
            manager.emplace_alert<piece_finished_alert>(h, piece);
            // The round number is both block and piece for the six block alerts, which ties each
            // one to its round.
            manager.emplace_alert<request_dropped_alert>(h, peer_endpoint_v4, peer_id, i, piece);
            manager.emplace_alert<block_timeout_alert>(h, peer_endpoint_v4, peer_id, i, piece);
            manager.emplace_alert<block_finished_alert>(h, peer_endpoint_v4, peer_id, i, piece);
            manager.emplace_alert<block_downloading_alert>(h, peer_endpoint_v4, peer_id, i, piece);
            manager.emplace_alert<unwanted_block_alert>(h, peer_endpoint_v4, peer_id, i, piece);
            manager.emplace_alert<block_uploaded_alert>(h, peer_endpoint_v4, peer_id, i, piece);
            std::vector<std::int64_t> files(3, i);
            // The address must be recorded before the next line moves the vector away.
            file_counts.push_back(files.data());
            manager.emplace_alert<file_progress_alert>(h, std::move(files));
            // The queue is local to this callback and is destroyed at its end. The block pointers
            // stay valid afterwards only because the alert has taken over the buffer they point
            // into.
            download_queue queue;
            block_storages.push_back(queue.blocks.data());
            manager.emplace_alert<piece_info_alert>(h, std::move(queue.pieces), std::move(queue.blocks));
            manager.emplace_alert<piece_availability_alert>(h, std::vector<int>(5, i));
        },
        [&](alert* const* round, int i) {
            std::string const n = std::to_string(i);
            // The index is the position of the alert's emplace_alert call within the round: 0 and
            // 1 are the two read pieces, 5 the dropped request, 11 the file progress, 12 the piece
            // info and 13 the availability. Adding a call in the middle shifts all those after it.
            auto const& read = dynamic_cast<read_piece_alert const&>(*round[0]);
            EXPECT_EQ(read.buffer, buffers[std::size_t(i)]);
            // One reference is in buffers and one in the alert. A relocation that copied the alert
            // without destroying the old one would leave 3, and one that released the buffer would
            // leave 1.
            EXPECT_EQ(read.buffer.use_count(), 2);
            // The long error text is the same in every round, so the code's value is what
            // identifies this alert.
            EXPECT_EQ(dynamic_cast<read_piece_alert const&>(*round[1]).ec.value(), i);
            EXPECT_EQ(round[2]->message(), "c0ffee: file " + n + " finished downloading");
            EXPECT_EQ(round[3]->message(), "c0ffee hash for piece " + n + " failed");
            EXPECT_EQ(round[6]->message(),
                      "c0ffee peer 10.0.0.1:6881 peer timed out request ( piece: " + n + " block: " + n + ")");
            auto const& dropped = dynamic_cast<request_dropped_alert const&>(*round[5]);
            EXPECT_EQ(dropped.block_index, i);
            EXPECT_EQ(dropped.piece_index, piece_index_t(i));
            EXPECT_EQ(dropped.name, "stand-in");
            auto const& progress = dynamic_cast<file_progress_alert const&>(*round[11]);
            // An unchanged address shows that growth moved the vector along with the alert;
            // comparing the values alone could not tell a move from a copy.
            EXPECT_EQ(progress.files.data(), file_counts[std::size_t(i)]);
            EXPECT_EQ(progress.files, std::vector<std::int64_t>(3, i));
            auto const& queue = dynamic_cast<piece_info_alert const&>(*round[12]);
            EXPECT_EQ(queue.block_storage.data(), block_storages[std::size_t(i)]);
            // The block pointers were set before posting and are not updated by relocation, so
            // this repeats the full check on the relocated alert.
            expect_queue(queue);
            EXPECT_EQ(dynamic_cast<piece_availability_alert const&>(*round[13]).piece_availability,
                      std::vector<int>(5, i));
            test::expect_messages(round, per_round);
        });
}

} // namespace
} // namespace quillon
