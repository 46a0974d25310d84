// The v2 hash picker over hand-built files: which requests it picks for which file sizes and peers,
// when it repeats them, what replies it takes, and its verdicts on computed block hashes.
#include "quillon/aux/hash_picker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "metadata/reference_merkle.hpp"
#include "quillon/aux/merkle.hpp"
#include "quillon/aux/merkle_tree.hpp"

namespace quillon::aux {

void PrintTo(hash_request const& r, std::ostream* os)
{
    *os << "{file " << static_cast<int>(r.file) << " base " << r.base << " index " << r.index << " count " << r.count
        << " proofs " << r.proof_layers << "}";
}

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using result = set_block_hash_result::result;

constexpr int kib16 = 16 * 1024;

// Files of a v2 torrent whose block hashes are made up; the reference trees are built the plain
// way, so the replies the tests send come from outside the engine's tree code.
struct v2_files
{
    struct file_spec
    {
        std::int64_t size;
        bool pad = false;
    };

    v2_files(int piece_length, std::vector<file_spec> const& specs)
    {
        fs.set_piece_length(piece_length);
        for (std::size_t i = 0; i < specs.size(); ++i)
        {
            int const blocks = static_cast<int>((specs[i].size + kib16 - 1) / kib16);
            std::vector<sha256_hash> leaves;
            for (int b = 0; b < blocks; ++b)
            {
                std::string const seed = std::to_string(i) + "/" + std::to_string(b);
                leaves.push_back(test::sha256(seed));
            }
            auto& nodes =
                reference.emplace_back(leaves.empty() ? std::vector<sha256_hash>{} : test::reference_tree(leaves));
            roots.push_back(nodes.empty() ? sha256_hash() : nodes[0]);
            file_flags_t const flags = specs[i].pad ? file_storage::flag_pad_file : file_flags_t{};
            spec_of_file.resize(std::size_t(fs.num_files()) + 1, -1);
            spec_of_file.back() = static_cast<int>(i);
            fs.add_file("t/f" + std::to_string(i), specs[i].size, flags, 0, {},
                        specs[i].size > 0 ? roots.back().data() : nullptr);
        }
        fs.set_num_pieces(static_cast<int>(fs.total_size() / piece_length));
        for (file_index_t f{0}; f < fs.end_file(); ++f)
        {
            if (fs.pad_file_at(f) || fs.file_size(f) == 0)
                trees.emplace_back();
            else
                trees.emplace_back(fs.file_num_blocks(f), fs.blocks_per_piece(), fs.root_ptr(f));
        }
    }

    std::vector<sha256_hash> const& nodes(file_index_t f) const
    {
        return reference[std::size_t(spec_of_file[std::size_t(static_cast<int>(f))])];
    }
    int layers(file_index_t f) const { return merkle_num_layers(merkle_num_leafs(fs.file_num_blocks(f))); }

    // The reply a peer with the whole tree sends: the base hashes, then the uncles up to the proof layer.
    std::vector<sha256_hash> reply(hash_request const& r) const
    {
        auto const& n = nodes(r.file);
        int const first = merkle_to_flat_index(layers(r.file) - r.base, r.index);
        std::vector<sha256_hash> out(n.begin() + first, n.begin() + first + r.count);
        int const height = merkle_num_layers(merkle_num_leafs(r.count));
        int g = ((first + 1) >> height) - 1;
        for (int layer = height; layer <= r.proof_layers; ++layer, g = merkle_get_parent(g))
            out.push_back(n[std::size_t(merkle_get_sibling(g))]);
        return out;
    }

    void give_piece_layer(file_index_t f)
    {
        auto const& n = nodes(f);
        int const start = merkle_layer_start(layers(f) - merkle_num_layers(fs.blocks_per_piece()));
        std::vector<char> bytes;
        for (int p = 0; p < fs.file_num_pieces(f); ++p)
            bytes.insert(bytes.end(), n[std::size_t(start + p)].begin(), n[std::size_t(start + p)].end());
        ASSERT_TRUE(trees[std::size_t(static_cast<int>(f))].set_piece_layer(bytes));
    }

    sha256_hash leaf(file_index_t f, int block) const
    {
        return nodes(f)[std::size_t(fs.file_first_block_node(f) + block)];
    }

