// The directory walk over real folders: names, sizes and attributes, the predicate, symbolic links
// with and without create_flags::symlinks, link cycles and add_files into a file_storage.
#include "quillon/list_files.hpp"

#include "quillon/file_storage.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace quillon {
namespace {

using test::temp_folder;
namespace stdfs = std::filesystem;

// Reduces the entries to their names and sorts them, so a test using it does not depend on the
// order of the walk. That order has a test of its own, each_directory_in_byte_order, which
// compares the unsorted names.
std::vector<std::string> sorted_names(std::vector<create_file_entry> const& files)
{
    std::vector<std::string> names;
    for (auto const& f : files) names.push_back(f.filename);
    std::sort(names.begin(), names.end());
    return names;
}

using names = std::vector<std::string>;

// d/a/x (3 bytes), d/a/y.skip (1), d/b.skip (2), d/c (5) and the empty directory d/e.
struct tree
{
    // The member folder is constructed before this body runs, so the temporary directory already
    // exists when the first subdirectory is made.
    tree()
    {
        stdfs::create_directories(folder / "d/a");
        stdfs::create_directories(folder / "d/e");
        test::write_file(folder / "d/a/x", "xxx");
        test::write_file(folder / "d/a/y.skip", "y");
        test::write_file(folder / "d/b.skip", "bb");
        test::write_file(folder / "d/c", "ccccc");
    }

    // Ends without a separator. The predicate tests rely on that when they build expected paths
    // such as root() + "/a/x" and compare them as whole strings.
    std::string root() const { return folder / "d"; }

    temp_folder folder;
};

TEST(list_files, single_file_is_one_entry_named_after_it)
{
    temp_folder const folder;
    test::write_file(folder / "f.bin", "hello");
    auto const files = list_files(folder / "f.bin");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename, "f.bin");
    EXPECT_EQ(files[0].size, 5);
    // A plain file that is neither executable nor hidden carries no attribute bits, so the flags
    // equal a value-initialised set.
    EXPECT_EQ(files[0].flags, file_flags_t{});
    // The exact time depends on when the test runs, so the check stops at the time having been
    // filled in.
    EXPECT_GT(files[0].mtime, 0);
    EXPECT_EQ(files[0].symlink, "");
}

TEST(list_files, directory_gives_its_files_below_its_name_and_no_empty_directories)
{
    temp_folder const folder;
    stdfs::create_directories(folder / "d/a");
    stdfs::create_directories(folder / "d/e");
    test::write_file(folder / "d/a/x", "xyz");
    auto const files = list_files(folder / "d");
    // One entry for a tree with three directories: neither d, d/a nor the empty d/e produces an
    // entry of its own.
    ASSERT_EQ(files.size(), 1u);
    // Names start at the last component of the walked path. The location of the temporary folder
    // must not show up in them.
    EXPECT_EQ(files[0].filename, "d/a/x");
    EXPECT_EQ(files[0].size, 3);

    // A trailing separator names the same directory.
    EXPECT_EQ(sorted_names(list_files(folder / "d/")), names{"d/a/x"});
}

TEST(list_files, missing_path_gives_nothing)
{
    temp_folder const folder;
    // A path that does not exist gives an empty result from this form, not an exception, so a
    // caller has to check for emptiness to notice it.
    EXPECT_TRUE(list_files(folder / "none").empty());
}

TEST(list_files, predicate_sees_full_paths_and_prunes_what_it_refuses)
{
    tree const t;
    std::vector<std::string> asked;
    // Records each path before judging it, so the test can check what was asked as well as what
    // was kept.
    auto const no_skip = [&](std::string const& p) {
        asked.push_back(p);
        return !p.ends_with(".skip");
    };
    EXPECT_EQ(sorted_names(list_files(t.root(), no_skip)), (names{"d/a/x", "d/c"}));
    std::sort(asked.begin(), asked.end());
    // Seven questions: the root, two directories and four files, each asked exactly once, since a
    // repeated path would make the vectors differ. The paths are full ones, unlike the names in
    // the entries, and the empty d/e is asked about although it yields no entry.
    EXPECT_EQ(asked, (names{t.root(), t.root() + "/a", t.root() + "/a/x", t.root() + "/a/y.skip", t.root() + "/b.skip",
                            t.root() + "/c", t.root() + "/e"}));

    // A refused directory is not entered; a refused root gives nothing.
    auto const not_a = [&](std::string const& p) { return p != t.root() + "/a"; };
    // The predicate would accept root() + "/a/x" if asked, so the absence of d/a/x shows that
    // refusing a directory cuts off everything below it.
    EXPECT_EQ(sorted_names(list_files(t.root(), not_a)), (names{"d/b.skip", "d/c"}));
    EXPECT_TRUE(list_files(t.root(), [](std::string const&) { return false; }).empty());
}

