// Symlink targets pointed inside the torrent, or back at the link itself.
#include "quillon/file_storage.hpp"

#include <gtest/gtest.h>

using namespace quillon;

namespace {

void add_link(file_storage& fs, std::string const& path, std::string const& target)
{
    fs.add_file(path, 0, file_storage::flag_symlink, 0, target);
}

std::string target_of(file_storage const& fs, int index) { return fs.stored_symlink_target(file_index_t(index)); }

} // namespace

TEST(resolve_symlink_targets, targets_inside_the_torrent)
{
    file_storage fs;
    fs.add_file("T/d/f", 1);              // 0
    fs.add_file("T/e/g/h", 1);            // 1
    add_link(fs, "T/d/l", "f");           // 2: beside the link
    add_link(fs, "T/top", "d/f");         // 3: from the root
    add_link(fs, "T/abs", "/etc/passwd"); // 4: absolute
    add_link(fs, "T/d/gone", "nothing");  // 5: dangling
    add_link(fs, "T/dir", "e/g");         // 6: a directory
    add_link(fs, "T/e/up", "g");          // 7: a directory beside the link
    add_link(fs, "T/via", "dir/h");       // 8: through a link to a directory
    add_link(fs, "T/loop1", "loop2/x");   // 9: links that lead to each other
    add_link(fs, "T/loop2", "loop1/x");   // 10
    add_link(fs, "T/escape", "../../x");  // 11
    fs.resolve_symlink_targets();

    EXPECT_EQ(target_of(fs, 2), "d/f");
    EXPECT_EQ(fs.symlink(file_index_t(2)), "T/d/f");
    EXPECT_EQ(target_of(fs, 3), "d/f");
    EXPECT_EQ(target_of(fs, 4), "abs");
    EXPECT_EQ(target_of(fs, 5), "d/gone");
    EXPECT_EQ(target_of(fs, 6), "e/g");
    EXPECT_EQ(target_of(fs, 7), "e/g");
    // Resolved through the link, the stored target stays as written.
    EXPECT_EQ(target_of(fs, 8), "dir/h");
    EXPECT_EQ(target_of(fs, 9), "loop1");
    EXPECT_EQ(target_of(fs, 10), "loop2");
    EXPECT_EQ(target_of(fs, 11), "escape");
}

TEST(resolve_symlink_targets, link_to_a_link)
{
    file_storage fs;
    fs.add_file("T/real/file", 1);
    add_link(fs, "T/a", "real");
    add_link(fs, "T/b", "a");
    add_link(fs, "T/c", "b/file");
    fs.resolve_symlink_targets();
    EXPECT_EQ(target_of(fs, 1), "real");
    EXPECT_EQ(target_of(fs, 2), "a");
    EXPECT_EQ(target_of(fs, 3), "b/file");
}

TEST(resolve_symlink_targets, storage_without_links_is_unchanged)
{
    file_storage fs;
    fs.add_file("T/a", 1);
    auto const before = fs.file_path(file_index_t(0));
    fs.resolve_symlink_targets();
    EXPECT_EQ(fs.file_path(file_index_t(0)), before);
}

TEST(resolve_symlink_targets, long_chains_and_shared_prefixes)
{
    // Links c0 -> c1 -> ... -> c199 -> d, and u<k> -> c<k>/x leading through the rest of the
    // chain; links to "p", a prefix of many directories but no directory itself.
    int const n = 200;
    file_storage fs;
    fs.add_file("T/d/x", 1);
    for (int k = 0; k < n; ++k) add_link(fs, "T/c" + std::to_string(k), k + 1 < n ? "c" + std::to_string(k + 1) : "d");
    for (int k = 0; k < n; ++k) add_link(fs, "T/u" + std::to_string(k), "c" + std::to_string(k) + "/x");
    for (int k = 0; k < n; ++k) fs.add_file("T/p" + std::to_string(k) + "/f", 1);
    for (int k = 0; k < 3; ++k) add_link(fs, "T/l" + std::to_string(k), "p");
    fs.resolve_symlink_targets();
    for (int k = 0; k < n; ++k) EXPECT_EQ(target_of(fs, 1 + n + k), "c" + std::to_string(k) + "/x") << k;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(target_of(fs, 1 + 3 * n + k), "l" + std::to_string(k)) << k;

    // A chain broken in the middle fails for every link that leads through the break, and only those.
    file_storage broken;
    broken.add_file("T/d/x", 1);
    for (int k = 0; k < n; ++k)
    {
        std::string const next = k + 1 == n ? "d" : k == n / 2 ? "nowhere" : "c" + std::to_string(k + 1);
        add_link(broken, "T/c" + std::to_string(k), next);
    }
    for (int k = 0; k < n; ++k) add_link(broken, "T/u" + std::to_string(k), "c" + std::to_string(k) + "/x");
    broken.resolve_symlink_targets();
    for (int k = 0; k < n; ++k)
    {
        std::string const expected = k <= n / 2 ? "u" + std::to_string(k) : "c" + std::to_string(k) + "/x";
        EXPECT_EQ(target_of(broken, 1 + n + k), expected) << k;
    }
}
