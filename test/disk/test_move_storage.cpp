// Moving a torrent's files: each move flag against each state of the destination, failures
// that move files back, and the directories left behind.
#include "quillon/aux/storage_file_ops.hpp"

#include "storage_files_fixture.hpp"

#include <gtest/gtest.h>

namespace aux = quillon::aux;
using boost::system::errc::errc_t;
using quillon::disk_status_t;
using quillon::file_index_t;
using quillon::move_flags_t;
using quillon::operation_t;
using quillon::storage_error;
using quillon::test::exists;
using quillon::test::read_file;
namespace disk_status = quillon::disk_status;

namespace {

// Starts with the torrent's files written under old_path and new_path not yet created. File 0 is
// t/a, file 1 is t/sub/b and file 2 is t/c, which gives the moves a nested directory to create and
// clean up.
struct move_fixture : quillon::test::storage_files_fixture
{
    move_fixture()
    {
        old_path = folder / "old";
        new_path = folder / "new";
        write_all(old_path);
    }
    // Returns the status together with the save path that holds afterwards; error details go to
    // se. Only the part-file test passes a mover.
    std::pair<disk_status_t, std::string> move(move_flags_t flags, aux::part_file_mover const& mover = {})
    {
        return aux::move_storage_files(files(), old_path, new_path, mover, flags, se);
    }
    // Compares content as well as existence, so a foreign file under the same name does not count
    // as ours.
    bool at(std::string const& save, int i) const
    {
        return exists(save + "/" + name(i)) && read_file(save + "/" + name(i)) == content(i);
    }

    std::string old_path;
    std::string new_path;
    storage_error se;
};

} // namespace

TEST(move_storage_files, every_flag_against_every_destination)
{
    struct row
    {
        move_flags_t flags;
        bool destination_has_file_1;
        disk_status_t status;
        bool moved; // the save path changed
        bool files_moved;
    };
    auto const all = move_flags_t::always_replace_files;
    auto const fail = move_flags_t::fail_if_exist;
    auto const keep = move_flags_t::dont_replace;
    auto const reset = move_flags_t::reset_save_path;
    auto const unchecked = move_flags_t::reset_save_path_unchecked;
    // The two result flags differ for the reset modes: the save path changes but no file is
    // touched. Plain reset asks for a full check even with an empty destination, the unchecked
    // form never does, and dont_replace does so only when it met an existing file.
    for (auto const& r : {row{all, false, {}, true, true}, row{all, true, {}, true, true},
                          row{fail, false, {}, true, true}, row{fail, true, disk_status::file_exist, false, false},
                          row{keep, false, {}, true, true}, row{keep, true, disk_status::need_full_check, true, true},
                          row{reset, false, disk_status::need_full_check, true, false},
                          row{reset, true, disk_status::need_full_check, true, false},
                          row{unchecked, false, {}, true, false}, row{unchecked, true, {}, true, false}})
    {
        // A new fixture for each row, because a move changes both directory trees.
        move_fixture f;
        std::string const foreign = "not ours";
        if (r.destination_has_file_1)
        {
            std::filesystem::create_directories(f.new_path + "/t/sub");
            quillon::test::write_file(f.new_path + "/t/sub/b", foreign);
        }
        auto const [status, path] = f.move(r.flags);
        SCOPED_TRACE(static_cast<int>(r.flags) * 10 + r.destination_has_file_1);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(path, r.moved ? f.new_path : f.old_path);
        // Holds for file_exist too: that conflict is told by the status, while se carries just the
        // file and the operation, with no error code.
        EXPECT_FALSE(f.se.ec);
        if (r.status == disk_status::file_exist)
        {
            EXPECT_EQ(f.se.file(), file_index_t(1));
            EXPECT_EQ(f.se.operation, operation_t::file_stat);
        }
        EXPECT_EQ(f.at(f.new_path, 0), r.files_moved);
        // With fail_if_exist the conflict is on file 1, yet file 0, which comes before it, must
        // still be in the old place.
        EXPECT_EQ(f.at(f.old_path, 0), !r.files_moved);
        EXPECT_EQ(f.at(f.new_path, 2), r.files_moved);
        if (r.destination_has_file_1)
        {
            // Replaced only by always_replace_files; kept (and ours left behind) by dont_replace.
            bool const replaced = r.flags == all;
            EXPECT_EQ(read_file(f.new_path + "/t/sub/b"), replaced ? f.content(1) : foreign);
            EXPECT_EQ(f.at(f.old_path, 1), !replaced);
        }
        else
        {
            EXPECT_EQ(f.at(f.new_path, 1), r.files_moved);
        }
        // After a move, emptied directories go and the old save path stays.
        EXPECT_TRUE(exists(f.old_path));
        // Rows with a file at the destination are left out, since dont_replace leaves our copy in
        // the old t/sub and so keeps t from being empty.
        if (r.files_moved && !r.destination_has_file_1)
        {
            EXPECT_FALSE(exists(f.old_path + "/t"));
        }
    }
}

