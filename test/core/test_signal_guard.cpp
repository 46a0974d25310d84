/*
 * Checks run_guarded, which runs a callable and returns 0, or the number of the signal that a
 * memory access inside it raised. The faults are real ones, made with mappings whose pages cannot
 * be accessed. The death test covers the other side: a signal outside a guarded call goes to the
 * handler that was there before.
 */
#include "quillon/aux/signal_guard.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace quillon::aux {
namespace {

// Counts on 4096-byte pages, as does the offset of the read below.
constexpr std::size_t two_pages = 8192;

// A file of two pages mapped shared, then cut to nothing under the mapping.
struct truncated_mapping
{
    truncated_mapping()
    {
        fd = ::open((folder / "f").c_str(), O_RDWR | O_CREAT, 0644);
        EXPECT_EQ(::ftruncate(fd, two_pages), 0);
        view = static_cast<char*>(::mmap(nullptr, two_pages, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        EXPECT_NE(view, MAP_FAILED);
        // The address range stays mapped but has no file data behind it, so touching it raises
        // SIGBUS, not SIGSEGV.
        EXPECT_EQ(::ftruncate(fd, 0), 0);
    }
    ~truncated_mapping()
    {
        ::munmap(view, two_pages);
        ::close(fd);
    }

    // Outlives the destructor body, which unmaps and closes the file inside it first.
    test::temp_folder folder;
    int fd = -1;
    char* view = nullptr;
};

TEST(signal_guard, a_copy_from_a_file_cut_under_its_mapping_is_a_bus_error)
{
    truncated_mapping m;
    char buffer[100];
    auto read = [&] { std::memcpy(buffer, m.view + 4096, sizeof(buffer)); };
    EXPECT_EQ(run_guarded(read), SIGBUS);
    auto write = [&] { std::memset(m.view, 'x', 100); };
    EXPECT_EQ(run_guarded(write), SIGBUS);
    // The guard is set up again each time, on every thread.
    int on_other_thread = 0;
    // The join comes before the result is read, so there is no race on on_other_thread.
    std::thread([&] { on_other_thread = run_guarded(read); }).join();
    EXPECT_EQ(on_other_thread, SIGBUS);
}

TEST(signal_guard, a_copy_from_an_unmapped_page_is_a_segmentation_fault)
{
    // PROT_NONE reserves the address but forbids access, hence SIGSEGV.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    char buffer[16];
    auto read = [&] { std::memcpy(buffer, static_cast<char const*>(page), sizeof(buffer)); };
    EXPECT_EQ(run_guarded(read), SIGSEGV);
    ::munmap(page, 4096);
}

TEST(signal_guard, a_call_without_a_fault_runs_whole)
{
    int runs = 0;
    auto body = [&] { ++runs; };
    EXPECT_EQ(run_guarded(body), 0);
    EXPECT_EQ(runs, 1);
}

// _exit may be called in a signal handler; exit may not, since it runs exit handlers and flushes
// streams.
void exit_with_three(int) { ::_exit(3); }

TEST(signal_guard_death, a_fault_outside_a_guard_reaches_the_handler_installed_before)
{
    // A fresh process, so that our handler is installed after the test's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The order matters: the first run_guarded call must find exit_with_three already installed.
    // The signal is raised after that call has returned, so exit code 3 shows it was passed on.
    EXPECT_EXIT(
        {
            std::signal(SIGBUS, &exit_with_three);
            auto nothing = [] {};
            run_guarded(nothing);
            ::raise(SIGBUS);
        },
        ::testing::ExitedWithCode(3), "");
}

} // namespace
} // namespace quillon::aux
