// How a torrent meets failures: disk errors by job and errno, exceptions in its handlers, v1/v2
// disagreement, its error state, file names in messages, and renames.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "support/torrent_params.hpp"
#include "torrent/torrent_files.hpp"
#include "torrent/torrent_peers.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// The fake disk refuses file checks: these torrents skip them, so that no check error races the
// errors under test.
add_torrent_params with_metadata()
{
    // File 0 is "a" with 40000 bytes and file 1 is "b" with 10. The tests below rely on these two
    // indices and on the folder "T" the paths go through, so another file added here would change
    // which indices count as out of range.
    add_torrent_params p = test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 40000}, {"b", 10}})));
    p.flags |= torrent_flags::no_verify_files;
    return p;
}

// Each row gives a fresh torrent one disk error and expects one of three outcomes: upload mode
// without an error, an error that also pauses the torrent, or no effect at all for an aborted job.
TEST(torrent_errors, disk_errors_by_job_and_errno)
{
    // These are the values handed over as the job class. A "hash" job goes in as a read, because
    // it too only takes bytes from the disk.
    constexpr int write = 1;
    constexpr int read = 0;
    struct row
    {
        char const* job;
        // The class matters as much as the errno: ENOSPC on a write turns on upload mode, while
        // the same ENOSPC on a read sets the torrent's error.
        int job_class;
        error_code ec;
        bool upload_mode;
        bool error;
        bool file_alert;
    };
    auto const sys = [](int e) { return error_code(e, boost::system::generic_category()); };
    // The first five rows are write failures that leave the torrent running in upload mode. EIO is
    // a write failure too, yet it counts as an error, so being a write is not enough for upload
    // mode.
    std::vector<row> const rows = {
        {"write", write, sys(EROFS), true, false, true},
        {"write", write, sys(EACCES), true, false, true},
        {"write", write, sys(EPERM), true, false, true},
        {"write", write, sys(ENOSPC), true, false, true},
        {"write", write, sys(EFBIG), true, false, true},
        {"write", write, sys(EIO), false, true, true},
        {"read", read, sys(ENOSPC), false, true, true},
        {"hash", read, sys(ENOENT), false, true, true},
        {"read", read, error_code(boost::asio::error::operation_aborted), false, false, false},
    };
    test::network_loop loop;
    for (row const& r : rows)
    {
        SCOPED_TRACE(std::string(r.job) + " " + r.ec.message());
        add_torrent_params p = with_metadata();
        p.flags |= torrent_flags::auto_managed;
        std::string const save_path = p.save_path;
        auto const t = test::make_torrent(loop, p);
        // Takes away what making the torrent posted, so that the count further down covers this
        // row's error alone.
        loop.popped<alert>();
        // Starting and failing happen in one call on the network thread, so no other handler gets
        // between them. The start has to come first: without storage the file index would resolve
        // to the bare save path instead of "/T/b".
        loop.on_network_thread([&] {
            t->start();
            // The operation is file_write in every row, read and hash jobs included, so the
            // outcomes differ only by job, class and error code. The null argument is the peer; no
            // single connection is to blame here.
            t->handle_disk_error(r.job, storage_error(r.ec, file_index_t(1), operation_t::file_write), nullptr,
                                 r.job_class);
        });
        EXPECT_EQ(t->is_upload_mode(), r.upload_mode);
        EXPECT_EQ(bool(t->error()), r.error);
        // Pausing goes hand in hand with the error, so one column serves both checks; upload mode
        // alone leaves the torrent unpaused.
        EXPECT_EQ(t->is_paused(), r.error);
        if (r.error)
        {
            EXPECT_EQ(t->error(), r.ec);
            EXPECT_EQ(t->error_file(), file_index_t(1));
        }
        auto const alerts = loop.popped<file_error_alert>();
        // The aborted row expects zero alerts, the others exactly one, including those where the
        // torrent merely enters upload mode.
        ASSERT_EQ(alerts.size(), r.file_alert ? 1u : 0u);
        if (r.file_alert)
        {
            EXPECT_EQ(std::string(alerts[0]->filename()), save_path + "/T/b");
        }
    }
}

