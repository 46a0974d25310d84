// The pool of open files: hits, eviction, write upgrades, waiting for another thread's open,
// directory creation and the mapping pool's status.
#include "quillon/aux/impl/file_pool.hpp"

#include "support/allocation_counter.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/renamed_files.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

namespace aux = quillon::aux;
namespace open_mode = aux::open_mode;
using boost::system::errc::errc_t;
using quillon::file_index_t;
using quillon::storage_index_t;

namespace {

// n files of 100 bytes each, f0 .. f(n-1), under the directory d.
struct pool_fixture
{
    explicit pool_fixture(int n = 3)
    {
        fs.set_piece_length(0x4000);
        for (int i = 0; i < n; ++i) fs.add_file("d/f" + std::to_string(i), 100);
        // One piece holds every file: even the 41 files of the largest fixture make 4100 bytes,
        // less than the piece length of 0x4000 = 16384.
        fs.set_num_pieces(1);
    }
    // Puts one byte in each file, not the 100 bytes that the file storage gives it. Tests that
    // open for reading need this first, since a read open does not create a missing file.
    void create_all()
    {
        std::filesystem::create_directories(folder / "d");
        for (int i = 0; i < fs.num_files(); ++i) quillon::test::write_file(folder / ("d/f" + std::to_string(i)), "x");
    }
    aux::filenames files() const { return aux::filenames(fs, renamed); }

    quillon::test::temp_folder folder;
    quillon::file_storage fs;
    quillon::renamed_files renamed;
};

} // namespace

TEST(file_pool, hits_misses_and_upgrades)
{
    pool_fixture f;
    aux::file_pool pool(40);
    auto const files = f.files();
    auto const st = storage_index_t(0);
    // A write open creates the missing directory.
    auto const w = pool.open_file(st, f.folder.path(), file_index_t(0), files, open_mode::write);
    EXPECT_TRUE(std::filesystem::exists(f.folder / "d/f0"));
    // A read open of a file open for writing gets the read-write file.
    EXPECT_EQ(pool.open_file(st, f.folder.path(), file_index_t(0), files, open_mode::read_only), w);

    quillon::test::write_file(f.folder / "d/f1", "x");
    auto const r = pool.open_file(st, f.folder.path(), file_index_t(1), files, open_mode::read_only);
    // A write open of a read-only entry opens again and replaces it.
    auto const upgraded = pool.open_file(st, f.folder.path(), file_index_t(1), files, open_mode::write);
    EXPECT_NE(upgraded, r);
    EXPECT_EQ(pool.open_file(st, f.folder.path(), file_index_t(1), files, open_mode::read_only), upgraded);
    // The reads of f0 and of the upgraded f1 are the 2 hits; the write of f0, the first read of f1
    // and its upgrade are the 3 misses. The upgrade is also the race, so races overlap misses.
    auto const s = pool.stats();
    EXPECT_EQ(s.hits, 2);
    EXPECT_EQ(s.misses, 3);
    EXPECT_EQ(s.races, 1);
    EXPECT_EQ(s.thread_stalls, 0);
    EXPECT_EQ(s.size, 2);
    // The replaced file stays usable by its holder until dropped.
    EXPECT_TRUE(r->is_open());
}

TEST(file_pool, read_open_of_a_missing_file_fails_with_its_error)
{
    pool_fixture f;
    aux::file_pool pool(40);
    try
    {
        pool.open_file(storage_index_t(0), f.folder.path(), file_index_t(0), f.files(), open_mode::read_only);
        FAIL();
    }
    catch (quillon::storage_error const& e)
    {
        EXPECT_EQ(e.ec, errc_t::no_such_file_or_directory);
        EXPECT_EQ(e.operation, quillon::operation_t::file_open);
    }
    // The failed open must leave no entry behind, or a later open of f0 would find one without a
    // file.
    EXPECT_EQ(pool.stats().size, 0);
    // A path that leaves the save path is refused before anything is opened.
    f.renamed.rename_file(f.fs, file_index_t(1), "../../escape");
    EXPECT_THROW(pool.open_file(storage_index_t(0), f.folder.path(), file_index_t(1), f.files(), open_mode::write),
                 quillon::storage_error);
    EXPECT_FALSE(std::filesystem::exists(f.folder.path() + "/../escape"));
}

