// Smart ban against a fake torrent whose "disk" the test rewrites between reads, so that each case
// says which bytes each peer sent.
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quillon/aux/smart_ban.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/hasher.hpp"
#include "quillon/hex.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

constexpr int block_size = 16384;
// Three blocks, the last one short.
constexpr int piece_size = 2 * block_size + 100;

struct fake_torrent_state
{
    bool aborted = false;
    bool finished = false;
    std::vector<aux::torrent_peer*> downloaders;
    // What the disk holds for block i of every piece.
    std::map<int, std::string> blocks;
    std::vector<std::pair<peer_request, aux::smart_ban_torrent::read_handler>> reads;
    std::vector<aux::torrent_peer*> peer_list;
    std::vector<aux::torrent_peer*> banned;
    std::vector<std::string> log;

    // Completes every read issued so far with what the disk holds now.
    void complete_reads()
    {
        auto const pending = std::move(reads);
        reads.clear();
        for (auto const& [r, handler] : pending)
        {
            std::string const& bytes = blocks.at(r.start / block_size);
            EXPECT_EQ(int(bytes.size()), r.length);
            handler(bytes);
        }
    }
};

class fake_torrent final : public aux::smart_ban_torrent
{
public:
    explicit fake_torrent(std::shared_ptr<fake_torrent_state> s) : m_s(std::move(s)) {}
    bool is_aborted() const override { return m_s->aborted; }
    bool is_finished() const override { return m_s->finished; }
    std::vector<aux::torrent_peer*> downloaders(piece_index_t) const override { return m_s->downloaders; }
    int piece_size(piece_index_t) const override { return quillon::piece_size; }
    void read(peer_request const& r, read_handler handler) override { m_s->reads.emplace_back(r, std::move(handler)); }
    std::vector<aux::torrent_peer*> find_peers(address const& a) const override
    {
        std::vector<aux::torrent_peer*> out;
        for (auto* e : m_s->peer_list)
            if (e->address() == a) out.push_back(e);
        return out;
    }
    void ban(aux::torrent_peer& entry) override
    {
        entry.banned = true;
        m_s->banned.push_back(&entry);
    }
    std::string client_name(aux::torrent_peer const&) const override { return "-"; }
    bool should_log() const override { return true; }
    void log(char const* format, ...) override
    {
        char buf[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buf, sizeof(buf), format, args);
        va_end(args);
        m_s->log.emplace_back(buf);
    }

private:
    std::shared_ptr<fake_torrent_state> m_s;
};

std::string block_bytes(char c, int i) { return std::string(std::size_t(i == 2 ? 100 : block_size), c); }

std::string block_digest(char c, int i)
{
    sha1_hash const h = hasher(block_bytes(c, i)).final();
    return to_hex(std::span<char const>(h.data(), h.size()));
}

struct smart_ban_case
{
    std::shared_ptr<fake_torrent_state> s = std::make_shared<fake_torrent_state>();
    std::shared_ptr<aux::smart_ban_plugin> plugin =
        std::make_shared<aux::smart_ban_plugin>(std::make_unique<fake_torrent>(s));
    std::vector<std::unique_ptr<aux::ipv4_peer>> owned;

    aux::torrent_peer* peer(std::string const& ip, std::uint16_t port = 6881)
    {
        owned.push_back(std::make_unique<aux::ipv4_peer>(aux::tcp_endpoint(boost::asio::ip::make_address(ip), port),
                                                         true, peer_source_flags_t{}));
        s->peer_list.push_back(owned.back().get());
        return owned.back().get();
    }

    // The disk holds `sent[i]` for block i, sent by `from[i]`; the piece fails.
    void fail(std::vector<aux::torrent_peer*> from, std::string const& sent, int piece = 0)
    {
        s->downloaders = std::move(from);
        for (int i = 0; i < 3; ++i) s->blocks[i] = block_bytes(sent[std::size_t(i)], i);
        plugin->on_piece_failed(piece_index_t(piece));
        s->complete_reads();
    }

    // The piece passes with 'g' in every block.
    void pass(int piece = 0)
    {
        for (int i = 0; i < 3; ++i) s->blocks[i] = block_bytes('g', i);
        plugin->on_piece_pass(piece_index_t(piece));
        s->complete_reads();
    }
};

TEST(smart_ban, a_failed_piece_reads_back_each_block_with_a_sender)
{
    smart_ban_case c;
    auto* a = c.peer("10.0.0.1");
    c.s->downloaders = {a, nullptr, a};
    c.plugin->on_piece_failed(piece_index_t(0));
    ASSERT_EQ(c.s->reads.size(), 2u);
    EXPECT_EQ(c.s->reads[0].first, (peer_request{piece_index_t(0), 0, block_size}));
    EXPECT_EQ(c.s->reads[1].first, (peer_request{piece_index_t(0), 2 * block_size, 100}));
    c.s->reads.clear();

    // No sender known, or the torrent aborted: nothing is read.
    c.s->downloaders = {nullptr, nullptr, nullptr};
    c.plugin->on_piece_failed(piece_index_t(0));
    c.s->aborted = true;
    c.s->downloaders = {a, a, a};
    c.plugin->on_piece_failed(piece_index_t(0));
    EXPECT_TRUE(c.s->reads.empty());
}

