// A finished job hands each kind's results to its handler.
#include "quillon/aux/disk_job.hpp"

#include <gtest/gtest.h>

namespace aux = quillon::aux;
using quillon::disk_status_t;
using quillon::file_index_t;
using quillon::piece_index_t;
using quillon::storage_error;

namespace {

// Builds a job around the given action and fills in a result by hand, as if the work had already
// been done, so the tests need no disk. The action is taken by value: temporaries go straight in,
// while a named job such as h has to be moved in.
aux::disk_job make(aux::disk_job_action a)
{
    aux::disk_job j(quillon::disk_job_flags_t{}, std::move(a), nullptr);
    // The result is kept as a plain byte. The move_storage and check_fastresume handlers below
    // must get it back as the same disk_status_t.
    j.ret = static_cast<std::uint8_t>(quillon::disk_status::need_full_check);
    // File index 3 marks this error: no job below uses 3 as its own file or piece, so a handler
    // given the wrong value shows up.
    j.error =
        storage_error(make_error_code(boost::system::errc::io_error), file_index_t(3), quillon::operation_t::file_read);
    return j;
}

} // namespace

TEST(disk_job, kinds_in_order)
{
    EXPECT_EQ(aux::num_job_kinds, 13);
    EXPECT_EQ(make(aux::job::read{}).kind(), aux::job_kind::read);
    EXPECT_EQ(make(aux::job::check_fastresume{}).kind(), aux::job_kind::check_fastresume);
    // Kinds are numbered from 0, so with 13 of them the last one is 12.
    EXPECT_EQ(static_cast<int>(make(aux::job::partial_read{}).kind()), 12);
    EXPECT_EQ(static_cast<std::uint8_t>(quillon::disk_status::oversized_file), 8);
    EXPECT_EQ(static_cast<std::uint8_t>(quillon::disk_job_flags::flush_piece), 0x80);
}

TEST(disk_job, callbacks_get_each_kinds_results)
{
    int calls = 0;
    // Shared by the handlers that receive an error; it counts the call as well as checking it. It
    // captures locals by reference, which works because call_callback runs the handler before it
    // returns.
    auto const expect_error = [&](storage_error const& e) {
        ++calls;
        EXPECT_EQ(e.file(), file_index_t(3));
    };

    make(aux::job::write{{}, piece_index_t(0), 0, 0, nullptr, expect_error}).call_callback();
    make(aux::job::delete_files{{}, expect_error}).call_callback();

    aux::job::hash h;
    h.piece = piece_index_t(4);
    // One recognisable byte is enough to show that the hash stored in the job is the one the
    // handler receives.
    h.piece_hash[0] = 9;
    h.handler = [&](piece_index_t p, quillon::sha1_hash const& hash, storage_error const& e) {
        EXPECT_EQ(p, piece_index_t(4));
        EXPECT_EQ(hash[0], 9);
        expect_error(e);
    };
    make(std::move(h)).call_callback();

    aux::job::hash2 h2;
    h2.piece = piece_index_t(5);
    h2.handler = [&](piece_index_t p, quillon::sha256_hash const&, storage_error const& e) {
        EXPECT_EQ(p, piece_index_t(5));
        expect_error(e);
    };
    make(std::move(h2)).call_callback();

    // The path given to the job must come back to the handler, next to the status that make() set.
    make(aux::job::move_storage{"/new", quillon::move_flags_t::dont_replace,
                                [&](disk_status_t s, std::string path, storage_error const& e) {
                                    EXPECT_EQ(s, quillon::disk_status::need_full_check);
                                    EXPECT_EQ(path, "/new");
                                    expect_error(e);
                                }})
        .call_callback();
    make(aux::job::check_fastresume{nullptr, nullptr,
                                    [&](disk_status_t s, storage_error const& e) {
                                        EXPECT_EQ(s, quillon::disk_status::need_full_check);
                                        expect_error(e);
                                    }})
        .call_callback();
    make(aux::job::rename_file{file_index_t(2), "n",
                               [&](std::string name, file_index_t i, storage_error const& e) {
                                   EXPECT_EQ(name, "n");
                                   EXPECT_EQ(i, file_index_t(2));
                                   expect_error(e);
                               }})
        .call_callback();
    // The job holds a list of one priority, and the handler must get that list back with its
    // single entry.
    make(aux::job::file_priority{{quillon::dont_download},
                                 [&](storage_error const& e, std::vector<quillon::download_priority_t> p) {
                                     EXPECT_EQ(p.size(), 1u);
                                     expect_error(e);
                                 }})
        .call_callback();
    // This handler is given no error, so it counts its own call; release_files and stop_torrent
    // below do the same.
    make(aux::job::clear_piece{piece_index_t(7),
                               [&](piece_index_t p) {
                                   EXPECT_EQ(p, piece_index_t(7));
                                   ++calls;
                               }})
        .call_callback();
    make(aux::job::release_files{[&] { ++calls; }}).call_callback();
    make(aux::job::stop_torrent{[&] { ++calls; }}).call_callback();

    // No buffer is put into this job, so the handler must receive an empty holder along with the
    // error.
    aux::job::partial_read pr;
    pr.handler = [&](quillon::disk_buffer_holder b, storage_error const& e) {
        EXPECT_FALSE(b);
        expect_error(e);
    };
    make(std::move(pr)).call_callback();
    // Nine calls arrive through expect_error and three are counted directly. That is each of the
    // 13 kinds but read, whose callback is not run here.
    EXPECT_EQ(calls, 12);
}
