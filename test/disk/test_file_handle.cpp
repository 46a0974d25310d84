// Opening, preallocating and positioned transfers.
#include "quillon/aux/file_handle.hpp"

#include "failing_transfer.hpp"
#include "quillon/storage_error.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace aux = quillon::aux;
namespace open_mode = aux::open_mode;
using boost::system::errc::errc_t;
using quillon::operation_t;
using quillon::test::read_file;
using quillon::test::write_file;

namespace {

// Asks the file system by path rather than through the handle under test. The struct starts
// zeroed, so a path that cannot be read gives 0.
std::int64_t size_on_disk(std::string const& path)
{
    struct stat st
    {};
    ::stat(path.c_str(), &st);
    return st.st_size;
}

quillon::error_code file_too_short() { return quillon::errors::make_error_code(quillon::errors::file_too_short); }

} // namespace

TEST(file_handle, missing_file_fails_read_only_and_is_created_for_write)
{
    quillon::test::temp_folder folder;
    try
    {
        aux::file_handle h(folder / "missing", 0, open_mode::read_only);
        FAIL();
    }
    catch (quillon::storage_error const& e)
    {
        EXPECT_EQ(e.ec, errc_t::no_such_file_or_directory);
        EXPECT_EQ(e.operation, operation_t::file_open);
        // The handle is given a path and no file index, so the error names no file.
        EXPECT_EQ(e.file(), quillon::file_index_t(-1));
    }
    aux::file_handle h(folder / "missing", 0, open_mode::write);
    EXPECT_TRUE(h.is_open());
    EXPECT_EQ(h.get_size(), 0);

    aux::file_handle moved(std::move(h));
    EXPECT_FALSE(h.is_open());
    EXPECT_TRUE(moved.is_open());
    // Closing twice must be harmless, and the moved-from h must not close the descriptor again
    // when it is destroyed.
    moved.close();
    moved.close();
    EXPECT_FALSE(moved.is_open());
}

TEST(file_handle, preallocation_sets_the_exact_size_only_when_allowed)
{
    quillon::test::temp_folder folder;
    struct row
    {
        aux::open_mode_t mode;
        std::int64_t expected;
    };
    auto const prealloc = open_mode::write | open_mode::preallocate;
    // Each file starts at 3000 bytes and is opened with a size of 1000. Only preallocate together
    // with allow_set_file_valid_data, and without sparse, cuts it to 1000; each other row lacks
    // one of these conditions and keeps 3000.
    for (auto const& r : {row{prealloc | open_mode::allow_set_file_valid_data, 1000}, row{prealloc, 3000},
                          row{prealloc | open_mode::allow_set_file_valid_data | open_mode::sparse, 3000},
                          row{open_mode::write | open_mode::allow_set_file_valid_data, 3000}})
    {
        // Written anew for each row, since the first row shortens the file.
        write_file(folder / "f", std::string(3000, 'x'));
        aux::file_handle h(folder / "f", 1000, r.mode);
        EXPECT_EQ(size_on_disk(folder / "f"), r.expected) << static_cast<std::uint32_t>(r.mode);
    }
    // The same mode also extends: a new file gets its full 5000 bytes on opening.
    aux::file_handle grown(folder / "new", 5000,
                           open_mode::write | open_mode::preallocate | open_mode::allow_set_file_valid_data);
    EXPECT_EQ(grown.get_size(), 5000);
}

