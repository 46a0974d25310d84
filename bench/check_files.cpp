// force_recheck of a 512 MiB v1 torrent whose files are in the page cache, with one hashing
// thread, against one thread reading the same files with pread and hashing each piece with
// OpenSSL's SHA-1 in turn, timed in the same run.
#include "ratio_timer.hpp"
#include "torrent/checking_session.hpp"

#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillon;
using namespace quillon::bench;

constexpr std::int64_t torrent_size = std::int64_t{512} << 20;
constexpr int piece_length = 1 << 20;
// The sizes add up to torrent_size, but the border between the files is off the piece grid. Piece
// 255 takes its first 1,036,231 bytes from the first file and the last 12,345 from the second, so
// the check has to join data from both.
constexpr std::int64_t file_sizes[] = {torrent_size / 2 - 12345, torrent_size / 2 + 12345};

// The .torrent of two files of pseudo-random bytes, and the bytes.
struct big_torrent
{
    big_torrent()
    {
        data.resize(std::size_t(torrent_size));
        std::uint32_t x = 12345;
        // A linear congruential generator that wraps modulo 2^32. The top byte is kept because the
        // low bits of such a generator repeat after short periods.
        for (auto& c : data) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
        std::string pieces;
        // torrent_size is a whole multiple of piece_length, giving 512 full pieces, so each hash
        // can take piece_length bytes with no short last piece.
        for (std::int64_t p = 0; p < torrent_size; p += piece_length)
        {
            unsigned char digest[SHA_DIGEST_LENGTH];
            SHA1(reinterpret_cast<unsigned char const*>(data.data() + p), piece_length, digest);
            pieces.append(reinterpret_cast<char const*>(digest), sizeof(digest));
        }
        using namespace quillon::test;
        std::vector<std::string> entries;
        for (int f = 0; f < 2; ++f)
            entries.push_back(dict({{"length", num(file_sizes[f])}, {"path", list({str(f == 0 ? "a" : "b")})}}));
        std::string const info = dict({{"name", str("T")},
                                       {"piece length", num(piece_length)},
                                       {"pieces", str(pieces)},
                                       {"files", list(entries)}});
        ti = test::load_payload(dict({{"info", info}}));
    }

    // Cuts data into the files in the order the info dictionary lists them; the second starts at
    // offset 268,423,111. The folder T matches the torrent's name, and both must stay in step with
    // the constructor for the hashes to match.
    void write_files(std::string const& folder) const
    {
        std::filesystem::create_directories(folder + "/T");
        std::int64_t at = 0;
        for (int f = 0; f < 2; ++f)
        {
            std::ofstream out(path(folder, f), std::ios::binary);
            out.write(data.data() + at, file_sizes[f]);
            at += file_sizes[f];
        }
    }

    static std::string path(std::string const& folder, int f) { return folder + (f == 0 ? "/T/a" : "/T/b"); }

    std::vector<char> data;
    std::shared_ptr<torrent_info> ti;
};

// Reads the files piece by piece and hashes each piece, on this thread.
bench_clock::duration read_and_hash(std::string const& folder)
{
    return time_of([&] {
        std::vector<char> piece(piece_length);
        // filled carries over from one file to the next while the offset starts again at 0, so the
        // piece across the border is completed from the second file. It goes back to 0 whenever
        // the buffer is full, so pread is not asked for zero bytes, which would look like the end
        // of the file.
        std::size_t filled = 0;
        unsigned char digest[SHA_DIGEST_LENGTH];
        for (int f = 0; f < 2; ++f)
        {
            int const fd = ::open(big_torrent::path(folder, f).c_str(), O_RDONLY);
            std::int64_t at = 0;
            for (ssize_t n; (n = ::pread(fd, piece.data() + filled, piece.size() - filled, at)) > 0;)
            {
                at += n;
                filled += std::size_t(n);
                if (filled < piece.size()) continue;
                SHA1(reinterpret_cast<unsigned char const*>(piece.data()), piece.size(), digest);
                filled = 0;
            }
            ::close(fd);
        }
        benchmark::DoNotOptimize(digest);
    });
}

void check_files(benchmark::State& state)
{
    big_torrent const tor;
    test::checking_session s;
    settings_pack pack;
    // Log lines would cost more than the check itself.
    pack.set_int(settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(alert_category::status)));
    pack.set_int(settings_pack::hashing_threads, 1);
    s.apply(pack);
    // The files have to be in place before the torrent is added, so that the first check finds
    // every piece; the count below aborts the run otherwise.
    tor.write_files(s.dir.path());
    add_torrent_params p;
    p.ti = tor.ti;
    p.flags = {};
    auto const t = s.add(p);
    // Waits by polling. The flag is read on the network thread, and done is a local captured by
    // reference, so this relies on on_network_thread returning only after the callable has run.
    // The sleep keeps polling from crowding that thread, at the price of noticing the end some 200
    // microseconds late.
    auto const checked = [&] {
        for (;;)
        {
            bool done = false;
            s.loop.on_network_thread([&] { done = t->are_files_checked(); });
            if (done) return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    checked();
    if (s.get([&] { return t->num_have(); }) != tor.ti->num_pieces()) std::abort();

    compare_alternately(
        state, static_cast<double>(torrent_size), {"ours_MBps", "reference_MBps", 1e6},
        [&] {
            return time_of([&] {
                // The wait that follows is only right if force_recheck has already made
                // are_files_checked false when it returns; otherwise the previous check's result
                // would end the timing at once.
                s.loop.on_network_thread([&] { t->force_recheck(); });
                checked();
                s.collect();
            });
        },
        [&] { return read_and_hash(s.dir.path()); });
    // Confirms that the timed rechecks also found every piece, so the rate is not that of a check
    // that failed.
    if (s.get([&] { return t->num_have(); }) != tor.ti->num_pieces()) std::abort();
}

} // namespace

// Wall-clock time is used because the hashing runs on other threads, whose CPU time the
// benchmark's main thread would not show.
BENCHMARK(check_files)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