TEST(list_files, executable_attribute_unless_no_attributes)
{
    temp_folder const folder;
    stdfs::create_directories(folder / "d");
    test::write_file(folder / "d/run", "#!");
    // perm_options::add keeps the permissions the file already has. Replacing them would leave an
    // executable file its owner cannot read.
    stdfs::permissions(folder / "d/run", stdfs::perms::owner_exec, stdfs::perm_options::add);

    auto files = list_files(folder / "d");
    ASSERT_EQ(files.size(), 1u);
    // An exact comparison: the executable bit has to be there, and no other attribute may come
    // with it.
    EXPECT_EQ(files[0].flags, file_storage::flag_executable);

    // The same file on disk, walked again without attributes. The entry itself stays and just its
    // flags go back to empty.
    files = list_files(folder / "d", create_flags::no_attributes);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].flags, file_flags_t{});
}

TEST(list_files, symbolic_links_by_flags)
{
    temp_folder const folder;
    stdfs::create_directories(folder / "d");
    test::write_file(folder / "d/target", "0123456789");
    // The target is relative to the directory holding the link, so the text stored in the link is
    // the six characters "target". That length is the size expected in the last row below.
    stdfs::create_symlink("target", folder / "d/link");

    // One combination of flags with what the link's entry must then show. The sizes tell the cases
    // apart: 10 is the content of d/target, 0 a recorded link, 6 the length of the link text.
    struct row
    {
        create_flags_t flags;
        std::int64_t link_size;
        file_flags_t link_flags;
        std::string link_target;
    };
    // Followed, the link shows its target's size; kept as a link it is recorded with its target,
    // unless attributes are off, when it is an ordinary file of the link's own size (its target's
    // length).
    for (row const& r : {row{{}, 10, {}, ""}, row{create_flags::no_attributes, 10, {}, ""},
                         row{create_flags::symlinks, 0, file_storage::flag_symlink, "target"},
                         row{create_flags::symlinks | create_flags::no_attributes, 6, {}, ""}})
    {
        SCOPED_TRACE(static_cast<std::uint32_t>(r.flags));
        auto const files = list_files(folder / "d", r.flags);
        ASSERT_EQ(files.size(), 2u);
        // Byte order within the directory puts "link" before "target", so index 0 is the link in
        // each row.
        auto const& link = files[0];
        EXPECT_EQ(link.filename, "d/link");
        EXPECT_EQ(link.size, r.link_size);
        EXPECT_EQ(link.flags, r.link_flags);
        EXPECT_EQ(link.symlink, r.link_target);
    }
}

TEST(list_files, kept_link_is_recorded_only_when_it_leads_inside_the_tree)
{
    temp_folder const folder;
    stdfs::create_directories(folder / "d/sub/deeper");
    stdfs::create_directories(folder / "d2");
    test::write_file(folder / "d/a", "a");
    test::write_file(folder / "outside", "o");

    // A link to create, the text it holds, and what the walk must record for it.
    struct row
    {
        char const* link;
        std::string target;
        char const* recorded; // below the torrent's root; null when left out
    };
    // Has no trailing separator, so appending "2/x" names d2/x, a path that begins with the same
    // characters as the root but lies beside it. A plain prefix comparison would wrongly take it
    // as inside.
    std::string const absolute_root = folder / "d";
    // Targets are resolved from the link's own directory and recorded relative to d. For
    // d/sub/here, "./deeper/../../a" goes from d/sub to d/sub/deeper, back to d/sub, up to d and
    // down to a, giving "a". A path may leave the root and return, as d/back_in does, and the
    // target need not exist, as with d/dangling. A link to the root itself is left out, since
    // nothing remains below the root to record.
    for (row const& r : {
             row{"d/sub/up", "../a", "a"},
             row{"d/sub/here", "./deeper/../../a", "a"},
             row{"d/sub/deeper/x", "../../sub", "sub"},
             row{"d/abs", absolute_root + "/sub/../a", "a"},
             row{"d/dangling", "sub/missing", "sub/missing"},
             row{"d/out", "../outside", nullptr},
             row{"d/back_in", "../d/a", "a"},
             row{"d/sibling", absolute_root + "2/x", nullptr},
             row{"d/sub/root", "..", nullptr},
             row{"d/escape", "sub/../../../outside", nullptr},
             row{"d/above_base", "../../x/d/a", nullptr},
             row{"d/elsewhere", "/etc/passwd", nullptr},
         })
    {
        SCOPED_TRACE(r.link);
        stdfs::create_symlink(r.target, folder / r.link);
        auto const files = list_files(folder / "d", create_flags::symlinks);
        // Looked up by name because other files, such as d/a, are listed next to the link and its
        // position changes from row to row.
        auto const link =
            std::find_if(files.begin(), files.end(), [&](create_file_entry const& f) { return f.filename == r.link; });
        // Has to be an ASSERT: when the link is unexpectedly absent, going on would dereference
        // the end iterator.
        ASSERT_EQ(link != files.end(), r.recorded != nullptr);
        if (r.recorded != nullptr)
        {
            EXPECT_EQ(link->symlink, r.recorded);
        }
        // Removes the link and not what it points to, so each row starts from the same tree with a
        // single link in it.
        stdfs::remove(folder / r.link);
    }

    // The walked path itself a link: a single file has nothing below its root to lead to.
    stdfs::create_symlink("outside", folder / "single");
    EXPECT_TRUE(list_files(folder / "single", create_flags::symlinks).empty());
}