TEST(file_pool, limit_evicts_the_least_recently_used)
{
    pool_fixture f(41);
    f.create_all();
    aux::file_pool pool(40);
    auto const files = f.files();
    for (int i = 0; i < 40; ++i)
        pool.open_file(storage_index_t(0), f.folder.path(), file_index_t(i), files, open_mode::read_only);
    // The fortieth open closes f0, so opens leave 39 files for a limit of 40. resize() below
    // differs: it keeps as many files as the new limit, 10 for 10.
    EXPECT_EQ(pool.stats().size, 39);
    // f0 went first; touching f1 keeps it, so f2 goes next.
    auto const status = pool.get_status(storage_index_t(0));
    ASSERT_EQ(status.size(), 39u);
    EXPECT_EQ(status.front().file_index, file_index_t(1));
    pool.open_file(storage_index_t(0), f.folder.path(), file_index_t(1), files, open_mode::read_only);
    pool.open_file(storage_index_t(0), f.folder.path(), file_index_t(40), files, open_mode::read_only);
    // Entries come in order of file index, not of use: f1, f3, f4 and on to f40. In order of use
    // f1 would stand near the end and slot 1 would hold f4.
    EXPECT_EQ(pool.get_status(storage_index_t(0))[1].file_index, file_index_t(3));

    pool.resize(40);
    EXPECT_EQ(pool.stats().size, 39);
    pool.resize(10);
    EXPECT_EQ(pool.stats().size, 10);
    pool.close_oldest();
    EXPECT_EQ(pool.stats().size, 9);
}

// A settings pack handed straight to a back end may hold any file_pool_size: below 0, the pool
// keeps one file open at a time and closes every one on a resize, as with 0.
TEST(file_pool, a_negative_limit_acts_as_zero)
{
    pool_fixture f;
    f.create_all();
    auto const files = f.files();
    // limit - 1 overflows for the smallest int, so a pool that computed it could pass with -1 and
    // still fail here.
    for (int const limit : {0, std::numeric_limits<int>::min(), -1})
    {
        SCOPED_TRACE(limit);
        aux::file_pool pool(limit);
        for (int i = 0; i < 3; ++i)
        {
            pool.open_file(storage_index_t(0), f.folder.path(), file_index_t(i), files, open_mode::read_only);
            // Checked after each open: the new file has pushed out the one before it, and is
            // itself kept although the limit is 0 or less.
            auto const status = pool.get_status(storage_index_t(0));
            EXPECT_EQ(status.size(), 1u);
            EXPECT_EQ(status.back().file_index, file_index_t(i));
        }
        EXPECT_EQ(pool.stats().misses, 3);

        aux::file_pool resized(40);
        for (int i = 0; i < 3; ++i)
            resized.open_file(storage_index_t(0), f.folder.path(), file_index_t(i), files, open_mode::read_only);
        // With no file about to be used, a resize to the same limit closes all three, and the open
        // after it again leaves one.
        resized.resize(limit);
        EXPECT_EQ(resized.stats().size, 0);
        resized.open_file(storage_index_t(0), f.folder.path(), file_index_t(0), files, open_mode::read_only);
        EXPECT_EQ(resized.stats().size, 1);
    }
}

TEST(file_pool, hits_allocate_nothing)
{
    pool_fixture f;
    f.create_all();
    aux::file_pool pool(40);
    auto const files = f.files();
    auto const first =
        pool.open_file(storage_index_t(0), f.folder.path(), file_index_t(0), files, open_mode::read_only);
    pool.open_file(storage_index_t(0), f.folder.path(), file_index_t(1), files, open_mode::read_only);
    // Made after the two misses, so that their allocations are not counted. The loop takes f0 and
    // f1 in turn, so each hit finds the entry used less recently and must renew its place without
    // allocating.
    quillon::test::allocation_counter allocations;
    for (int i = 0; i < 100; ++i)
        pool.open_file(storage_index_t(0), f.folder.path(), file_index_t(i % 2), files, open_mode::read_only);
    EXPECT_EQ(allocations.count(), 0);
}

TEST(file_pool, release_status_and_other_storages)
{
    pool_fixture f;
    f.create_all();
    aux::file_pool pool(40);
    auto const files = f.files();
    EXPECT_TRUE(pool.get_status(storage_index_t(0)).empty());
    pool.close_oldest();
    pool.release();
    pool.open_file(storage_index_t(0), f.folder.path(), file_index_t(2), files, open_mode::write | open_mode::no_atime);
    pool.open_file(storage_index_t(0), f.folder.path(), file_index_t(0), files, open_mode::read_only);
    pool.open_file(storage_index_t(1), f.folder.path(), file_index_t(1), files, open_mode::read_only);
    auto const status = pool.get_status(storage_index_t(0));
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].file_index, file_index_t(0));
    EXPECT_EQ(status[0].open_mode, quillon::file_open_mode::read_only);
    EXPECT_EQ(status[1].file_index, file_index_t(2));
    EXPECT_EQ(status[1].open_mode, quillon::file_open_mode::read_write | quillon::file_open_mode::no_atime);
    EXPECT_TRUE(pool.get_status(storage_index_t(2)).empty());

    // The three forms of release() reach further each time: one file, one storage, then the whole
    // pool.
    pool.release(storage_index_t(0), file_index_t(2));
    EXPECT_EQ(pool.get_status(storage_index_t(0)).size(), 1u);
    pool.release(storage_index_t(0));
    EXPECT_TRUE(pool.get_status(storage_index_t(0)).empty());
    EXPECT_EQ(pool.get_status(storage_index_t(1)).size(), 1u);
    pool.release();
    EXPECT_EQ(pool.stats().size, 0);
}