    std::deque<std::vector<sha256_hash>> reference;
    std::deque<sha256_hash> roots;
    std::vector<int> spec_of_file;
    file_storage fs;
    std::vector<merkle_tree> trees;
};

typed_bitfield<piece_index_t> all_pieces_of(file_storage const& fs)
{
    return typed_bitfield<piece_index_t>(fs.num_pieces(), true);
}

time_point const t0 = time_point(std::chrono::hours(1));

hash_request const none{};

} // namespace

TEST(hash_picker, piece_layer_requests_over_file_sizes)
{
    struct row
    {
        char const* name;
        int piece_length;
        std::vector<v2_files::file_spec> files;
        std::vector<hash_request> picks;
    };
    std::int64_t const p16 = kib16;
    std::int64_t const p64 = 4 * kib16;
    std::vector<row> const rows{
        {"one piece exactly", kib16, {{p16}}, {}},
        {"less than a piece", kib16 * 4, {{1000}}, {}},
        {"two pieces, 16 KiB", kib16, {{p16 + 1}}, {{file_index_t(0), 0, 0, 2, 0}}},
        // 3 pieces of 4 blocks: 16 leaves, the piece layer two up, a count rounded to 4.
        {"three pieces, 64 KiB", kib16 * 4, {{3 * p64 - 5}}, {{file_index_t(0), 2, 0, 4, 1}}},
        {"700 pieces, 16 KiB",
         kib16,
         {{700 * p16 - 100}},
         {{file_index_t(0), 0, 0, 512, 9}, {file_index_t(0), 0, 512, 256, 9}}},
        {"700 pieces, 64 KiB",
         kib16 * 4,
         {{700 * p64}},
         {{file_index_t(0), 2, 0, 512, 9}, {file_index_t(0), 2, 512, 256, 9}}},
        {"exactly 512 pieces", kib16, {{512 * p16}}, {{file_index_t(0), 0, 0, 512, 8}}},
        {"513 pieces", kib16, {{513 * p16}}, {{file_index_t(0), 0, 0, 512, 9}, {file_index_t(0), 0, 512, 1, 9}}},
        // The small file and its pad are skipped; file 2 is the second real file.
        {"small file then a larger one", kib16 * 4, {{100}, {2 * p64}}, {{file_index_t(2), 2, 0, 2, 0}}},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        v2_files files(r.piece_length, r.files);
        hash_picker picker(files.fs, files.trees);
        auto const have = all_pieces_of(files.fs);
        std::vector<hash_request> picked;
        for (int i = 0; i < 4; ++i)
            if (auto const req = picker.pick_hashes(have, t0); req.count > 0) picked.push_back(req);
        EXPECT_EQ(picked, r.picks);
        for (auto const& req : picked)
        {
            EXPECT_TRUE(validate_hash_request(req, files.fs));
            EXPECT_EQ(hash_reply_size(req), static_cast<int>(files.reply(req).size()));
        }
    }
}

TEST(hash_picker, the_second_group_of_700_pieces_is_answered_with_its_uncles)
{
    v2_files files(kib16, {{700 * kib16}});
    hash_picker picker(files.fs, files.trees);
    auto const have = all_pieces_of(files.fs);
    hash_request const first = picker.pick_hashes(have, t0);
    hash_request const second = picker.pick_hashes(have, t0);
    ASSERT_EQ(second, (hash_request{file_index_t(0), 0, 512, 256, 9}));
    // 256 base hashes, the padding subtree beside them, then the first group's root.
    EXPECT_EQ(hash_reply_size(second), 258);

    auto const reply = files.reply(second);
    auto const added = picker.add_hashes(second, reply);
    EXPECT_TRUE(added.valid);
    EXPECT_TRUE(picker.add_hashes(first, files.reply(first)).valid);
    EXPECT_TRUE(files.trees[0].has_node(files.fs.file_first_block_node(file_index_t(0)) + 699));
    // Both groups are had: nothing more to ask, however late.
    EXPECT_EQ(picker.pick_hashes(have, t0 + std::chrono::hours(1)), none);
}