// With a peer passed along, running out of memory costs that peer its connection and leaves the
// torrent without an error and unpaused.
TEST(torrent_errors, out_of_memory_closes_only_the_peer)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, with_metadata());
    std::shared_ptr<test::torrent_connection> c;
    loop.on_network_thread([&] {
        t->set_state(torrent_status::downloading);
        c = test::attach(*loop.impl, t);
        // The errno goes in under the generic category and comes out at the peer as the library's
        // own no_memory, while the operation, file_read, is handed on unchanged. No file is named.
        storage_error const e(error_code(ENOMEM, boost::system::generic_category()), operation_t::file_read);
        t->handle_disk_error("read", e, c.get());
    });
    // Comparing whole vectors also pins the number of disconnects to one.
    EXPECT_EQ(c->disconnect_errors, std::vector<error_code>{errors::make_error_code(errors::no_memory)});
    EXPECT_EQ(c->disconnect_operations, std::vector<operation_t>{operation_t::file_read});
    EXPECT_FALSE(t->error());
    EXPECT_FALSE(t->is_paused());
}

// Unlike handle_disk_error in the rows above, set_error by itself leaves the pause state alone, so
// a caller that wants the torrent stopped has to pause it as well.
TEST(torrent_errors, set_error_never_pauses_and_clear_error_undoes_it)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, with_metadata());
    loop.popped<alert>();
    loop.on_network_thread([&] {
        // The index given is one of the special values that stand for something other than a file
        // of the torrent; the alert turns it into the word "partfile".
        t->set_error(errors::make_error_code(errors::file_too_short), aux::error_file_partfile);
        // Checked inside the same call, before the loop can run anything else that might change
        // the pause state.
        EXPECT_FALSE(t->is_paused());
    });
    auto const alerts = loop.popped<torrent_error_alert>();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(std::string(alerts[0]->filename()), "partfile");
    loop.on_network_thread([&] { t->clear_error(); });
    EXPECT_FALSE(t->error());
    // Clearing resets the file along with the error. Index -1 means no file, and resolve_filename
    // gives an empty name for it.
    EXPECT_EQ(t->error_file(), file_index_t(-1));
}

// The error's own text first, then the file it concerns.
TEST(torrent_errors, set_error_logs_the_message_then_the_file)
{
    test::network_loop loop;
    // The mask is widened before the torrent is made, so that log alerts get through as well as
    // errors.
    loop.impl->alerts().set_alert_mask(alert_category::all);
    auto const t = test::make_torrent(loop, with_metadata());
    loop.popped<alert>();
    loop.on_network_thread(
        [&] { t->set_error(errors::make_error_code(errors::file_too_short), aux::error_file_partfile); });
    std::vector<std::string> logs;
    // With every category on, other log lines may turn up too; the prefix picks out those
    // set_error writes.
    for (auto const* l : loop.popped<torrent_log_alert>())
        if (std::string_view(l->log_message()).starts_with("error ")) logs.emplace_back(l->log_message());
    std::string const message = errors::make_error_code(errors::file_too_short).message();
    // Equality with a list of one also rules out a second "error " line for the same call.
    EXPECT_EQ(logs, std::vector<std::string>{"error " + message + ": partfile"});
}

