// Random writes, reads, hashes, clears and stops on several storages of the positional back end,
// checked against a model of what each block holds.
#include "block_size.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/hasher.hpp"
#include "quillon/renamed_files.hpp"
#include "quillon/settings_pack.hpp"
#include "support/run_until.hpp"
#include "support/temp_folder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace quillon {
namespace {

using test::block;
// The literal 4 in the slot arithmetic and in the size of `blocks` is this same factor: block b of
// a piece has slot piece * 4 + b, so block 3 of piece 2 is slot 11. Change them together.
constexpr int model_piece_length = 4 * block;
constexpr int model_num_pieces = 8;
// The storages model 3 * 8 * 4 = 96 blocks in all, four times the 24 blocks that
// max_queued_disk_bytes is set to below.
constexpr int num_storages = 3;

struct model_storage
{
    // A hybrid storage has files aligned to pieces and keeps v2 block hashes as well.
    model_storage(std::string const& path, bool hybrid) : save_path(path), hybrid(hybrid)
    {
        files.set_piece_length(model_piece_length);
        // Both layouts add up to 8 pieces. With the 1000 extra bytes s/a ends inside piece 3, so
        // that piece spans both files; without them the boundary falls exactly where piece 3
        // starts.
        int const unaligned = hybrid ? 0 : 1000;
        files.add_file("s/a", 3 * model_piece_length + unaligned);
        files.add_file("s/b", 5 * model_piece_length - unaligned);
        files.set_num_pieces(model_num_pieces);
    }
    std::string save_path;
    bool hybrid;
    file_storage files;
    renamed_files renamed;
    std::vector<download_priority_t> priorities;
    storage_holder holder;
    // The seed each block was last written with; -1 when it holds nothing known.
    std::vector<int> blocks = std::vector<int>(model_num_pieces * 4, -1);
};

// Expands a seed into one block with a linear congruential generator, taking the top byte of each
// 32-bit state. The unsigned arithmetic wraps and the result depends on nothing else, so the model
// can keep one int per block and recompute the bytes when it compares.
std::vector<char> block_data(int seed)
{
    std::vector<char> v(block);
    std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
    for (auto& c : v) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
    return v;
}

// Each step draws a storage, a piece, an operation and a block from a generator with a fixed seed.
// Out of ten draws, five are writes, two reads, one a hash, one a clear and one a stop. Writes are
// left running while later steps go on; the other operations are waited for before the next step,
// so their callbacks may refer to locals of the step.
TEST(pread_disk_io_stress, random_operations_agree_with_the_model)
{
    for (int const aio_threads : {3, 0})
    {
        SCOPED_TRACE(aio_threads);
        test::temp_folder folder;
        boost::asio::io_context ios;
        settings_pack settings;
        settings.set_int(settings_pack::aio_threads, aio_threads);
        settings.set_int(settings_pack::hashing_threads, aio_threads > 0 ? 2 : 0);
        // A small cache, so that flushing for memory and back pressure happen.
        settings.set_int(settings_pack::max_queued_disk_bytes, 24 * block);
        aux::counters cnt;
        auto disk = pread_disk_io_constructor(ios, settings, cnt);
        // Held by pointer so that a model keeps its address while the vector grows.
        std::vector<std::unique_ptr<model_storage>> storages;
        for (int s = 0; s < num_storages; ++s)
        {
            storages.push_back(
                std::make_unique<model_storage>(folder / ("st" + std::to_string(s)), s == num_storages - 1));
            auto& m = *storages.back();
            m.holder = disk->new_torrent(
                {m.files, m.renamed, m.save_path, {}, storage_mode_sparse, m.priorities, sha1_hash{}, true, m.hybrid},
                nullptr);
        }
        // The write callbacks refer to these two counters and may run many steps after the write
        // was issued, so the test has to drain them before the counters go out of scope.
        int outstanding = 0;
        int failures = 0;
        auto const run = [&](auto pred) { return test::run_disk_until(ios, *disk, pred); };

        std::mt19937 rng(42);
        int seed = 0;
        for (int step = 0; step < 600; ++step)
        {
            auto& m = *storages[rng() % num_storages];
            int const piece = static_cast<int>(rng() % model_num_pieces);
            int const op = static_cast<int>(rng() % 10);
            int const b = static_cast<int>(rng() % 4);
            int const slot = piece * 4 + b;
            if (op < 5)
            {
                // Never over a block the cache may still hold: rewrite only after a clear.
                if (m.blocks[static_cast<std::size_t>(slot)] != -1) continue;
                // Seeds start at 1 and are never reused within a run, so none equals the -1 marker
                // and data from a wrong slot or storage shows up as a mismatch. The vector dies
                // with this step while the completion may come later: the test relies on
                // async_write being done with the buffer when it returns.
                auto const data = block_data(++seed);
                ++outstanding;
                disk->async_write(m.holder.index(), {piece_index_t(piece), b * block, block}, data.data(), nullptr,
                                  [&](storage_error const& e) {
                                      failures += e ? 1 : 0;
                                      --outstanding;
                                  });
                // Recorded when the write is issued, not when it completes. A read or hash drawn
                // in the next step must therefore already see the new bytes, wherever they are by
                // then.
                m.blocks[static_cast<std::size_t>(slot)] = seed;
            }
            else if (op < 7)
            {
                int const expected = m.blocks[static_cast<std::size_t>(slot)];
                if (expected == -1) continue;
                bool done = false;
                disk->async_read(m.holder.index(), {piece_index_t(piece), b * block, block},
                                 [&, expected](disk_buffer_holder buf, storage_error const& e) {
                                     // Set before the assertions, because a failing ASSERT returns
                                     // from the callback and the wait below would then never see
                                     // its condition met.
                                     done = true;
                                     ASSERT_FALSE(e) << e.ec.message();
                                     EXPECT_EQ(std::vector<char>(buf.data(), buf.data() + block), block_data(expected));
                                 });
                ASSERT_TRUE(run([&] { return done; }));
            }
            else if (op < 8 && m.hybrid && rng() % 2 == 0)
            {
                // Operation 7 on the hybrid storage comes here about half of the time and
                // otherwise goes to the whole-piece hash below. The extra random draw is made in
                // that case alone, as the condition short-circuits.
                int const expected = m.blocks[static_cast<std::size_t>(slot)];
                if (expected == -1) continue;
                bool done = false;
                disk->async_hash2(m.holder.index(), piece_index_t(piece), b * block, {},
                                  [&, expected](piece_index_t, sha256_hash const& h, storage_error const& e) {
                                      done = true;
                                      EXPECT_FALSE(e) << e.ec.message();
                                      EXPECT_EQ(h, hasher256(block_data(expected)).final());
                                  });
                ASSERT_TRUE(run([&] { return done; }));
            }
            else if (op < 8)
            {
                hasher expected;
                bool complete = true;
                for (int i = 0; i < 4; ++i)
                {
                    int const s = m.blocks[static_cast<std::size_t>(piece * 4 + i)];
                    if (s == -1)
                        complete = false;
                    else
                        expected.update(block_data(s));
                }
                // A piece with even one unknown block has no predictable hash, so the step is
                // dropped.
                if (!complete) continue;
                bool done = false;
                // One entry per block asks for the v2 hashes as well; an empty vector asks for
                // none. The job writes into this storage, so it has to live until the wait below
                // is over.
                std::vector<sha256_hash> block_hashes(m.hybrid ? 4 : 0);
                disk->async_hash(
                    m.holder.index(), piece_index_t(piece), block_hashes, disk_job_flags::v1_hash,
                    [&, want = expected.final()](piece_index_t, sha1_hash const& h, storage_error const& e) {
                        done = true;
                        EXPECT_FALSE(e) << e.ec.message();
                        EXPECT_EQ(h, want);
                    });
                ASSERT_TRUE(run([&] { return done; }));
                for (std::size_t i = 0; i < block_hashes.size(); ++i)
                    EXPECT_EQ(block_hashes[i],
                              hasher256(block_data(m.blocks[static_cast<std::size_t>(piece * 4) + i])).final());
            }
            else if (op < 9)
            {
                bool done = false;
                disk->async_clear_piece(m.holder.index(), piece_index_t(piece), [&](piece_index_t) { done = true; });
                ASSERT_TRUE(run([&] { return done; }));
                // What was written may be on disk or not: the model knows nothing of the piece.
                for (int i = 0; i < 4; ++i) m.blocks[static_cast<std::size_t>(piece * 4 + i)] = -1;
            }
            else
            {
                bool done = false;
                // The model is left unchanged: blocks written before the stop must still read and
                // hash correctly afterwards, and the same storage goes on taking jobs.
                disk->async_stop_torrent(m.holder.index(), [&] { done = true; });
                ASSERT_TRUE(run([&] { return done; }));
            }
        }
        for (auto& m : storages)
        {
            bool done = false;
            disk->async_stop_torrent(m->holder.index(), [&] { done = true; });
            ASSERT_TRUE(run([&] { return done; }));
        }
        // The failure count is final only once the last write has reported.
        ASSERT_TRUE(run([&] { return outstanding == 0; }));
        EXPECT_EQ(failures, 0);
        // The holders go back while the back end still exists and before it is told to abort.
        for (auto& m : storages) m->holder.reset();
        disk->abort(true);
        // An io_context that has run out of work stays stopped, and poll would return at once
        // without this restart. The poll then runs handlers that became ready during the abort.
        ios.restart();
        ios.poll();
    }
}

} // namespace
} // namespace quillon
