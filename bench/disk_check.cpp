// A full check of a 256 MiB v1 torrent already on disk, on each back end: every piece queued at
// once with sequential_access, volatile_read and v1_hash; against the slower of a raw sequential
// pread of the files and one-shot SHA-1 of their bytes, both timed in the same run.
#include "disk_torrent.hpp"
#include "ratio_timer.hpp"

#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>

namespace {

using namespace quillon;
using namespace quillon::bench;

void write_files(disk_torrent& t)
{
    std::filesystem::create_directories(t.folder / "t");
    std::int64_t at = 0;
    for (file_index_t f : t.files.file_range())
    {
        std::ofstream out(t.folder / t.files.file_path(f), std::ios::binary);
        out.write(t.data.data() + at, t.files.file_size(f));
        at += t.files.file_size(f);
    }
}

bench_clock::duration raw_read_or_hash(disk_torrent& t)
{
    std::vector<char> buffer(piece_length);
    auto const read = time_of([&] {
        for (file_index_t f : t.files.file_range())
        {
            int const fd = ::open((t.folder / t.files.file_path(f)).c_str(), O_RDONLY);
            std::int64_t at = 0;
            for (ssize_t n; (n = ::pread(fd, buffer.data(), buffer.size(), at)) > 0;) at += n;
            ::close(fd);
        }
    });
    auto const hash = time_of([&] {
        unsigned char digest[SHA_DIGEST_LENGTH];
        for (std::int64_t p = 0; p < torrent_size; p += piece_length)
            SHA1(reinterpret_cast<unsigned char const*>(t.data.data() + p), piece_length, digest);
        benchmark::DoNotOptimize(digest);
    });
    return std::max(read, hash);
}

void disk_check(benchmark::State& state)
{
    disk_torrent t(0, static_cast<int>(state.range(0)));
    state.SetLabel(backends[state.range(0)].name);
    auto const expected = piece_hashes(t);
    write_files(t);
    auto const flags = disk_job_flags::sequential_access | disk_job_flags::volatile_read | disk_job_flags::v1_hash;
    compare_alternately(
        state, static_cast<double>(torrent_size), {"ours_MBps", "reference_MBps", 1e6},
        [&] {
            return time_of([&] {
                auto disk = t.make_disk();
                auto storage = t.add(*disk);
                if (!check_all(t, *disk, storage.index(), flags, expected)) std::abort();
                storage.reset();
                disk->abort(true);
            });
        },
        [&] { return raw_read_or_hash(t); });
}

} // namespace

BENCHMARK(disk_check)->DenseRange(0, 2)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