TEST(move_storage_files, a_file_never_created_is_skipped)
{
    move_fixture f;
    // A file that was never downloaded has nothing on disk. That must not fail the move, nor leave
    // an empty file at the destination.
    std::filesystem::remove(f.old_path + "/t/c");
    auto const [status, path] = f.move(move_flags_t::always_replace_files);
    EXPECT_EQ(status, disk_status_t{});
    EXPECT_FALSE(f.se);
    EXPECT_TRUE(f.at(f.new_path, 0));
    EXPECT_FALSE(exists(f.new_path + "/t/c"));
}

TEST(move_storage_files, failure_on_the_third_file_moves_the_first_two_back)
{
    move_fixture f;
    // A directory where the third file must go: neither rename nor copy can put it there.
    std::filesystem::create_directories(f.new_path + "/t/c/x");
    auto const [status, path] = f.move(move_flags_t::always_replace_files);
    EXPECT_EQ(status, disk_status::fatal_disk_error);
    EXPECT_EQ(path, f.old_path);
    EXPECT_TRUE(f.se);
    EXPECT_EQ(f.se.file(), file_index_t(2));
    // Files 0 and 1 must be back with their content intact, and file 2 must never have left.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.at(f.old_path, i)) << i;
    EXPECT_FALSE(exists(f.new_path + "/t/a"));
}

TEST(move_storage_files, part_file_failure_moves_everything_back)
{
    move_fixture f;
    std::string mover_path;
    auto const [status, path] =
        f.move(move_flags_t::always_replace_files, [&](std::string const& p, quillon::error_code& ec) {
            mover_path = p;
            ec = make_error_code(errc_t::io_error);
        });
    EXPECT_EQ(mover_path, f.new_path);
    EXPECT_EQ(status, disk_status::fatal_disk_error);
    EXPECT_EQ(path, f.old_path);
    EXPECT_EQ(f.se.ec, errc_t::io_error);
    // No file of the torrent is at fault here, so the error carries a negative index, and the
    // operation says that it was the part file.
    EXPECT_EQ(f.se.file(), file_index_t(-6));
    EXPECT_EQ(f.se.operation, operation_t::partfile_move);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.at(f.old_path, i)) << i;
}

TEST(move_storage_files, foreign_files_keep_their_directory)
{
    move_fixture f;
    // This file is not part of the torrent, so it stays, and with it t/sub and t. The move still
    // counts as a full success.
    quillon::test::write_file(f.old_path + "/t/sub/mine", "x");
    auto const [status, path] = f.move(move_flags_t::always_replace_files);
    EXPECT_EQ(status, disk_status_t{});
    EXPECT_TRUE(exists(f.old_path + "/t/sub/mine"));
    EXPECT_TRUE(f.at(f.new_path, 1));
}

TEST(move_storage_files, directory_walk_never_climbs_above_an_unnormalised_save_path)
{
    move_fixture f;
    // The same directory as before, spelled with extra dots. Removing emptied directories goes
    // upwards from the files and has to stop at the save path even when its text is not in the
    // simplest form; otherwise old itself, now empty, would go too.
    f.old_path = f.folder.path() + "/./old/.";
    auto const [status, path] = f.move(move_flags_t::always_replace_files);
    EXPECT_EQ(status, disk_status_t{});
    EXPECT_TRUE(exists(f.folder / "old"));
    EXPECT_FALSE(exists(f.folder / "old/t"));
    EXPECT_TRUE(exists(f.folder.path()));
}

TEST(move_storage_files, new_save_path_cannot_be_made)
{
    move_fixture f;
    quillon::test::write_file(f.folder / "file", "x");
    // A path below a regular file can be neither looked up nor created. Either step may be the one
    // that fails, so both operations are accepted further down, and the index -1 says that no
    // single file is to blame.
    f.new_path = f.folder / "file/below";
    auto const [status, path] = f.move(move_flags_t::always_replace_files);
    EXPECT_EQ(status, disk_status::fatal_disk_error);
    EXPECT_EQ(path, f.old_path);
    EXPECT_EQ(f.se.file(), file_index_t(-1));
    EXPECT_TRUE(f.se.operation == operation_t::file_stat || f.se.operation == operation_t::mkdir);
    EXPECT_TRUE(f.at(f.old_path, 0));
}
