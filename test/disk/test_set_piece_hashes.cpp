/*
 * Tests set_piece_hashes, which sends one hash job per piece to a disk back end and stores the
 * results in a create_torrent. Two substitute back ends control the order of completions: one
 * invents hashes without touching files, the other wraps the default back end and delivers
 * failures first. Both write to a log owned by the test, since the back end itself is created
 * through a constructor function handed to the call. The tests on real files recompute the hashes
 * from the bytes and compare them with the generated metainfo.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/metadata_fixtures.hpp"
#include "metadata/reference_merkle.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/create_torrent.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/error_code.hpp"
#include "quillon/list_files.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/torrent_info.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

// Hashing is all the piece hasher asks of a back end; the other jobs are never issued.
class hash_only_disk : public disk_interface
{
public:
    // The empty jobs drop their handler without calling it, so code that issued one and waited for
    // its completion would wait forever.
    void async_read(storage_index_t, peer_request const&, read_handler, disk_job_flags_t) override {}
    bool async_write(storage_index_t, peer_request const&, char const*, std::shared_ptr<disk_observer>, write_handler,
                     disk_job_flags_t) override
    {
        return false;
    }
    void async_hash2(storage_index_t, piece_index_t, int, disk_job_flags_t, hash2_handler) override {}
    void async_move_storage(storage_index_t, std::string, move_flags_t, move_storage_handler) override {}
    void async_release_files(storage_index_t, std::function<void()>) override {}
    void async_check_files(storage_index_t, add_torrent_params const*, std::vector<std::string>,
                           check_files_handler) override
    {}
    void async_stop_torrent(storage_index_t, std::function<void()>) override {}
    void async_rename_file(storage_index_t, file_index_t, std::string, rename_file_handler) override {}
    void async_delete_files(storage_index_t, remove_flags_t, delete_files_handler) override {}
    void async_set_file_priority(storage_index_t, std::vector<download_priority_t>, file_priority_handler) override {}
    void async_clear_piece(storage_index_t, piece_index_t, clear_piece_handler) override {}
    void update_stats_counters(aux::counters&) const override {}
    std::vector<open_file_state> get_status(storage_index_t) const override { return {}; }
    void settings_updated() override {}
};

// A back end that touches no file: each submitted batch completes in reverse order, with made-up
// hashes, and pieces from `vanish_at` on fail as if their file had gone.
class recording_disk_io final : public hash_only_disk
{
public:
    // Owned by the test and only referred to by the back end, so the numbers can still be read
    // when set_piece_hashes has returned.
    struct log
    {
        std::vector<int> issued;
        std::vector<std::size_t> block_hash_counts;
        std::vector<disk_job_flags_t> flags;
        // Start addresses of the block hash spans. A buffer reused by a later job adds nothing, so
        // the size of the set is the number of distinct buffers.
        std::set<sha256_hash const*> buffers;
        int max_in_flight = 0;
        int aborts = 0;
        int issued_after_failure = 0;
        bool failure_delivered = false;
    };

    recording_disk_io(boost::asio::io_context& ios, log& record, int vanish_at)
        : m_ios(ios), m_log(record), m_vanish_at(vanish_at)
    {}

    storage_holder new_torrent(storage_params const&, std::shared_ptr<void> const&) override
    {
        // Every storage gets index 0, which is enough for a call that adds one torrent.
        return storage_holder(storage_index_t(0), *this);
    }
    void remove_torrent(storage_index_t) override {}

    // Queues the job without completing it; nothing finishes until submit_jobs is called. The span
    // is kept as it is, not its contents, so the caller's buffer must stay valid until the handler
    // has run.
    void async_hash(storage_index_t, piece_index_t piece, std::span<sha256_hash> block_hashes, disk_job_flags_t flags,
                    hash_handler handler) override
    {
        if (m_log.failure_delivered) ++m_log.issued_after_failure;
        m_log.issued.push_back(static_cast<int>(piece));
        m_log.block_hash_counts.push_back(block_hashes.size());
        m_log.flags.push_back(flags);
        m_log.buffers.insert(block_hashes.data());
        m_queued.push_back({piece, block_hashes, std::move(handler)});
        ++m_in_flight;
        m_log.max_in_flight = std::max(m_log.max_in_flight, m_in_flight);
    }

    void submit_jobs() override
    {
        // The last job queued completes first: with 40 pieces queued, piece 39 is first. Posting
        // keeps the handlers from running inside submit_jobs, and each posted function owns its
        // job, so a handler can queue new ones freely.
        for (auto it = m_queued.rbegin(); it != m_queued.rend(); ++it)
        {
            boost::asio::post(m_ios, [this, job = std::move(*it)] {
                // Lowered before the handler runs, because the handler may issue the next job. At
                // a limit of 16 the count goes to 15 and back to 16; lowering it afterwards would
                // record 17.
                --m_in_flight;
                int const p = static_cast<int>(job.piece);
                // Each hash depends on piece and block, so block 3 of piece 2 gets the SHA-256 of
                // "2003". The values stay distinct for up to 1000 blocks a piece; the largest
                // piece used here has 256.
                for (std::size_t b = 0; b < job.blocks.size(); ++b)
                    job.blocks[b] = test::sha256(std::to_string(p * 1000 + int(b)));
                storage_error error;
                if (m_vanish_at >= 0 && p >= m_vanish_at)
                {
                    error =
                        storage_error(error_code(ENOENT, boost::system::generic_category()), operation_t::file_open);
                    // Set just before the handler is called, so a job issued from within the
                    // failing completion is already counted as one after the failure.
                    m_log.failure_delivered = true;
                }
                // The piece hash is simply the leading bytes of a SHA-256, as many as a SHA-1 has.
                // It is passed along with an error too, and the caller must then ignore it.
                job.handler(job.piece, sha1_hash(test::sha256(std::to_string(p)).data()), error);
            });
        }
        m_queued.clear();
    }

    void abort(bool) override { ++m_log.aborts; }

private:
    struct job
    {
        piece_index_t piece;
        std::span<sha256_hash> blocks;
        hash_handler handler;
    };
    boost::asio::io_context& m_ios;
    log& m_log;
    int m_vanish_at;
    int m_in_flight = 0;
    std::vector<job> m_queued;
};

// The returned function holds a reference to the record, which must outlive the set_piece_hashes
// call. The default of -1 lets no piece fail.
create_torrent_disk_io recording(recording_disk_io::log& record, int vanish_at = -1)
{
    return [&record, vanish_at](boost::asio::io_context& ios, settings_interface const&, aux::counters&) {
        return std::make_unique<recording_disk_io>(ios, record, vanish_at);
    };
}

create_file_entry file(std::string path, std::int64_t size) { return {std::move(path), size, {}, 0, {}}; }

TEST(set_piece_hashes, progress_counts_completions_in_order)
{
    // 40 pieces of 16 KiB: 1 MiB / 16 KiB = 64 jobs would exceed them; 4 hashing threads give 16.
    // Any thread count may come in a pack: pieces above 1 MiB with no threads still get one job,
    // and the most threads no more jobs, nor buffers, than pieces.
    struct row
    {
        int piece_length;
        int threads;
        int expected_in_flight;
    };
    // With 16 KiB pieces the job count is 64 times the threads, and 64 times this value does not
    // fit in an int. The row with `least` covers the other end, where the product would be far
    // below zero.
    constexpr int most = std::numeric_limits<int>::max();
    constexpr int least = std::numeric_limits<int>::min();
    for (row const r : {row{16384, 1, 40}, row{262144, 4, 16}, row{262144, 1, 4}, row{2097152, 0, 1},
                        row{4194304, -1, 1}, row{2097152, least, 1}, row{16384, most, 40}})
    {
        SCOPED_TRACE(std::to_string(r.piece_length) + " bytes, " + std::to_string(r.threads) + " threads");
        // Seven bytes short of 40 full pieces, so the count is still 40 and the last piece is a
        // partial one.
        create_torrent ct({file("d/a", std::int64_t(r.piece_length) * 40 - 7)}, r.piece_length);
        recording_disk_io::log record;
        settings_pack settings;
        settings.set_int(settings_pack::hashing_threads, r.threads);
        std::vector<int> progress;
        error_code ec;
        set_piece_hashes(
            ct, "/nowhere", settings, recording(record),
            [&](piece_index_t p) { progress.push_back(static_cast<int>(p)); }, ec);
        EXPECT_FALSE(ec);
        ASSERT_EQ(progress.size(), 40u);
        // Pieces complete in reverse within a batch, yet the reported values rise from 0: progress
        // receives a running count of completions, not the index of the piece that has just
        // finished.
        for (int i = 0; i < 40; ++i) EXPECT_EQ(progress[std::size_t(i)], i);
        EXPECT_EQ(record.max_in_flight, r.expected_in_flight);
        // As many buffers as jobs at the peak: jobs in flight together must not share one, and a
        // finished job's buffer has to be reused for the next.
        EXPECT_EQ(record.buffers.size(), std::size_t(r.expected_in_flight));
        EXPECT_EQ(record.aborts, 1);
        EXPECT_EQ(record.block_hash_counts.front(), std::size_t(r.piece_length / 16384));
        EXPECT_TRUE(record.flags.front() & disk_job_flags::v1_hash);
        // generate throws while a hash is missing, so passing here means that all 40 pieces were
        // stored.
        EXPECT_NO_THROW(std::ignore = ct.generate());
    }
}

TEST(set_piece_hashes, v1_only_asks_no_block_hashes_and_v2_only_no_sha1)
{
    // 100000 bytes make seven pieces, six full ones and a last one of 1696 bytes.
    create_torrent v1({file("d/a", 100000)}, 16384, create_flags::v1_only);
    recording_disk_io::log record;
    error_code ec;
    set_piece_hashes(v1, "/nowhere", settings_pack(), recording(record), nullptr, ec);
    EXPECT_FALSE(ec);
    for (std::size_t count : record.block_hash_counts) EXPECT_EQ(count, 0u);
    EXPECT_NO_THROW(std::ignore = v1.generate());

    create_torrent v2({file("d/a", 100000)}, 16384, create_flags::v2_only);
    recording_disk_io::log record2;
    set_piece_hashes(v2, "/nowhere", settings_pack(), recording(record2), nullptr, ec);
    EXPECT_FALSE(ec);
    for (disk_job_flags_t flags : record2.flags) EXPECT_FALSE(flags & disk_job_flags::v1_hash);
    EXPECT_NO_THROW(std::ignore = v2.generate());
}

TEST(set_piece_hashes, a_vanished_file_stops_the_hashing)
{
    create_torrent ct({file("d/a", 16384 * 10), file("d/b", 16384 * 10)}, 16384);
    recording_disk_io::log record;
    error_code ec;
    // The 20 pieces fit within the first batch, so all are issued before anything completes. Piece
    // 19 comes back first and fails, as do the others down to 12; pieces 0 to 11 then succeed.
    set_piece_hashes(ct, "/nowhere", settings_pack(), recording(record, 12), nullptr, ec);
    EXPECT_EQ(ec, error_code(ENOENT, boost::system::generic_category()));
    EXPECT_EQ(record.issued_after_failure, 0);
    EXPECT_EQ(record.aborts, 1);
    // Caught by hand and not with EXPECT_THROW, because the error code inside the exception
    // matters as well as its type.
    try
    {
        std::ignore = ct.generate();
        ADD_FAILURE() << "a partly hashed creator generated";
    }
    catch (boost::system::system_error const& e)
    {
        EXPECT_EQ(e.code(), error_code(errors::invalid_hash_entry));
    }
}

TEST(set_piece_hashes, a_raising_progress_stops_new_jobs_and_propagates)
{
    create_torrent ct({file("d/a", 16384 * 100)}, 16384);
    recording_disk_io::log record;
    error_code ec;
    int calls = 0;
    EXPECT_THROW(set_piece_hashes(
                     ct, "/nowhere", settings_pack(), recording(record),
                     [&](piece_index_t) {
                         // 36 of the 100 pieces are still to be issued after the first 64, so a
                         // hasher that went on after the exception would show up in the counts
                         // below.
                         if (++calls == 3) throw std::runtime_error("stop");
                     },
                     ec),
                 std::runtime_error);
    EXPECT_EQ(calls, 3);
    // 64 up front, then one more for each of the two completions before the raising one.
    EXPECT_EQ(record.issued.size(), 66u);
    // The back end is stopped even when the call is left by an exception.
    EXPECT_EQ(record.aborts, 1);
}

// A child forked inside progress has none of the back end's threads: its call returns once
// progress has, with operation_aborted, without stopping the back end or issuing to it again; the
// parent's hashing goes on.
TEST(set_piece_hashes, a_child_forked_in_progress_stops_its_hashing)
{
    create_torrent ct({file("d/a", 16384 * 100)}, 16384);
    recording_disk_io::log record;
    error_code ec;
    int calls = 0;
    pid_t child = -1;
    set_piece_hashes(
        ct, "/nowhere", settings_pack(), recording(record),
        [&](piece_index_t) {
            // Both processes return from this callback, the child with 0 in `child` and the parent
            // with the child's id. From here on each has its own copy of `calls`, `record` and
            // `ec`.
            if (++calls == 2) child = ::fork();
        },
        ec);
    // The child also comes out of set_piece_hashes and must not go on into the rest of the test
    // program. It reports through its exit status, and _exit skips the exit handlers and stream
    // flushing that belong to the parent.
    if (child == 0)
    {
        // 64 up front and one for the completion before the forking one.
        bool const stopped = ec == boost::asio::error::operation_aborted && calls == 2 && record.aborts == 0
                             && record.issued.size() == 65u;
        ::_exit(stopped ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    EXPECT_FALSE(ec);
    EXPECT_EQ(calls, 100);
    int status = -1;
    // Polls for at most 3000 * 10 ms, about 30 seconds, so a child stuck waiting for threads it
    // does not have cannot block the test run.
    for (int i = 0; i < 3000 && ::waitpid(child, &status, WNOHANG) == 0; ++i) ::usleep(10000);
    // Still -1 when no exit was collected in that time. The child is then killed and waited for,
    // so that neither a process nor a zombie is left behind.
    if (status == -1)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child hung";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The expected hashes, computed here from the bytes: SHA-1 per piece over the files with their
// pads as zeros, and each file's Merkle root over its 16 KiB blocks.
struct expected_hashes
{
    // The SHA-1 digests joined in piece order without separators, the form in which the metainfo
    // stores them.
    std::string pieces;
    std::map<std::string, sha256_hash> roots;
};

// Joins the files in list order into one string for the v1 hashes and builds a separate tree per
// file for v2. It reads the files from disk, so it must run while they are all still there.
expected_hashes expected(create_torrent const& ct, std::string const& base)
{
    std::string all;
    expected_hashes out;
    for (create_file_entry const& f : ct.file_list())
    {
        std::string const data = (f.flags & file_storage::flag_pad_file) ? std::string(std::size_t(f.size), '\0')
                                                                         : test::read_file(base + "/" + f.filename);
        all += data;
        // The bytes of a pad already count towards the v1 pieces by now, but neither pads nor
        // empty files get a v2 root.
        if ((f.flags & file_storage::flag_pad_file) || f.size == 0) continue;
        std::vector<sha256_hash> leaves;
        // substr stops at the end of the data, so the last leaf hashes the bytes left over without
        // filling the block up. A file of one byte has a single leaf over that byte.
        for (std::size_t i = 0; i < data.size(); i += 16384)
            leaves.push_back(test::sha256(std::string_view(data).substr(i, 16384)));
        out.roots[f.filename] = test::reference_tree(leaves).front();
    }
    // Pieces are cut from the joined data without regard to file boundaries, so one piece may hold
    // the end of one file and the start of the next. The last may be short.
    for (std::size_t i = 0; i < all.size(); i += std::size_t(ct.piece_length()))
        out.pieces += test::openssl_sha1(std::string_view(all).substr(i, std::size_t(ct.piece_length())));
    return out;
}

// The metainfo ct generates holds the v1 piece hashes and the v2 file roots of want.
void expect_generated(create_torrent const& ct, create_flags_t flags, expected_hashes const& want)
{
    // Without either flag the torrent is hybrid and both blocks below run; with v1_only or v2_only
    // the other kind of hash is skipped.
    entry const e = ct.generate();
    entry const& info = e.dict().at("info");
    if (!(flags & create_flags::v2_only))
    {
        EXPECT_EQ(info.dict().at("pieces").string(), want.pieces);
    }
    if (!(flags & create_flags::v1_only))
    {
        for (auto const& [path, root_hash] : want.roots)
        {
            entry const* level = &info.dict().at("file tree");
            // The first path component is the torrent's name and is not part of the tree. For
            // t/sub/deeper/long the loop descends through sub and deeper and leaves "long" as the
            // key of the file itself.
            std::string_view rest = std::string_view(path).substr(path.find('/') + 1);
            for (std::size_t end; (end = rest.find('/')) != std::string_view::npos; rest.remove_prefix(end + 1))
                level = &level->dict().at(std::string(rest.substr(0, end)));
            // In the v2 file tree a file's properties sit under an empty key below its name. A
            // missing key makes at() throw, which fails the test.
            EXPECT_EQ(level->dict().at(std::string(rest)).dict().at("").dict().at("pieces root").string(),
                      test::bytes_of(root_hash))
                << path;
        }
    }
}

// The same size and seed give the same bytes each time, while the seed shifts the sequence: seeds
// 0 to 7 start with the bytes 0, 2, 4 and so on up to 14. Files of equal size thus differ, and a
// mix-up between them changes the hashes.
std::string pattern(std::size_t size, int seed)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + std::size_t(seed) * 17) >> 3);
    return out;
}

// Nested folders, an empty and a one-byte file, one of exactly a piece, partial last pieces and
// an executable, hashed by the real back end.
TEST(set_piece_hashes, real_files_hash_as_recomputed)
{
    test::temp_folder folder;
    // At 16384 a piece is a single block; at 65536 it has four, so block hashes have to be
    // combined into piece hashes.
    for (int piece_length : {16384, 65536})
    {
        // A folder for each piece length, so that the files of the first round are not listed in
        // the second.
        std::string const root = folder / ("t" + std::to_string(piece_length));
        std::filesystem::create_directories(root + "/sub/deeper");
        std::filesystem::create_directories(root + "/empty_dir");
        test::write_file(root + "/one", pattern(1, 1));
        test::write_file(root + "/empty", "");
        test::write_file(root + "/sub/exact", pattern(std::size_t(piece_length), 2));
        test::write_file(root + "/sub/deeper/long", pattern(std::size_t(piece_length) * 3 + 5000, 3));
        test::write_file(root + "/run", pattern(40000, 4));
        std::filesystem::permissions(root + "/run", std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);

        for (create_flags_t flags : {create_flags::v1_only, create_flags::v2_only, create_flags_t{}})
        {
            SCOPED_TRACE(std::to_string(piece_length) + " flags " + std::to_string(static_cast<std::uint32_t>(flags)));
            // The listed names begin with the last component of root, so the hashing and the
            // recomputation take its parent folder as their base.
            create_torrent ct(list_files(root), piece_length, flags);
            std::vector<int> progress;
            error_code ec;
            set_piece_hashes(
                ct, folder.path(), [&](piece_index_t p) { progress.push_back(static_cast<int>(p)); }, ec);
            ASSERT_FALSE(ec) << ec.message();
            EXPECT_EQ(progress.size(), std::size_t(ct.num_pieces()));

            expect_generated(ct, flags, expected(ct, folder.path()));
            std::vector<char> const buffer = ct.generate_buf();
            // Loads the encoded result again, so its structure is checked as well as the hashes.
            EXPECT_NO_THROW(torrent_info{std::span<char const>(buffer)});
        }
    }
}

// A link kept by the walk travels through hashing and the metainfo back to a loaded torrent.
TEST(set_piece_hashes, kept_links_load_back_as_links)
{
    test::temp_folder folder;
    std::filesystem::create_directories(folder / "t/sub");
    test::write_file(folder / "t/data", pattern(40000, 1));
    // The target is relative to the folder of the link, so it leads from t/sub to t/data. The
    // loaded torrent gives the same target as a path from its top, which is what the last check
    // expects.
    std::filesystem::create_symlink("../data", folder / "t/sub/link");
    for (create_flags_t kind : {create_flags::v1_only, create_flags::v2_only, create_flags_t{}})
    {
        SCOPED_TRACE(static_cast<std::uint32_t>(kind));
        // The symlinks flag goes both to the walk and to the creator: the first has to keep the
        // link as an entry, the second to write it as one.
        create_flags_t const flags = kind | create_flags::symlinks;
        create_torrent ct(list_files(folder / "t", flags), 16384, flags);
        error_code ec;
        set_piece_hashes(ct, folder.path(), nullptr, ec);
        ASSERT_FALSE(ec) << ec.message();
        std::vector<char> const buffer = ct.generate_buf();
        torrent_info const ti{std::span<char const>(buffer)};
        file_storage const& fs = ti.files();
        file_index_t link{-1};
        for (auto const i : fs.file_range())
            if (fs.file_path(i) == "t/sub/link") link = i;
        // Stops the test here if the link was not listed, as -1 must not be used as a file index
        // below.
        ASSERT_NE(link, file_index_t{-1});
        EXPECT_TRUE(fs.file_flags(link) & file_storage::flag_symlink);
        EXPECT_EQ(fs.symlink(link), "t/data");
    }
}

// The default back end, whose hash completions are held until every job issued has finished and
// then handed on failures first, the others by piece: a job that finishes after a failure, every
// time. Counts the jobs issued once a failure was handed on.
class failures_first_disk final : public hash_only_disk
{
public:
    struct log
    {
        int issued = 0;
        int issued_after_failure = 0;
        bool failure_delivered = false;
    };

    failures_first_disk(std::unique_ptr<disk_interface> inner, log& record) : m_inner(std::move(inner)), m_log(record)
    {}

    void async_hash(storage_index_t storage, piece_index_t piece, std::span<sha256_hash> block_hashes,
                    disk_job_flags_t flags, hash_handler handler) override
    {
        ++m_log.issued;
        if (m_log.failure_delivered) ++m_log.issued_after_failure;
        // Raised before the job is passed on, so its completion cannot find the count without it
        // and release the held ones too early.
        ++m_in_flight;
        m_inner->async_hash(
            storage, piece, block_hashes, flags,
            [this, handler = std::move(handler)](piece_index_t p, sha1_hash const& hash, storage_error const& error) {
                // Everything the caller's handler needs is copied here, since the caller hears of
                // the job only later, from release.
                m_held.push_back({p, hash, error, handler});
                if (--m_in_flight == 0) release();
            });
    }

    storage_holder new_torrent(storage_params const& params, std::shared_ptr<void> const& torrent) override
    {
        return m_inner->new_torrent(params, torrent);
    }
    void remove_torrent(storage_index_t storage) override { m_inner->remove_torrent(storage); }
    void submit_jobs() override { m_inner->submit_jobs(); }
    void abort(bool wait) override { m_inner->abort(wait); }

private:
    struct completion
    {
        piece_index_t piece;
        sha1_hash hash;
        storage_error error;
        hash_handler handler;
    };

    void release()
    {
        // Taken out first because a handler may issue new jobs, whose completions are added to
        // m_held. The loop below then works on a list that nothing else changes.
        std::vector<completion> held = std::move(m_held);
        m_held.clear();
        std::stable_sort(held.begin(), held.end(), [](completion const& a, completion const& b) {
            // False sorts before true, so completions with an error lead and the piece index
            // decides within each group. With pieces 0, 1 and 3 read and 2 failed the order is 2,
            // 0, 1, 3.
            return std::pair(!a.error, a.piece) < std::pair(!b.error, b.piece);
        });
        for (completion const& c : held)
        {
            // Set before the handler so that a job it issues in response already counts as one
            // after the failure.
            if (c.error) m_log.failure_delivered = true;
            c.handler(c.piece, c.hash, c.error);
        }
    }

    std::unique_ptr<disk_interface> m_inner;
    log& m_log;
    int m_in_flight = 0;
    std::vector<completion> m_held;
};

// Eight files of one piece each, the third gone: of the four jobs in flight the failed one is handed
// on first, and the three that read their files are still stored and counted, with no new job.
TEST(set_piece_hashes, jobs_finishing_after_a_failure_are_stored_and_counted)
{
    int const piece_length = 262144; // one hashing thread: four jobs in flight
    int const files = 8;
    int const gone = 2;
    test::temp_folder folder;
    std::filesystem::create_directories(folder / "t");
    std::vector<create_file_entry> list;
    for (int i = 0; i < files; ++i)
    {
        std::string const name = "t/f" + std::to_string(i);
        test::write_file(folder / name, pattern(std::size_t(piece_length), i));
        // Each file fills exactly one piece, so piece p is the whole of file p in all three kinds
        // of torrent.
        list.push_back(file(name, piece_length));
    }
    // Computed before the removal below, as it reads all eight files.
    expected_hashes const want = expected(create_torrent(list, piece_length), folder.path());
    std::filesystem::remove(folder / ("t/f" + std::to_string(gone)));

    for (create_flags_t flags : {create_flags::v1_only, create_flags::v2_only, create_flags_t{}})
    {
        SCOPED_TRACE(static_cast<std::uint32_t>(flags));
        create_torrent ct(list, piece_length, flags);
        failures_first_disk::log record;
        auto const disk_io = [&record](boost::asio::io_context& ios, settings_interface const& settings,
                                       aux::counters& counters) {
            return std::make_unique<failures_first_disk>(default_disk_io_constructor(ios, settings, counters), record);
        };
        std::vector<int> progress;
        error_code ec;
        set_piece_hashes(
            ct, folder.path(), settings_pack(), disk_io,
            [&](piece_index_t p) { progress.push_back(static_cast<int>(p)); }, ec);
        EXPECT_EQ(ec, error_code(ENOENT, boost::system::generic_category()));
        // Pieces 0, 1 and 3 were read, but progress counts completions and so reports 0, 1 and 2.
        // The failed piece is not counted.
        EXPECT_EQ(progress, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(record.issued, 4);
        EXPECT_EQ(record.issued_after_failure, 0);

        // Only the failed piece and those never read are missing: with them given, the hashes
        // stored for pieces 0, 1 and 3 complete the metainfo.
        for (int p = 0; p < files; ++p)
        {
            if (p < 4 && p != gone) continue;
            // The digest of piece p starts at p times the size of a SHA-1, so that of piece 2
            // starts at byte 40.
            if (!(flags & create_flags::v2_only))
                ct.set_hash(piece_index_t(p), sha1_hash(want.pieces.data() + std::size_t(p) * sha1_hash::size()));
            // The piece index is relative to the file, hence 0 for each. With one piece to a file,
            // the hash of that piece is also the root of the file's tree.
            if (!(flags & create_flags::v1_only))
                ct.set_v2_piece_hash(file_index_t(p), piece_index_t(0), want.roots.at("t/f" + std::to_string(p)));
        }
        // The filled-in hashes cover pieces 2 and 4 to 7, so this passes only if those of 0, 1 and
        // 3 were stored correctly after the failure.
        expect_generated(ct, flags, want);
    }
}

TEST(set_piece_hashes, a_missing_file_sets_its_error)
{
    test::temp_folder folder;
    std::filesystem::create_directories(folder / "t");
    test::write_file(folder / "t/a", pattern(50000, 1));
    test::write_file(folder / "t/b", pattern(50000, 2));
    create_torrent ct(list_files(folder / "t"), 16384);
    // Removed after the listing, so the creator still names t/b and the error comes from opening
    // it while hashing.
    std::filesystem::remove(folder / "t/b");
    error_code ec;
    set_piece_hashes(ct, folder.path(), nullptr, ec);
    EXPECT_EQ(ec, error_code(ENOENT, boost::system::generic_category()));
}

} // namespace
} // namespace quillon