// Walks resolve_filename over the special negative indices, a file of the torrent and an index
// past its end, first without storage and then with it.
TEST(torrent_errors, file_names_in_messages)
{
    test::network_loop loop;
    add_torrent_params p = with_metadata();
    std::string const save = p.save_path;
    auto const t = test::make_torrent(loop, p);
    struct row
    {
        int file;
        std::string without_storage;
        std::string with_storage;
    };
    // Only index 0 depends on storage: it gives the save path until the torrent is started and
    // save + "/T/a" afterwards. Index 9 is past the two files and -7 has no name of its own, so
    // both fall back to the save path.
    row const rows[] = {
        {-1, "", ""},
        {-2, save, save},
        {-3, "SSL Context", "SSL Context"},
        {-4, "metadata", "metadata"},
        {-5, "exception", "exception"},
        {-6, "partfile", "partfile"},
        {-7, save, save},
        {0, save, save + "/T/a"},
        {9, save, save},
    };
    // The pass without storage has to run first, because both passes share one torrent and
    // starting it creates the storage.
    for (bool storage : {false, true})
    {
        if (storage) loop.on_network_thread([&] { t->start(); });
        for (row const& r : rows)
            EXPECT_EQ(t->resolve_filename(file_index_t(r.file)), storage ? r.with_storage : r.without_storage)
                << r.file;
    }
}

// Finding that the v1 and v2 hashes disagree drops the picker and the per-file progress, sets an
// error, pauses the torrent and marks its state for saving.
TEST(torrent_errors, inconsistent_hashes_stop_the_torrent)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, with_metadata());
    std::uint8_t const generation = t->checking_generation();
    loop.on_network_thread([&] {
        t->start();
        // A failed ASSERT in here leaves only the lambda, not the test. Both checks make sure
        // there is something to drop, or the expectations after the call would hold without it
        // having done anything.
        ASSERT_TRUE(t->has_picker());
        ASSERT_FALSE(t->files_progress().empty());
        t->handle_inconsistent_hashes(piece_index_t(2));
    });
    // What was counted goes with the picker, so a resumed torrent counts from nothing.
    EXPECT_FALSE(t->has_picker());
    EXPECT_TRUE(t->files_progress().empty());
    EXPECT_EQ(t->error(), errors::make_error_code(errors::torrent_inconsistent_hashes));
    EXPECT_EQ(t->error().message(), "v1 and v2 hashes do not describe the same data");
    // Piece 2 starts in file 0.
    EXPECT_EQ(t->error_file(), file_index_t(0));
    // The sum is an int, so it is cast back to eight bits: a generation of 255 is followed by 0,
    // not 256.
    EXPECT_EQ(t->checking_generation(), std::uint8_t(generation + 1));
    EXPECT_TRUE(t->is_paused());
    // Masked with the flag under test, because other reasons to save may be set at the same time.
    EXPECT_EQ(t->need_save_resume_data() & aux::resume_state_changed, aux::resume_state_changed);
}