TEST(list_files, each_directory_in_byte_order)
{
    temp_folder const folder;
    stdfs::create_directories(folder / "d/B");
    // Created out of order on purpose, so the order in which the files were made cannot pass for
    // the sorted one.
    for (char const* name : {"d/b", "d/a", "d/B/z", "d/B/y", "d/_", "d/A"}) test::write_file(folder / name, "x");
    std::vector<std::string> walked;
    for (auto const& f : list_files(folder / "d")) walked.push_back(f.filename);
    // Bytes are compared, not letters: 'A' (0x41), 'B' (0x42), '_' (0x5f), 'a' (0x61). The
    // directory B is walked at its own place among the files, so its contents come between d/A and
    // d/_.
    EXPECT_EQ(walked, (names{"d/A", "d/B/y", "d/B/z", "d/_", "d/a", "d/b"}));
}

TEST(list_files, followed_link_back_to_a_walked_directory_is_not_entered_again)
{
    temp_folder const folder;
    stdfs::create_directories(folder / "d/sub");
    test::write_file(folder / "d/x", "x");
    // Unchecked, the walk would list d/sub/up/x, d/sub/up/sub/up/x and on until the system's link
    // limit; with two such links the count doubles at each level.
    stdfs::create_directory_symlink("..", folder / "d/sub/up");
    // d/sub/up resolves to d, which is already being walked, so x is listed once, under its direct
    // name.
    EXPECT_EQ(sorted_names(list_files(folder / "d")), names{"d/x"});

    // A link to a directory outside the walk is followed.
    stdfs::create_directories(folder / "other");
    test::write_file(folder / "other/o", "o");
    stdfs::create_directory_symlink("../other", folder / "d/other");
    // The looping link is still in place here, so one walk has to follow one directory link and
    // refuse the other. The followed files take the link's name, d/other, and not that of the real
    // directory.
    EXPECT_EQ(sorted_names(list_files(folder / "d")), (names{"d/other/o", "d/x"}));
}

TEST(add_files, adds_each_file_to_the_storage)
{
    tree const t;
    file_storage fs;
    add_files(fs, t.root(), [](std::string const& p) { return !p.ends_with(".skip"); });
    ASSERT_EQ(fs.num_files(), 2);
    EXPECT_EQ(fs.name(), "d");
    // 3 bytes for d/a/x and 5 for d/c; the skipped files add nothing.
    EXPECT_EQ(fs.total_size(), 8);
    std::vector<std::string> paths;
    for (auto const i : fs.file_range()) paths.push_back(fs.file_path(i));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (names{"d/a/x", "d/c"}));
    EXPECT_GT(fs.mtime(file_index_t{0}), 0);

    file_storage all;
    add_files(all, t.root());
    // Without a predicate the two .skip files are added too, while the empty d/e still contributes
    // nothing.
    EXPECT_EQ(all.num_files(), 4);
}

TEST(add_files, kept_link_reaches_the_storage_as_a_link)
{
    temp_folder const folder;
    stdfs::create_directories(folder / "d/sub");
    test::write_file(folder / "d/a", "abc");
    stdfs::create_symlink("../a", folder / "d/sub/l");
    file_storage fs;
    add_files(fs, folder / "d", create_flags::symlinks);
    ASSERT_EQ(fs.num_files(), 2);
    // d/a sorts before d/sub/l, so the link is the second file.
    file_index_t const link{1};
    EXPECT_EQ(fs.file_path(link), "d/sub/l");
    EXPECT_TRUE(fs.file_flags(link) & file_storage::flag_symlink);
    // The link text "../a" has become a path relative to the torrent's root.
    EXPECT_EQ(fs.stored_symlink_target(link), "a");
    EXPECT_EQ(fs.file_size(link), 0);
}

TEST(add_files, refused_path_throws_and_keeps_earlier_files)
{
    temp_folder const folder;
    stdfs::create_directories(folder / "d");
    test::write_file(folder / "d/a", "");
    test::write_file(folder / "d/b", "");
    // Growing the empty files gives them a size without writing 200000 bytes to each.
    stdfs::resize_file(folder / "d/a", 200000);
    stdfs::resize_file(folder / "d/b", 200000);

    // Room for one of the two, whichever comes first: the second would take the total past 48 bits.
    file_storage fs;
    for (int i = 0; i < 16; ++i) fs.add_file("d/filler" + std::to_string(i), file_storage::max_file_size);
    // A precondition of the test: the two files need 400000 bytes together, so with less room left
    // they cannot both fit. That one does fit is shown by the count after the throw.
    ASSERT_LT(file_storage::max_total_size - fs.total_size(), 400000);
    int const before = fs.num_files();
    EXPECT_THROW(add_files(fs, folder / "d"), boost::system::system_error);
    // The failure comes partway through adding. The file added before it stays in the storage, so
    // a caller that catches the exception holds a partly extended file_storage.
    ASSERT_EQ(fs.num_files(), before + 1);
    EXPECT_EQ(fs.file_size(file_index_t{before}), 200000);
}

} // namespace
} // namespace quillon