namespace {

// A mapping-pool entry whose opens wait at a gate, so that a second opener must find the first.
struct gate
{
    std::mutex mutex;
    std::condition_variable cond;
    bool open = false;
    // Atomic because the test polls it without the mutex. It is raised before the wait at the
    // gate, so a value of 1 means that one open has begun and cannot have finished while the gate
    // is shut.
    std::atomic<int> entered{0};
    bool fail = false;
};
// gated_entry::open() is static and gets no context from the pool, so it finds its gate here. One
// race_fixture may live at a time, as each sets and clears this pointer.
gate* current_gate = nullptr;

struct gated_entry
{
    using file_type = aux::file_handle;
    static std::shared_ptr<aux::file_handle> open(std::string const& path, std::int64_t size, aux::open_mode_t mode,
                                                  std::shared_ptr<std::mutex> const&)
    {
        ++current_gate->entered;
        std::unique_lock lock(current_gate->mutex);
        // wait() gives up the mutex while it sleeps, so open_gate() can take it, and the predicate
        // lets an opener through that arrives after the gate was opened.
        current_gate->cond.wait(lock, [] { return current_gate->open; });
        if (current_gate->fail)
            throw quillon::storage_error(make_error_code(errc_t::io_error), quillon::operation_t::file_open);
        return std::make_shared<aux::file_handle>(path, size, mode);
    }
    static bool mapped(aux::file_handle const&) noexcept { return false; }
};

// Runs open_file on another thread; bounded waits throughout.
struct opener
{
    // The thread starts in this initializer and writes file and error through this, so an opener
    // must stay where it was made.
    opener(aux::file_pool_impl<gated_entry>& pool, pool_fixture const& f, aux::open_mode_t mode)
        : thread([&pool, &f, mode, this] {
              try
              {
                  file = pool.open_file(storage_index_t(0), f.folder.path(), file_index_t(0), f.files(), mode);
              }
              catch (quillon::storage_error const& e)
              {
                  error = e;
              }
          })
    {}
    ~opener() { join(); }
    // The test may read file and error after join(), which orders the thread's writes before the
    // reads. A second call does nothing, so the destructor can call it again.
    void join()
    {
        if (thread.joinable()) thread.join();
    }
    std::shared_ptr<aux::file_handle> file;
    quillon::storage_error error;
    // Declared last, so that file and error are constructed before the thread starts and can write
    // to them.
    std::thread thread;
};

// Tries up to 1000 times, 2 ms apart, so it gives up after two seconds or a little more; the last
// call of pred decides the result.
template <typename Pred>
bool eventually(Pred pred)
{
    for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pred();
}

void open_gate(gate& g)
{
    // open changes under the mutex, so a waiter cannot test it as false and then miss the
    // notification before it sleeps.
    std::lock_guard lock(g.mutex);
    g.open = true;
    g.cond.notify_all();
}

struct race_fixture : pool_fixture
{
    race_fixture()
    {
        create_all();
        // The gate must be in place before an opener runs. The tests declare their openers after
        // the fixture, so these are joined before current_gate is cleared and the gate destroyed.
        current_gate = &g;
    }
    ~race_fixture() { current_gate = nullptr; }
    gate g;
    aux::file_pool_impl<gated_entry> pool{40};
};

} // namespace

TEST(file_pool, a_second_opener_waits_for_the_first)
{
    for (bool const fail : {false, true})
    {
        race_fixture f;
        f.g.fail = fail;
        opener first(f.pool, f, open_mode::read_only);
        ASSERT_TRUE(eventually([&] { return f.g.entered == 1; }));
        opener second(f.pool, f, open_mode::read_only);
        // A stall shows that the second opener has found the first one's open and is waiting for
        // it. Opening the gate earlier could turn the second open into a plain hit.
        ASSERT_TRUE(eventually([&] { return f.pool.stats().thread_stalls == 1; }));
        open_gate(f.g);
        first.join();
        second.join();
        EXPECT_EQ(f.g.entered, 1);
        EXPECT_EQ(f.pool.stats().misses, 1);
        EXPECT_EQ(first.file, second.file);
        EXPECT_EQ(static_cast<bool>(first.file), !fail);
        EXPECT_EQ(first.error.ec, second.error.ec);
        if (fail)
        {
            EXPECT_EQ(second.error.ec, errc_t::io_error);
        }
    }
}