// An exception that escapes a handler run by wrap_handler pauses the torrent and posts one
// torrent_error_alert, yet leaves error() unset. The rows differ in what is thrown and how its
// text is reported.
TEST(torrent_errors, exceptions_of_handlers)
{
    struct row
    {
        char const* name;
        std::function<void()> body;
        // The code the alert carries; it stays 0 when what was thrown is not a system_error.
        int error;
        // The alert delivers this text through filename(), not through its error code.
        std::string text;
        std::string log;
    };
    // The host reads the bare message, as from a failed handle call; the log line keeps what()
    // whole, its " [category:value]" suffix included.
    std::string const too_short = errors::make_error_code(errors::file_too_short).message();
    std::string const head = "EXCEPTION: (" + std::to_string(errors::file_too_short) + " " + too_short + ") ";
    system_error const bare(errors::make_error_code(errors::file_too_short));
    // Here what() starts with "reading: ". The alert keeps that prefix but not the bracketed
    // suffix, while the log line holds both.
    system_error const prefixed(errors::make_error_code(errors::file_too_short), "reading");
    std::vector<row> const rows = {
        {"system error", [&] { throw bare; }, errors::file_too_short, too_short, head + bare.what()},
        {"system error with a text of its own", [&] { throw prefixed; }, errors::file_too_short,
         "reading: " + too_short, head + prefixed.what()},
        {"standard exception", [] { throw std::runtime_error("out of cheese"); }, 0, "out of cheese",
         "EXCEPTION: out of cheese"},
        {"anything else", [] { throw 42; }, 0, "unknown error", "EXCEPTION: unknown"},
    };
    test::network_loop loop;
    loop.impl->alerts().set_alert_mask(alert_category::all);
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        // A new torrent for each row, since the one before has been left paused.
        auto const t = test::make_torrent(loop, with_metadata());
        loop.popped<alert>();
        loop.on_network_thread([&] { t->wrap_handler(r.body); });
        EXPECT_TRUE(t->is_paused());
        EXPECT_FALSE(t->error());
        std::vector<alert*> all;
        // The queue is read once and sorted by type below, because both the log lines and the
        // error alert of the same call are needed.
        loop.impl->alerts().get_all(all);
        std::vector<std::string> logs;
        std::vector<torrent_error_alert const*> errors_posted;
        for (alert* a : all)
        {
            if (auto const* l = dynamic_cast<torrent_log_alert const*>(a)) logs.emplace_back(l->log_message());
            if (auto const* e = dynamic_cast<torrent_error_alert const*>(a)) errors_posted.push_back(e);
        }
        ASSERT_EQ(errors_posted.size(), 1u);
        EXPECT_EQ(errors_posted[0]->error.value(), r.error);
        EXPECT_EQ(std::string(errors_posted[0]->filename()), r.text);
        // The expected line may stand anywhere among the others but has to match as a whole, so a
        // changed prefix or a lost suffix fails.
        EXPECT_TRUE(std::ranges::any_of(logs, [&](std::string const& l) { return l == r.log; }));
    }

    // Inside a completion, the catch-all sets the error with the file "exception" and does not pause.
    auto const t = test::make_torrent(loop, with_metadata());
    loop.on_network_thread([&] {
        try
        {
            throw std::runtime_error("late");
        }
        catch (...)
        {
            // The call takes no argument, so it is made while the exception is still being
            // handled, inside the catch block.
            t->handle_exception();
        }
    });
    EXPECT_EQ(t->error_file(), aux::error_file_exception);
    EXPECT_FALSE(t->is_paused());
}

// Follows a rename through its outcomes: refused for lack of storage, ignored for a bad index,
// refused for its name, then carried out by a disk that holds each job in `held` until
// complete_all.
TEST(torrent_errors, renames)
{
    test::held_disk_loop h;
    auto const t = test::make_torrent(h.loop, with_metadata());
    h.loop.impl->alerts().set_alert_mask(alert_category::all);
    // Without storage: the session is closing (or the torrent not ready) for the user.
    h.loop.on_network_thread([&] { t->rename_file(file_index_t(0), "x"); });
    auto failed = h.loop.popped<file_rename_failed_alert>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->error, errors::make_error_code(errors::session_is_closing));

    h.loop.on_network_thread([&] { t->start(); });
    h.loop.popped<alert>();
    h.loop.on_network_thread([&] {
        // Out of range: nothing at all.
        t->rename_file(file_index_t(2), "x");
        t->rename_file(file_index_t(-1), "x");
    });
    EXPECT_TRUE(h.disk->held.empty());
    EXPECT_TRUE(h.loop.popped<alert>().empty());

    // Relative names that climb out of the save path never reach the disk.
    for (char const* name : {"../escape", "T/../../x", ".."})
    {
        h.loop.on_network_thread([&] { t->rename_file(file_index_t(0), name); });
        failed = h.loop.popped<file_rename_failed_alert>();
        ASSERT_EQ(failed.size(), 1u) << name;
        EXPECT_EQ(failed[0]->index, file_index_t(0));
        EXPECT_EQ(failed[0]->error, std::errc::invalid_argument) << name;
        EXPECT_TRUE(h.disk->held.empty());
    }

    h.loop.on_network_thread([&] {
        t->rename_file(file_index_t(0), "T/renamed");
        // Makes sure the rename is waiting at the disk as a single job before it is let through.
        ASSERT_EQ(h.disk->held.size(), 1u);
        h.disk->complete_all();
    });
    auto const renamed = h.loop.popped<file_renamed_alert>();
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(std::string(renamed[0]->new_name()), "T/renamed");
    // The old name is the path inside the torrent, without the save path.
    EXPECT_EQ(std::string(renamed[0]->old_name()), "T/a");
    EXPECT_EQ(t->resolve_filename(file_index_t(0)), t->save_path() + "/T/renamed");
    EXPECT_EQ(t->need_save_resume_data() & aux::resume_state_changed, aux::resume_state_changed);

    // An absolute name goes to the disk as the host gave it, ".." and all.
    h.loop.on_network_thread([&] {
        t->rename_file(file_index_t(1), "/elsewhere/../moved/b");
        ASSERT_EQ(h.disk->held.size(), 1u);
        h.disk->complete_all();
    });
    ASSERT_EQ(h.loop.popped<file_renamed_alert>().size(), 1u);
    // An absolute name comes back as it is; the save path is not put in front of it.
    EXPECT_EQ(t->resolve_filename(file_index_t(1)), "/elsewhere/../moved/b");
}