TEST(hash_picker, a_peer_without_any_piece_of_a_group_is_not_asked_for_it)
{
    v2_files files(kib16, {{700 * kib16}});
    hash_picker picker(files.fs, files.trees);
    typed_bitfield<piece_index_t> have(files.fs.num_pieces(), false);
    EXPECT_EQ(picker.pick_hashes(have, t0), none);
    have.set_bit(piece_index_t(600));
    EXPECT_EQ(picker.pick_hashes(have, t0), (hash_request{file_index_t(0), 0, 512, 256, 9}));
    // A bitfield shorter than the torrent (a peer before its bitfield) is read as lacking the rest.
    EXPECT_EQ(picker.pick_hashes(typed_bitfield<piece_index_t>(10, true), t0 + std::chrono::hours(1)),
              (hash_request{file_index_t(0), 0, 0, 512, 9}));
}

TEST(hash_picker, groups_come_again_after_three_seconds_block_hashes_after_more)
{
    v2_files files(kib16 * 4, {{8 * 4 * kib16}});
    files.give_piece_layer(file_index_t(0));
    // Piece-layer groups: a fresh tree lacking its layer.
    v2_files groups(kib16 * 4, {{8 * 4 * kib16}});
    hash_picker group_picker(groups.fs, groups.trees);
    auto const have = all_pieces_of(groups.fs);
    hash_request const group{file_index_t(0), 2, 0, 8, 2};
    EXPECT_EQ(group_picker.pick_hashes(have, t0), group);
    EXPECT_EQ(group_picker.pick_hashes(have, t0 + milliseconds(2900)), none);
    EXPECT_EQ(group_picker.pick_hashes(have, t0 + milliseconds(3000)), group);

    // Block hashes of piece 5: 4 leaves whose piece hash is known, so no uncle is asked for.
    hash_picker picker(files.fs, files.trees);
    picker.verify_block_hashes(piece_index_t(5));
    hash_request const blocks{file_index_t(0), 0, 20, 4, 1};
    EXPECT_EQ(picker.pick_hashes(have, t0), blocks);
    EXPECT_EQ(hash_reply_size(blocks), 4);
    EXPECT_EQ(picker.pick_hashes(have, t0 + milliseconds(3000)), none);
    EXPECT_EQ(picker.pick_hashes(have, t0 + milliseconds(3000) + nanoseconds(1)), blocks);
}

TEST(hash_picker, block_hash_requests_come_first_newest_in_front_and_once_per_piece)
{
    v2_files files(kib16 * 4, {{8 * 4 * kib16}});
    files.give_piece_layer(file_index_t(0));
    hash_picker picker(files.fs, files.trees);
    auto const have = all_pieces_of(files.fs);
    picker.verify_block_hashes(piece_index_t(1));
    picker.verify_block_hashes(piece_index_t(1));
    picker.verify_block_hashes(piece_index_t(6));
    EXPECT_EQ(picker.pick_hashes(have, t0).index, 24);
    EXPECT_EQ(picker.pick_hashes(have, t0).index, 4);
    // The piece layer is known, so nothing else is wanted.
    EXPECT_EQ(picker.pick_hashes(have, t0), none);

    // A valid reply settles its request; the other one comes again after the timeout.
    hash_request const six{file_index_t(0), 0, 24, 4, 1};
    auto const added = picker.add_hashes(six, files.reply(six));
    ASSERT_TRUE(added.valid);
    EXPECT_EQ(picker.pick_hashes(have, t0 + std::chrono::seconds(4)).index, 4);
    EXPECT_EQ(picker.pick_hashes(have, t0 + std::chrono::seconds(8)).index, 4);
}

TEST(hash_picker, a_block_hash_request_without_the_piece_hash_climbs_to_a_known_node)
{
    // Root only (a hybrid's v1 check can fail a piece before its piece hash is known): 8 pieces of 4
    // blocks, 32 leaves; the proof of blocks 20-23 climbs all the way to the root.
    v2_files files(kib16 * 4, {{8 * 4 * kib16}});
    hash_picker picker(files.fs, files.trees);
    picker.verify_block_hashes(piece_index_t(5));
    hash_request const request = picker.pick_hashes(all_pieces_of(files.fs), t0);
    EXPECT_EQ(request, (hash_request{file_index_t(0), 0, 20, 4, 4}));
    // 4 leaves and the uncles of layers 2, 3 and 4.
    EXPECT_EQ(hash_reply_size(request), 7);
    auto const added = picker.add_hashes(request, files.reply(request));
    EXPECT_TRUE(added.valid);
}

