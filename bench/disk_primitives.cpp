// Positioned transfers over 1 GiB of one file in 256 KiB runs: pwritev_all (16 KiB blocks) and
// pread_all against raw pwritev and pread on the same file; "ratio" is our speed over the raw calls'.
#include "quillon/aux/file_handle.hpp"

#include "ratio_timer.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <sys/uio.h>
#include <unistd.h>

namespace {

namespace aux = quillon::aux;

// The file holds exactly 4096 runs, 2^30 / 262144, so every loop that steps by run_size ends at
// file_size and the last transfer does not reach past it.
constexpr std::int64_t file_size = std::int64_t{1} << 30;
constexpr std::size_t run_size = 256 * 1024;
constexpr std::size_t block_size = 16 * 1024;
// 256 KiB / 16 KiB gives 16 blocks, so one pwritev call carries 16 segments. run_size must stay a
// multiple of block_size, or the blocks would not cover the whole run.
constexpr std::size_t blocks_per_run = run_size / block_size;

struct bench_file
{
    bench_file()
    {
        // mkstemp overwrites the X's in place, so the pattern has to be a mutable string, and path
        // is copied from it only afterwards. The descriptor is closed at once because only the
        // name is wanted; file_handle opens the file again.
        auto pattern = (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
        int const fd = ::mkstemp(pattern.data());
        ::close(fd);
        path = pattern;
        file = aux::file_handle(path, file_size, aux::open_mode::write);
        data.resize(run_size);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
        // The spans point into data, which must therefore not be resized from here on. Block 1,
        // for instance, covers bytes 16384 to 32767.
        for (std::size_t b = 0; b < blocks_per_run; ++b)
            blocks[b] = std::span<char const>(data).subspan(b * block_size, block_size);
    }
    // The body runs before the members are destroyed, so the name goes first; the system frees the
    // space once the last descriptor is closed.
    ~bench_file() { ::unlink(path.c_str()); }

    std::string path;
    aux::file_handle file;
    std::vector<char> data;
    std::array<std::span<char const>, blocks_per_run> blocks;
};

// Both benchmarks share one file, made on first use and removed at normal exit.
bench_file& shared_file()
{
    static bench_file f;
    return f;
}

void write_ours(bench_file& f)
{
    quillon::error_code ec;
    for (std::int64_t offset = 0; offset < file_size; offset += run_size)
        benchmark::DoNotOptimize(aux::pwritev_all(f.file.fd(), f.blocks, offset, ec));
}

void write_raw(bench_file& f)
{
    std::array<iovec, blocks_per_run> vec;
    // iovec has no const form, since reads use it too; pwritev does not write through the pointer.
    // The array is filled once because only the offset changes between runs.
    for (std::size_t b = 0; b < blocks_per_run; ++b) vec[b] = iovec{const_cast<char*>(f.blocks[b].data()), block_size};
    for (std::int64_t offset = 0; offset < file_size; offset += run_size)
        benchmark::DoNotOptimize(::pwritev(f.file.fd(), vec.data(), static_cast<int>(vec.size()), offset));
}

void read_ours(bench_file& f, std::vector<char>& buffer)
{
    quillon::error_code ec;
    for (std::int64_t offset = 0; offset < file_size; offset += run_size)
        benchmark::DoNotOptimize(aux::pread_all(f.file.fd(), buffer, offset, ec));
}

void read_raw(bench_file& f, std::vector<char>& buffer)
{
    for (std::int64_t offset = 0; offset < file_size; offset += run_size)
        benchmark::DoNotOptimize(::pread(f.file.fd(), buffer.data(), buffer.size(), offset));
}

void pwritev_1gib(benchmark::State& state)
{
    using namespace quillon::bench;
    auto& f = shared_file();
    // The first pass over the file allocates its blocks; neither side should pay for that.
    write_raw(f);
    compare_alternately(
        state, static_cast<double>(file_size), {"ours_MB/s", "pwritev_MB/s", 1e6},
        [&] { return time_of([&] { write_ours(f); }); }, [&] { return time_of([&] { write_raw(f); }); });
}

void pread_1gib(benchmark::State& state)
{
    using namespace quillon::bench;
    auto& f = shared_file();
    std::vector<char> buffer(run_size);
    // A filter may run this benchmark alone, so it cannot rely on pwritev_1gib having filled the
    // file.
    write_raw(f);
    // One pass first, so that the first timed side does not pay for bringing the file in.
    read_raw(f, buffer);
    compare_alternately(
        state, static_cast<double>(file_size), {"ours_MB/s", "pread_MB/s", 1e6},
        [&] { return time_of([&] { read_ours(f, buffer); }); }, [&] { return time_of([&] { read_raw(f, buffer); }); });
}

} // namespace

BENCHMARK(pwritev_1gib)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(pread_1gib)->Unit(benchmark::kMillisecond)->Iterations(6);