// A host waiting for the answer to its rename gets one whatever the mask: the refusal of a name
// climbing out of the save path and the disk job's success or failure alike.
TEST(torrent_errors, rename_answers_come_whatever_the_mask)
{
    // The empty mask is the strictest case, as it lets no category through by itself; the other
    // two show that a wider mask does not add a second answer.
    for (alert_category_t const mask : {alert_category_t{}, alert_category::error, alert_category::all})
    {
        SCOPED_TRACE(static_cast<std::uint32_t>(mask));
        test::held_disk_loop h;
        auto const t = test::make_torrent(h.loop, with_metadata());
        h.loop.on_network_thread([&] { t->start(); });
        // Set after the start and followed by a drain, so that the counts below begin with the
        // first rename.
        h.loop.impl->alerts().set_alert_mask(mask);
        h.loop.popped<alert>();
        // "T/../x" would come to "x" inside the save path and is refused like the others.
        for (char const* name : {"../x", "T/../x", "T/../../x", ".."})
        {
            h.loop.on_network_thread([&] { t->rename_file(file_index_t(1), name); });
            auto const failed = h.loop.popped<file_rename_failed_alert>();
            ASSERT_EQ(failed.size(), 1u) << name;
            EXPECT_EQ(failed[0]->index, file_index_t(1));
            EXPECT_EQ(failed[0]->error, std::errc::invalid_argument) << name;
            EXPECT_TRUE(h.disk->held.empty());
        }

        // This is what the disk answers from now on, until it is replaced below. It has to be set
        // before complete_all finishes the job.
        h.disk->rename_result.ec = make_error_code(boost::system::errc::permission_denied);
        h.loop.on_network_thread([&] {
            t->rename_file(file_index_t(0), "T/refused");
            h.disk->complete_all();
        });
        auto const failed = h.loop.popped<file_rename_failed_alert>();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0]->index, file_index_t(0));
        EXPECT_EQ(failed[0]->error, std::errc::permission_denied);

        // A default storage_error means success, so the same file can now be renamed.
        h.disk->rename_result = storage_error();
        h.loop.on_network_thread([&] {
            t->rename_file(file_index_t(0), "T/renamed");
            h.disk->complete_all();
        });
        auto const renamed = h.loop.popped<file_renamed_alert>();
        // The abort comes before the last checks, so a failing ASSERT there does not skip it.
        h.loop.on_network_thread([&] { t->abort(); });
        ASSERT_EQ(renamed.size(), 1u);
        EXPECT_EQ(std::string(renamed[0]->new_name()), "T/renamed");
    }
}