TEST(hash_picker, replies_of_the_wrong_size_or_content_change_nothing)
{
    v2_files files(kib16, {{700 * kib16}});
    hash_picker picker(files.fs, files.trees);
    auto const have = all_pieces_of(files.fs);
    hash_request const first = picker.pick_hashes(have, t0);
    auto const reply = files.reply(first);
    int const first_piece_node = files.fs.file_first_block_node(file_index_t(0));

    auto longer = reply;
    longer.push_back(reply.back());
    auto const shorter = std::vector<sha256_hash>(reply.begin(), reply.end() - 1);
    auto wrong = reply;
    wrong[3][0] ^= 1;
    for (auto const* bad : std::initializer_list<std::vector<sha256_hash> const*>{&longer, &shorter, &wrong})
    {
        auto const added = picker.add_hashes(first, *bad);
        EXPECT_FALSE(added.valid);
        EXPECT_TRUE(added.hash_failed.empty());
        EXPECT_TRUE(added.hash_passed.empty());
        EXPECT_FALSE(files.trees[0].has_node(first_piece_node));
    }
    // Not a request the picker makes: base hashes from the middle of a group.
    hash_request const unaligned{file_index_t(0), 0, 256, 256, 9};
    EXPECT_FALSE(picker.add_hashes(unaligned, files.reply(unaligned)).valid);
    // The group is still wanted once its time is up.
    EXPECT_EQ(picker.pick_hashes(have, t0 + milliseconds(3000)), first);
}

TEST(hash_picker, a_rejected_request_may_be_asked_again_at_once)
{
    v2_files files(kib16 * 4, {{8 * 4 * kib16}});
    hash_picker picker(files.fs, files.trees);
    auto const have = all_pieces_of(files.fs);
    hash_request const group = picker.pick_hashes(have, t0);
    EXPECT_EQ(picker.pick_hashes(have, t0), none);
    picker.hashes_rejected(group);
    EXPECT_EQ(picker.pick_hashes(have, t0), group);

    picker.verify_block_hashes(piece_index_t(2));
    hash_request const blocks = picker.pick_hashes(have, t0);
    ASSERT_EQ(blocks.index, 8);
    picker.hashes_rejected(blocks);
    EXPECT_EQ(picker.pick_hashes(have, t0), blocks);
    // Neither kind: ignored.
    picker.hashes_rejected({file_index_t(0), 1, 0, 2, 0});
    picker.hashes_rejected({file_index_t(7), 0, 0, 4, 0});
}

TEST(hash_picker, groups_known_at_construction_are_not_asked_for)
{
    // 16 KiB pieces: the piece layer is the block layer, known through the verified blocks.
    v2_files small(kib16, {{4 * kib16}});
    for (int b = 0; b < 4; ++b) small.trees[0].add_block_hash(b, small.leaf(file_index_t(0), b));
    ASSERT_EQ(small.trees[0].verified_leafs().count(), 4);
    hash_picker from_leaves(small.fs, small.trees);
    EXPECT_EQ(from_leaves.pick_hashes(all_pieces_of(small.fs), t0), none);

    v2_files layered(kib16 * 4, {{8 * 4 * kib16}});
    layered.give_piece_layer(file_index_t(0));
    hash_picker from_layer(layered.fs, layered.trees);
    EXPECT_EQ(from_layer.pick_hashes(all_pieces_of(layered.fs), t0), none);
}