// Failures of piece 0 (the senders of blocks 0-2 and the bytes the disk then holds) and passes, the
// peers banned at the end and log lines the row names.
struct ban_row
{
    char const* what;
    std::vector<std::pair<char const*, std::uint16_t>> peers;
    // A failure: senders (indexes into peers) and bytes; a pass: no senders.
    std::vector<std::pair<std::vector<int>, char const*>> steps;
    std::vector<int> banned;
    // Log lines by index; a negative one counts from the end.
    std::vector<std::pair<int, std::string>> log;
};

TEST(smart_ban, who_is_banned)
{
    ban_row const rows[] = {
        {"the same bytes from the same sender twice",
         {{"10.0.0.1", 6881}, {"10.0.0.2", 6881}},
         {{{0, 1, 1}, "xyy"}, {{0, 1, 1}, "xyy"}},
         {},
         {}},
        {"a sender whose bytes change",
         {{"10.0.0.1", 6881}, {"10.0.0.2", 6881}},
         {{{0, 1, 1}, "xyy"}, {{0, 1, 1}, "xyy"}, {{0, 1, 1}, "zyy"}},
         {0},
         {{-1, "BANNING PEER [ p: 0 | b: 0 | c: - | hash1: " + block_digest('x', 0)
                   + " | hash2: " + block_digest('z', 0) + " | ip: 10.0.0.1:6881 ]"}}},
        // The second sender of block 0 is logged, not stored: the pass finds only the first one's bad.
        {"only the first sender of a block is remembered",
         {{"10.0.0.1", 6881}, {"10.0.0.2", 6881}},
         {{{0, 0, 0}, "xgg"}, {{1, 0, 0}, "ygg"}, {{}, ""}},
         {0},
         {{3, "STORE BLOCK CRC [ p: 0 | b: 0 | c: - | digest: " + block_digest('y', 0) + " | ip: 10.0.0.2 ]"},
          {4, "PIECE PASS [ p: 0 | block_hash_size: 3 ]"}}},
        {"a pass bans the senders of differing blocks",
         {{"10.0.0.1", 6881}, {"10.0.0.2", 6881}, {"10.0.0.3", 6881}},
         {{{0, 1, 2}, "gxg"}, {{}, ""}},
         {1},
         {{3, "PIECE PASS [ p: 0 | block_hash_size: 3 ]"},
          {-1, "BANNING PEER [ p: 0 | b: 1 | c: - | ok_digest: " + block_digest('g', 1)
                   + " | bad_digest: " + block_digest('x', 1) + " | ip: 10.0.0.2 ]"}}},
        // Two peers behind one address: each answers for its own blocks.
        {"peers of one address",
         {{"10.0.0.1", 6881}, {"10.0.0.1", 6882}},
         {{{0, 1, 0}, "gxg"}, {{0, 1, 0}, "gzg"}},
         {1},
         {}},
    };
    for (ban_row const& row : rows)
    {
        SCOPED_TRACE(row.what);
        smart_ban_case c;
        std::vector<aux::torrent_peer*> peers;
        for (auto const& [ip, port] : row.peers) peers.push_back(c.peer(ip, port));
        for (auto const& [senders, sent] : row.steps)
        {
            if (senders.empty())
            {
                c.pass();
                continue;
            }
            std::vector<aux::torrent_peer*> from;
            for (int i : senders) from.push_back(peers[std::size_t(i)]);
            c.fail(std::move(from), sent);
        }
        std::vector<aux::torrent_peer*> banned;
        for (int i : row.banned) banned.push_back(peers[std::size_t(i)]);
        EXPECT_EQ(c.s->banned, banned);
        for (auto const& [index, line] : row.log)
        {
            std::size_t const at = index < 0 ? c.s->log.size() - std::size_t(-index) : std::size_t(index);
            ASSERT_LT(at, c.s->log.size());
            EXPECT_EQ(c.s->log[at], line);
        }
        // A pass leaves nothing of the piece to check.
        if (row.steps.back().first.empty())
        {
            c.plugin->on_piece_pass(piece_index_t(0));
            EXPECT_TRUE(c.s->reads.empty());
        }
    }
}

TEST(smart_ban, a_finished_torrent_forgets_every_block)
{
    smart_ban_case c;
    auto* a = c.peer("10.0.0.1");
    c.fail({a, a, a}, "xgg", 0);
    c.fail({a, a, a}, "xgg", 1);
    // Piece 1 passes and the torrent is finished: piece 0's blocks go too, unchecked.
    c.s->finished = true;
    c.pass(1);
    c.plugin->on_piece_pass(piece_index_t(0));
    EXPECT_TRUE(c.s->reads.empty());
    EXPECT_EQ(c.s->banned, std::vector<aux::torrent_peer*>{a});
}

// An entry freed from the peer list is never dereferenced: ASan sees it if it is.
TEST(smart_ban, peers_gone_from_the_peer_list_are_neither_banned_nor_touched)
{
    for (bool const told : {true, false})
    {
        SCOPED_TRACE(told);
        smart_ban_case c;
        auto* a = c.peer("10.0.0.1");
        auto* b = c.peer("10.0.0.2");
        c.fail({a, b, b}, "xgg");
        for (int i = 0; i < 3; ++i) c.s->blocks[i] = block_bytes('g', i);
        if (told)
        {
            aux::torrent_peer* const erased[] = {a};
            c.plugin->erase_peer_entries(erased);
        }
        c.plugin->on_piece_pass(piece_index_t(0));
        // Between the read and its completion the entry leaves the list and is freed.
        c.s->peer_list.erase(c.s->peer_list.begin());
        c.owned.erase(c.owned.begin());
        c.s->complete_reads();
        EXPECT_TRUE(c.s->banned.empty());
    }
}

} // namespace
} // namespace quillon
