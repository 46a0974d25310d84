// Colliding file paths (ASCII case folded) get unique "base.N.ext" paths.
#include "quillon/aux/resolve_duplicate_filenames.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "hostile_torrents.hpp"
#include "quillon/aux/string_util.hpp"
#include "quillon/file_storage.hpp"

using namespace quillon;

namespace {

// Builds small layouts from lists of path, size and pad flag, runs the duplicate resolver over
// them and compares the map it returns, which holds just the files that need a new path. The cases
// cover which paths collide, how a free candidate is picked, the limit on candidates already
// taken, uniqueness over a larger set, and paths whose hashes are equal although their text
// differs. A failure shows as an error code together with an empty map.
struct file_spec
{
    std::string path;
    std::int64_t size = 1;
    bool pad = false;
};

file_storage storage_of(std::vector<file_spec> const& files)
{
    file_storage fs;
    for (auto const& f : files) fs.add_file(f.path, f.size, f.pad ? file_storage::flag_pad_file : file_flags_t{});
    return fs;
}

using renames = std::map<file_index_t, std::string>;

} // namespace

TEST(resolve_duplicate_filenames, table)
{
    struct row
    {
        char const* what;
        std::vector<file_spec> files;
        renames expected;
    };
    // A file gives way to a directory of the same path whichever comes first, which is why index 0
    // is renamed for "T/x" beside "T/x/y". Pad files may share a path if their sizes match. The
    // number goes before the extension of the last element only, so "T/d.e/f" becomes "T/d.e/f.1".
    row const rows[] = {
        {"distinct paths", {{"T/a.txt"}, {"T/b.txt"}, {"T/d/a.txt"}}, {}},
        {"letter case", {{"T/a.txt"}, {"T/A.TXT"}}, {{file_index_t(1), "T/A.1.TXT"}}},
        {"three copies",
         {{"T/a.txt"}, {"T/a.txt"}, {"T/a.txt"}},
         {{file_index_t(1), "T/a.1.txt"}, {file_index_t(2), "T/a.2.txt"}}},
        {"no extension", {{"T/b"}, {"T/b"}}, {{file_index_t(1), "T/b.1"}}},
        {"file beside a directory", {{"T/x"}, {"T/x/y"}}, {{file_index_t(0), "T/x.1"}}},
        {"file named like a parent directory", {{"T/x/y/z"}, {"T/X"}}, {{file_index_t(1), "T/X.1"}}},
        {"candidate already used", {{"T/a.txt"}, {"T/a.1.txt"}, {"T/a.txt"}}, {{file_index_t(2), "T/a.2.txt"}}},
        {"pad files of one size", {{"T/.pad/5", 5, true}, {"T/.pad/5", 5, true}}, {}},
        {"pad files of two sizes", {{"T/p", 5, true}, {"T/p", 6, true}}, {{file_index_t(1), "T/p.1"}}},
        {"a pad and a file", {{"T/p", 5, true}, {"T/p", 5}}, {{file_index_t(1), "T/p.1"}}},
        // Only A to Z are folded: other letters of another case are other names.
        {"non-ASCII case", {{"T/\xc3\xa9"}, {"T/\xc3\x89"}}, {}},
        {"dot in a directory", {{"T/d.e/f"}, {"T/d.e/f"}}, {{file_index_t(1), "T/d.e/f.1"}}},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.what);
        auto const fs = storage_of(r.files);
        error_code ec;
        EXPECT_EQ(aux::resolve_duplicate_filenames(fs, 500, ec), r.expected);
        EXPECT_FALSE(ec);
    }
}

TEST(resolve_duplicate_filenames, limit_on_taken_candidates)
{
    auto const fs = storage_of({{"T/a.txt"}, {"T/a.txt"}, {"T/a.txt"}});
    error_code ec;
    // The third file meets one taken candidate.
    EXPECT_EQ(aux::resolve_duplicate_filenames(fs, 1, ec).size(), 2u);
    EXPECT_FALSE(ec);
    // With limit 0 the third file's first candidate, "T/a.1.txt", already fails the call, and the
    // rename found for the second file is not returned either.
    EXPECT_TRUE(aux::resolve_duplicate_filenames(fs, 0, ec).empty());
    EXPECT_EQ(ec, errors::make_error_code(errors::too_many_duplicate_filenames));
    EXPECT_EQ(ec.message(), "too many duplicate filenames");

    // One rename that meets no taken candidate passes limit 0.
    auto const two = storage_of({{"T/a.txt"}, {"T/a.txt"}});
    EXPECT_EQ(aux::resolve_duplicate_filenames(two, 0, ec).size(), 1u);
    // The error of the failed call was still in ec, so a successful call has to clear it.
    EXPECT_FALSE(ec);
}

TEST(resolve_duplicate_filenames, renamed_paths_are_unique)
{
    std::vector<file_spec> files;
    // All 200 paths fold to one; the first file keeps it and the other 199 are renamed.
    for (int i = 0; i < 200; ++i) files.push_back({i % 2 ? "T/Same.bin" : "T/same.BIN"});
    auto const fs = storage_of(files);
    error_code ec;
    auto const renamed = aux::resolve_duplicate_filenames(fs, 1 << 20, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(renamed.size(), 199u);
    std::set<std::string> lowered;
    for (auto const i : fs.file_range())
    {
        auto const found = renamed.find(i);
        std::string path = found == renamed.end() ? fs.file_path(i) : found->second;
        // Folding before the insert makes paths that differ in letter case alone fail the
        // uniqueness check.
        for (auto& c : path) c = aux::to_lower(c);
        EXPECT_TRUE(lowered.insert(path).second) << path;
    }
}

TEST(resolve_duplicate_filenames, names_sharing_a_path_hash_are_told_apart_by_their_text)
{
    std::vector<std::string> const names = quillon::test::colliding_names(2000);
    std::vector<file_spec> files;
    for (auto const& name : names) files.push_back({"t/" + name});
    // A real duplicate among them, differing in letter case only.
    std::string upper = names[5];
    // This shift is right only for names made of the letters a to z.
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    files.push_back({"t/" + upper});

    file_storage const fs = storage_of(files);
    // Confirms the premise: with equal hashes throughout, only comparing the text can separate the
    // files.
    for (auto const i : fs.file_range()) EXPECT_EQ(fs.file_path_hash(i, {}), fs.file_path_hash(file_index_t(0), {}));
    error_code ec;
    renames const r = aux::resolve_duplicate_filenames(fs, 500, ec);
    EXPECT_FALSE(ec);
    // The colliding names take the indices 0 to 1999, so the real duplicate is 2000. A shared hash
    // must not count as a taken candidate, or 2000 of them would pass the limit of 500.
    EXPECT_EQ(r, (renames{{file_index_t(2000), "t/" + upper + ".1"}}));
}