TEST(hash_picker, block_hash_verdicts)
{
    // File 0: 3 pieces of 4 blocks with its piece layer; its pad; file 2: 3 pieces, root only;
    // file 3 (after file 2's pad): one block.
    v2_files files(kib16 * 4, {{3 * 4 * kib16 - 7}, {3 * 4 * kib16}, {100}});
    files.give_piece_layer(file_index_t(0));
    hash_picker picker(files.fs, files.trees);
    file_index_t const a{0};
    file_index_t const b{2};
    ASSERT_EQ(files.fs.piece_index_at_file(b), piece_index_t(3));

    // A whole piece decides when its last block arrives.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(picker.set_block_hash(piece_index_t(1), i * kib16, files.leaf(a, 4 + i)).status, result::unknown);
    auto const passed = picker.set_block_hash(piece_index_t(1), 3 * kib16, files.leaf(a, 7));
    EXPECT_EQ(passed.status, result::success);
    EXPECT_EQ(passed.first_verified_block, 0);
    EXPECT_EQ(passed.num_verified, 4);

    // A wrong block in piece 2 fails the piece hash.
    sha256_hash bad = files.leaf(a, 9);
    bad[5] ^= 0x40;
    picker.set_block_hash(piece_index_t(2), 0, files.leaf(a, 8));
    picker.set_block_hash(piece_index_t(2), kib16, bad);
    picker.set_block_hash(piece_index_t(2), 2 * kib16, files.leaf(a, 10));
    auto const failed = picker.set_block_hash(piece_index_t(2), 3 * kib16, files.leaf(a, 11));
    EXPECT_EQ(failed.status, result::piece_hash_failed);
    EXPECT_EQ(failed.first_verified_block, 0);
    // The file's last piece has 4 leaves of which 3 are real blocks; padding is not a block to verify.
    EXPECT_EQ(failed.num_verified, 4);

    // A verified block that comes again different fails the block.
    EXPECT_EQ(picker.set_block_hash(piece_index_t(1), kib16, bad).status, result::block_hash_failed);
    // All zeros never pass.
    EXPECT_EQ(picker.set_block_hash(piece_index_t(1), 0, sha256_hash()).status, result::block_hash_failed);
    // Root only: nothing to check one block against yet.
    EXPECT_EQ(picker.set_block_hash(piece_index_t(3), 0, files.leaf(b, 0)).status, result::unknown);
    // A one-block file checks against its root.
    file_index_t const c = files.fs.file_index_at_piece(piece_index_t(6));
    EXPECT_EQ(picker.set_block_hash(piece_index_t(6), 0, files.leaf(c, 0)).status, result::success);
}

TEST(hash_picker, a_pad_file_at_a_piece_passes_every_block)
{
    // A pad file of a whole piece, as a hand-made layout may place one.
    v2_files files(kib16, {{kib16}, {kib16, true}, {2 * kib16}});
    ASSERT_TRUE(files.fs.pad_file_at(file_index_t(1)));
    hash_picker picker(files.fs, files.trees);
    auto const r = picker.set_block_hash(piece_index_t(1), 0, sha256_hash());
    EXPECT_EQ(r.status, result::success);
    EXPECT_EQ(r.num_verified, 0);
}

TEST(hash_picker, validate_hash_request_bounds)
{
    // File 0: 2^14 blocks (14 layers); a pad after file 1 (3 blocks, 2 layers); file 3 empty.
    v2_files files(kib16, {{std::int64_t{1} << 28}, {3 * kib16 - 1}, {0}});
    ASSERT_TRUE(files.fs.pad_file_at(file_index_t(2)));
    ASSERT_EQ(files.fs.file_size(file_index_t(3)), 0);
    struct row
    {
        hash_request request;
        bool valid;
    };
    file_index_t const big{0};
    file_index_t const small{1};
    std::vector<row> const rows{
        {{big, 0, 0, 1, 0}, true},
        {{big, 0, 0, 0, 0}, false},
        {{big, 0, 0, 8192, 0}, true},
        {{big, 0, 0, 8193, 0}, false},
        {{big, 13, 0, 1, 0}, true},
        {{big, 14, 0, 1, 0}, false},
        {{big, -1, 0, 1, 0}, false},
        {{big, 13, 1, 1, 0}, true},
        {{big, 13, 2, 1, 0}, false},
        {{big, 13, 1, 2, 0}, false},
        {{big, 0, -1, 1, 0}, false},
        {{big, 0, 3, 5, 13}, true},
        {{big, 0, 3, 5, 14}, false},
        {{big, 0, 3, 5, -1}, false},
        {{big, 0, (1 << 14) - 1, 1, 0}, true},
        {{big, 0, (1 << 14) - 1, 2, 0}, false},
        {{big, 0, 2147483647, 8192, 0}, false},
        {{small, 0, 3, 1, 1}, true},
        {{small, 0, 4, 1, 0}, false},
        {{small, 1, 0, 2, 0}, true},
        {{small, 2, 0, 1, 0}, false},
        {{file_index_t(2), 0, 0, 1, 0}, false},
        {{file_index_t(3), 0, 0, 1, 0}, false},
        {{file_index_t(4), 0, 0, 1, 0}, false},
        {{file_index_t(-1), 0, 0, 1, 0}, false},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(testing::PrintToString(r.request));
        EXPECT_EQ(validate_hash_request(r.request, files.fs), r.valid);
    }
}

} // namespace quillon::aux