TEST(file_pool, reads_wait_for_writes_but_writes_open_for_themselves)
{
    {
        race_fixture f;
        opener writer(f.pool, f, open_mode::write);
        ASSERT_TRUE(eventually([&] { return f.g.entered == 1; }));
        opener reader(f.pool, f, open_mode::read_only);
        ASSERT_TRUE(eventually([&] { return f.pool.stats().thread_stalls == 1; }));
        open_gate(f.g);
        writer.join();
        reader.join();
        EXPECT_EQ(reader.file, writer.file);
    }
    {
        race_fixture f;
        opener reader(f.pool, f, open_mode::read_only);
        ASSERT_TRUE(eventually([&] { return f.g.entered == 1; }));
        opener writer(f.pool, f, open_mode::write);
        // Both opens are inside the gate together, so the writer did not wait for the reader,
        // whose read-only file it could not use.
        ASSERT_TRUE(eventually([&] { return f.g.entered == 2; }));
        open_gate(f.g);
        reader.join();
        writer.join();
        auto const s = f.pool.stats();
        EXPECT_EQ(s.thread_stalls, 0);
        EXPECT_EQ(s.misses, 2);
        // Whichever finished last, the pool keeps the writable file.
        auto const status = f.pool.get_status(storage_index_t(0));
        ASSERT_EQ(status.size(), 1u);
        EXPECT_EQ(status[0].open_mode, quillon::file_open_mode::read_write);
    }
}

TEST(file_view_pool, mapped_files_show_in_the_status)
{
    pool_fixture f;
    f.create_all();
    aux::file_view_pool pool(40);
    auto const lock = std::make_shared<std::mutex>();
    auto const m =
        pool.open_file(storage_index_t(0), f.folder.path(), file_index_t(0), f.files(), open_mode::write, lock);
    EXPECT_TRUE(m->has_view());
    // The mapping has the file storage's size of 100, although the file on disk held one byte.
    EXPECT_EQ(m->size(), 100);
    pool.open_file(storage_index_t(0), f.folder.path(), file_index_t(1), f.files(), open_mode::no_mmap, lock);
    auto const status = pool.get_status(storage_index_t(0));
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].open_mode, quillon::file_open_mode::read_write | quillon::file_open_mode::mmapped);
    EXPECT_EQ(status[1].open_mode, quillon::file_open_mode::read_only);
}

TEST(file_pool, stress_of_opens_upgrades_and_releases)
{
    // Eight files in two storages make 16 possible entries, more than the largest limit used, 7,
    // so opens also evict.
    pool_fixture f(8);
    f.create_all();
    aux::file_pool pool(5);
    auto const files = f.files();
    std::atomic<int> opens{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            std::uint32_t state = 12345u + static_cast<std::uint32_t>(t);
            for (int i = 0; i < 1500; ++i)
            {
                state = state * 1103515245u + 12345u;
                // Operation, storage and file come from separate bits of pick: bits 4 to 7, bit 3
                // and bits 0 to 2. A pick of 1000 gives file 0, storage 1 and operation 14, an
                // open, which is read-only as 1000 % 3 is 1.
                auto const pick = state >> 16;
                auto const file = file_index_t(static_cast<int>(pick % 8));
                auto const storage = storage_index_t(static_cast<int>(pick / 8 % 2));
                try
                {
                    switch (pick / 16 % 16)
                    {
                    case 0: pool.release(storage); break;
                    case 1: pool.close_oldest(); break;
                    case 2: pool.release(storage, file); break;
                    case 3: pool.resize(3 + static_cast<int>(pick % 5)); break;
                    case 4: pool.get_status(storage); break;
                    case 5: pool.release(); break;
                    default: {
                        auto const mode = pick % 3 == 0 ? open_mode::write : open_mode::read_only;
                        auto const h = pool.open_file(storage, f.folder.path(), file, files, mode);
                        // Another thread may release the entry at this moment; the handle held
                        // here must stay open all the same.
                        if (!h || !h->is_open()) ++failures;
                        ++opens;
                    }
                    }
                }
                catch (quillon::storage_error const&)
                {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    auto const s = pool.stats();
    // An open counts once, as a hit, a miss or a stall. opens grows when open_file() returns, so
    // the sums agree because no open has failed.
    EXPECT_EQ(s.hits + s.misses + s.thread_stalls, opens.load());
    // resize() picks limits from 3 to 7 and the pool starts at 5, so 7 bounds the size whichever
    // call came last.
    EXPECT_LE(s.size, 7);
}
