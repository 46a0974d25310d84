// A 256 MiB v1 torrent written block by block through async_write (waiting when held back), then
// every piece checked with async_hash; against raw pwrite of the same bytes plus one-shot SHA-1 of
// them. Write mode 0 as it is on each back end; write mode 3 (write-through) of the positional
// back end against pwrite on an O_DSYNC file.
#include "disk_torrent.hpp"
#include "ratio_timer.hpp"

#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

using namespace quillon;
using namespace quillon::bench;

bench_clock::duration write_and_verify(disk_torrent& t, std::vector<sha1_hash> const& expected)
{
    return time_of([&] {
        auto disk = t.make_disk();
        auto storage = t.add(*disk);
        auto observer = std::make_shared<wait_observer>();
        int written = 0;
        int const blocks = static_cast<int>(torrent_size / block);
        for (int b = 0; b < blocks; ++b)
        {
            std::int64_t const at = std::int64_t{b} * block;
            peer_request const r{piece_index_t(static_cast<int>(at / piece_length)),
                                 static_cast<int>(at % piece_length), block};
            if (disk->async_write(storage.index(), r, t.data.data() + at, observer, [&](storage_error const& e) {
                    if (e) std::abort();
                    ++written;
                }))
                observer->blocked = true;
            if (observer->blocked) t.run_until(*disk, [&] { return !observer->blocked; });
            // As the session does after each batch of network events.
            if ((at + block) % piece_length == 0) disk->submit_jobs();
        }
        if (!check_all(t, *disk, storage.index(), disk_job_flags::v1_hash, expected)) std::abort();
        // Stopping writes what is still cached.
        bool stopped = false;
        disk->async_stop_torrent(storage.index(), [&] { stopped = true; });
        t.run_until(*disk, [&] { return stopped && written == blocks; });
        storage.reset();
        disk->abort(true);
        std::filesystem::remove_all(t.folder / "t");
    });
}

bench_clock::duration raw_write_and_hash(disk_torrent& t, int extra_flags)
{
    return time_of([&] {
        std::filesystem::create_directories(t.folder / "raw");
        int const fd = ::open((t.folder / "raw/all").c_str(), O_WRONLY | O_CREAT | O_TRUNC | extra_flags, 0644);
        for (std::int64_t at = 0; at < torrent_size; at += block)
            if (::pwrite(fd, t.data.data() + at, block, at) != block) std::abort();
        ::close(fd);
        unsigned char digest[SHA_DIGEST_LENGTH];
        for (std::int64_t p = 0; p < torrent_size; p += piece_length)
            SHA1(reinterpret_cast<unsigned char const*>(t.data.data() + p), piece_length, digest);
        benchmark::DoNotOptimize(digest);
        std::filesystem::remove_all(t.folder / "raw");
    });
}

void disk_write_verify(benchmark::State& state)
{
    int const mode = static_cast<int>(state.range(0));
    disk_torrent t(mode, static_cast<int>(state.range(1)));
    state.SetLabel(backends[state.range(1)].name);
    auto const expected = piece_hashes(t);
    int const reference_flags = mode == 3 ? O_DSYNC : 0;
    compare_alternately(
        state, static_cast<double>(torrent_size), {"ours_MBps", "raw_MBps", 1e6},
        [&] { return write_and_verify(t, expected); }, [&] { return raw_write_and_hash(t, reference_flags); });
}

} // namespace

BENCHMARK(disk_write_verify)
    ->Args({0, 0})
    ->Args({3, 0})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