TEST(file_handle, executable_mode_follows_the_umask)
{
    quillon::test::temp_folder folder;
    // The umask belongs to the whole process, so it is fixed for the two opens and then put back.
    // With 022, 0777 becomes 0755 for the executable file and 0666 becomes 0644 for the plain one.
    mode_t const mask = ::umask(022);
    // The unnamed handle creates the file and is closed again at the end of the statement.
    aux::file_handle{folder / "x", 0, open_mode::write | open_mode::executable};
    aux::file_handle{folder / "plain", 0, open_mode::write};
    ::umask(mask);
    struct stat st
    {};
    ::stat((folder / "x").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ::stat((folder / "plain").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(file_handle, positioned_transfers)
{
    quillon::test::temp_folder folder;
    aux::file_handle h(folder / "f", 0, open_mode::write | open_mode::no_cache | open_mode::sequential_access);
    quillon::error_code ec;
    std::string const a = "hello ";
    std::string const b(70000, 'b');
    std::string const c = "!";
    // The file is still empty, so this write leaves a gap of ten bytes before it and must not fail
    // because of that.
    EXPECT_EQ(aux::pwrite_all(h.fd(), a, 10, ec), 6);
    std::vector<std::span<char const>> bufs{a, b, c};
    // The three buffers land back to back from offset 100: 6 + 70000 + 1 bytes, ending before
    // 70107 and so clear of the later write at 200000.
    EXPECT_EQ(aux::pwritev_all(h.fd(), bufs, 100, ec), static_cast<int>(a.size() + b.size() + c.size()));
    EXPECT_FALSE(ec);
    // Many buffers: more than one system call's worth.
    std::vector<std::string> parts;
    // Lengths run from 0 to 6, so empty buffers occur between filled ones, and the changing
    // letters reveal a buffer that is skipped or misplaced.
    for (int i = 0; i < 200; ++i)
        parts.push_back(std::string(static_cast<std::size_t>(i % 7), static_cast<char>('a' + i % 26)));
    // The spans point into the strings in parts, which must therefore stay unchanged until the
    // write is done.
    std::vector<std::span<char const>> many(parts.begin(), parts.end());
    int const total = aux::pwritev_all(h.fd(), many, 200000, ec);
    std::string joined;
    for (auto const& p : parts) joined += p;
    EXPECT_EQ(total, static_cast<int>(joined.size()));
    aux::sync_file(h.fd());

    auto const content = read_file(folder / "f");
    EXPECT_EQ(content.substr(10, 6), a);
    EXPECT_EQ(content.substr(100, a.size() + b.size() + c.size()), a + b + c);
    // Taking everything from 200000 on also proves that nothing was written behind the last
    // buffer.
    EXPECT_EQ(content.substr(200000), joined);

    std::string back(6, '\0');
    EXPECT_EQ(aux::pread_all(h.fd(), back, 10, ec), 6);
    EXPECT_EQ(back, a);

    // Past the end, and partly past it.
    std::string tail(100, '\0');
    // A read that cannot fill its buffer is an error, not a short count. Here no byte is left; in
    // the second case 10 of the 100 are there, and the result is -1 all the same.
    EXPECT_EQ(aux::pread_all(h.fd(), tail, static_cast<std::int64_t>(content.size()), ec), -1);
    EXPECT_EQ(ec, file_too_short());
    // Cleared so that the next check cannot pass on the error left by this one.
    ec.clear();
    EXPECT_EQ(aux::pread_all(h.fd(), tail, static_cast<std::int64_t>(content.size()) - 10, ec), -1);
    EXPECT_EQ(ec, file_too_short());

    aux::file_handle read_only(folder / "f", 0, open_mode::read_only);
    EXPECT_EQ(aux::pwrite_all(read_only.fd(), a, 0, ec), -1);
    // The system refuses to write through a descriptor opened for reading and reports it as a bad
    // descriptor.
    EXPECT_EQ(ec, errc_t::bad_file_descriptor);
}

TEST(file_handle, an_injected_fault_fails_only_the_kth_transfer_of_its_kind)
{
    quillon::test::temp_folder folder;
    aux::file_handle h(folder / "f", 0, open_mode::write);
    std::string const data = "0123456789";
    // Two views of the same ten bytes, so a gathered write of them stores the same content as
    // data.
    std::span<char const> const halves[] = {{data.data(), 5}, {data.data() + 5, 5}};
    using transfer = aux::file_fault_injector::transfer;
    quillon::error_code ec;
    {
        // Lets the first write through and fails the second. Reads do not advance the count.
        quillon::test::failing_transfer fault(transfer::write, 2);
        EXPECT_EQ(aux::pwrite_all(h.fd(), data, 0, ec), 10);
        // A gathered write counts once, and fails whole.
        EXPECT_EQ(aux::pwritev_all(h.fd(), halves, 10, ec), -1);
        EXPECT_EQ(ec, errc_t::io_error);
        ec.clear();
        std::vector<char> back(10);
        EXPECT_EQ(aux::pread_all(h.fd(), back, 0, ec), 10);
        // The third write succeeds, so the fault does not stay on after it has struck. It also
        // puts the bytes at 10 to 19 in place for the last read.
        EXPECT_EQ(aux::pwritev_all(h.fd(), halves, 10, ec), 10);
        // Three writes were seen, the failed one included; the read between them is not counted.
        EXPECT_EQ(fault.seen(), 3);
    }
    {
        quillon::test::failing_transfer fault(transfer::read, 1);
        std::vector<char> back(10);
        EXPECT_EQ(aux::pread_all(h.fd(), back, 0, ec), -1);
        EXPECT_EQ(ec, errc_t::io_error);
    }
    // Gone with its scope.
    ec.clear();
    // 20 bytes are there only because the write at 0 and the repeated write at 10 both succeeded.
    std::vector<char> back(20);
    EXPECT_EQ(aux::pread_all(h.fd(), back, 0, ec), 20);
    EXPECT_FALSE(ec);
}

// Holds each transfer that asks it until opened, or for ten seconds.
class gate_injector final : public aux::file_fault_injector
{
public:
    // Runs on the thread doing the transfer and keeps it inside the injector. Waiting gives up the
    // mutex, so open() can take it from another thread. The empty error then lets the transfer go
    // ahead.
    quillon::error_code before(transfer, int, std::int64_t, std::size_t) override
    {
        std::unique_lock lock(m_mutex);
        m_asked = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_open; });
        return {};
    }
    // Returns false if no transfer has asked within ten seconds, so a broken hook fails the test
    // instead of hanging it.
    bool wait_until_asked()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_asked; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_asked = false;
    bool m_open = false;
};

// A test may destroy the injector it took out: no transfer is inside it any more.
TEST(file_handle, taking_an_injector_out_waits_for_the_transfers_inside_it)
{
    quillon::test::temp_folder folder;
    aux::file_handle h(folder / "f", 0, open_mode::write);
    gate_injector gate;
    // The injector that was set before is kept, and the remover thread puts it back.
    aux::file_fault_injector* const previous = aux::set_file_fault_injector(&gate);
    std::string const data = "x";
    std::thread writer([&] {
        quillon::error_code ec;
        aux::pwrite_all(h.fd(), data, 0, ec);
    });
    // The remover may start only once the writer is inside the gate; otherwise there would be
    // nothing for it to wait for.
    bool const asked = gate.wait_until_asked();
    std::atomic<bool> taken_out{false};
    std::thread remover([&] {
        aux::set_file_fault_injector(previous);
        taken_out = true;
    });
    // Gives the remover time to return too early. The flag is read before the gate opens, because
    // afterwards a true value would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bool const taken_out_while_inside = taken_out;
    gate.open();
    // Both threads are joined before anything is checked, so neither can still be using the gate
    // when it is destroyed.
    remover.join();
    writer.join();
    EXPECT_TRUE(asked);
    EXPECT_FALSE(taken_out_while_inside);
    EXPECT_TRUE(taken_out);
}
