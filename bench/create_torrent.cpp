// Hashing a 256 MiB folder (16 files of 16 MiB, warm cache, 1 MiB pieces) with set_piece_hashes,
// against one thread that preads each piece into one buffer and computes the same digests (SHA-1
// per piece for v1, SHA-256 per 16 KiB block for v2), timed in the same run.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <filesystem>

#include "quillon/create_torrent.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/hasher.hpp"
#include "quillon/list_files.hpp"
#include "quillon/settings_pack.hpp"
#include "ratio_timer.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;

constexpr int num_files = 16;
// Each file is exactly 16 pieces long, so no piece spans two files and the reference can hash file
// by file.
constexpr std::size_t file_size = 16 << 20;
constexpr int piece_length = 1 << 20;
constexpr int block = 16 << 10;

// Writes the files once when constructed; the folder member is ready before the constructor's body
// runs.
struct content
{
    content()
    {
        std::filesystem::create_directories(folder / "t");
        std::string data(file_size, '\0');
        for (int f = 0; f < num_files; ++f)
        {
            // The contents are the same on each run: byte i is bits 13 to 20 of the sum, which is
            // 187 for i = 1.
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u + f) >> 13);
            test::write_file(folder / ("t/f" + std::to_string(f)), data);
        }
    }
    test::temp_folder folder;
};

// Hashes what each pread returns as one piece, and for v2 splits it into 1 MiB / 16 KiB = 64
// blocks. Every block is hashed at full length, so n must be a multiple of 16 KiB, as it is with
// full reads of these file sizes. For v2 only the block digests are computed, not the hash tree
// above them.
bench_clock::duration reference_hash(content const& c, bool v1, bool v2)
{
    std::vector<char> buffer(piece_length);
    return time_of([&] {
        for (int f = 0; f < num_files; ++f)
        {
            int const fd = ::open((c.folder / ("t/f" + std::to_string(f))).c_str(), O_RDONLY);
            std::int64_t at = 0;
            for (ssize_t n; (n = ::pread(fd, buffer.data(), buffer.size(), at)) > 0; at += n)
            {
                if (v1) benchmark::DoNotOptimize(hasher().update(buffer.data(), int(n)).final());
                if (v2)
                    for (ssize_t b = 0; b < n; b += block)
                        benchmark::DoNotOptimize(hasher256().update(buffer.data() + b, block).final());
            }
            ::close(fd);
        }
    });
}

void create_torrent_hashing(benchmark::State& state)
{
    // Static, so the 256 MiB are written once and shared by all the argument sets.
    static content const c;
    create_flags_t const flags = state.range(0) == 0   ? create_flags::v1_only
                                 : state.range(0) == 1 ? create_flags::v2_only
                                                       : create_flags_t{};
    settings_pack settings;
    settings.set_int(settings_pack::hashing_threads, int(state.range(1)));
    reference_hash(c, true, false); // warms the page cache
    // The reference follows the mode: 0 hashes v1 only, 1 v2 only, 2 both. It stays on one thread
    // whatever the second argument, so the run with four hashing threads shows the gain from
    // threading in its ratio.
    compare_alternately(
        state, double(num_files) * double(file_size), {"ours_MBps", "reference_MBps", 1e6},
        [&] {
            return time_of([&] {
                // A new object for each pass, so no hashes from an earlier one are reused. Listing
                // the folder is part of the measured time.
                create_torrent ct(list_files(c.folder / "t"), piece_length, flags);
                error_code ec;
                // Takes the folder that contains t, not t itself.
                set_piece_hashes(ct, c.folder.path(), settings, default_disk_io_constructor, nullptr, ec);
                if (ec) std::abort();
            });
        },
        [&] { return reference_hash(c, state.range(0) != 1, state.range(0) != 0); });
}

} // namespace

// (mode: 0 v1-only, 1 v2-only, 2 hybrid; hashing threads)
BENCHMARK(create_torrent_hashing)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({2, 4})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