// A saved rename that climbs out of the save path is not applied, and the host hears of it once
// the torrent is started, whatever the mask; an absolute one is kept, and one past the files is
// dropped without a word, as a rename of such an index is.
TEST(torrent_errors, resume_renames_climbing_out_are_refused_and_absolute_ones_kept)
{
    for (char const* name : {"../escape", "T/../x", "T/../../x"})
    {
        test::held_disk_loop h;
        // With no category enabled, the refusal arrives only if it is posted regardless of the
        // mask.
        h.loop.impl->alerts().set_alert_mask(alert_category_t{});
        add_torrent_params p = with_metadata();
        // One index for each case: file 0 gets a climbing name, file 1 an absolute one, and 2 lies
        // past the two files.
        p.renamed_files[file_index_t(0)] = name;
        p.renamed_files[file_index_t(1)] = "/elsewhere/b";
        p.renamed_files[file_index_t(2)] = name;
        auto const t = test::make_torrent(h.loop, p);
        h.loop.on_network_thread([&] { t->start(); });
        // The refused name leaves file 0 at the path its metadata gives.
        EXPECT_EQ(t->resolve_filename(file_index_t(0)), p.save_path + "/T/a") << name;
        EXPECT_EQ(t->resolve_filename(file_index_t(1)), "/elsewhere/b") << name;

        std::vector<file_rename_failed_alert const*> failed;
        // The refusal may arrive some time after start() has returned, so the queue is polled up
        // to 250 times for 20 ms each, about five seconds at most, ending at the first hit.
        for (int i = 0; i < 250 && failed.empty(); ++i)
        {
            h.loop.impl->alerts().wait_for_alert(std::chrono::milliseconds(20));
            failed = h.loop.popped<file_rename_failed_alert>();
        }
        // Aborted, it leaves no timer of a tick holding it past the session.
        h.loop.on_network_thread([&] { t->abort(); });
        // A single alert, for index 0, although index 2 carried the same climbing name.
        ASSERT_EQ(failed.size(), 1u) << name;
        EXPECT_EQ(failed[0]->index, file_index_t(0));
        EXPECT_EQ(failed[0]->error, std::errc::invalid_argument) << name;
        EXPECT_EQ(failed[0]->handle, t->get_handle());
    }
}

// Neither torrent is started, so a move has no files to deal with: it changes the save path and is
// answered with a success alert. Once a torrent is aborted the move is refused instead.
TEST(torrent_errors, moving_storage_before_there_is_any)
{
    test::network_loop loop;
    loop.impl->alerts().set_alert_mask(alert_category::all);
    auto const magnet = test::make_torrent(loop, test::magnet_params());
    auto const t = test::make_torrent(loop, with_metadata());
    loop.popped<alert>();
    loop.on_network_thread([&] {
        magnet->move_storage("relative/dir", move_flags_t::always_replace_files);
        // The "./" element is dropped, which turns "relative/dir/./x" into "relative/dir/x" below.
        t->move_storage("relative/dir/./x", move_flags_t::always_replace_files);
    });
    // Without metadata the path is made absolute; with metadata it is only normalised.
    EXPECT_TRUE(magnet->save_path().starts_with("/"));
    EXPECT_TRUE(magnet->save_path().ends_with("/relative/dir"));
    EXPECT_EQ(t->save_path(), "relative/dir/x");
    // One alert for each torrent, although no file was moved on disk.
    EXPECT_EQ(loop.popped<storage_moved_alert>().size(), 2u);
    EXPECT_EQ(t->need_save_resume_data() & aux::resume_config_changed, aux::resume_config_changed);
    // Without metadata the new path does not mark the configuration for saving, unlike for the
    // torrent above.
    EXPECT_EQ(magnet->need_save_resume_data() & aux::resume_config_changed, 0);

    loop.on_network_thread([&] {
        t->abort();
        t->move_storage("/elsewhere", move_flags_t::always_replace_files);
    });
    auto const failed = loop.popped<storage_moved_failed_alert>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->error, error_code(boost::asio::error::operation_aborted));
}

} // namespace
} // namespace quillon
