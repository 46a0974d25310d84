// Lexical path routines and path completion.
#include "quillon/aux/path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

namespace aux = quillon::aux;
using pair = std::pair<std::string_view, std::string_view>;

namespace {

std::string current_directory()
{
    std::vector<char> buffer(4096);
    EXPECT_NE(::getcwd(buffer.data(), buffer.size()), nullptr);
    return buffer.data();
}

} // namespace

TEST(path, split)
{
    EXPECT_EQ(aux::split_path_first("/a/b"), pair("a", "b"));
    EXPECT_EQ(aux::split_path_first("a/b/c"), pair("a", "b/c"));
    EXPECT_EQ(aux::split_path_first("a"), pair("a", ""));
    EXPECT_EQ(aux::split_path_first(""), pair("", ""));
    // The position counts in the caller's path, also past a dropped leading separator.
    EXPECT_EQ(aux::split_path_first("a/b/c", 2), pair("a/b", "c"));
    EXPECT_EQ(aux::split_path_first("/a/b/c", 3), pair("a/b", "c"));
    EXPECT_EQ(aux::split_path_first("/a/b", 0), pair("a", "b"));

    EXPECT_EQ(aux::split_path_last("a/b/"), pair("a", "b"));
    EXPECT_EQ(aux::split_path_last("a/b/c"), pair("a/b", "c"));
    EXPECT_EQ(aux::split_path_last("b"), pair("", "b"));
    EXPECT_EQ(aux::split_path_last("/a"), pair("", "a"));
    EXPECT_EQ(aux::split_path_last("/"), pair("", ""));
    EXPECT_EQ(aux::split_path_last(""), pair("", ""));
}

TEST(path, parent_and_filename)
{
    struct row
    {
        std::string_view path, parent;
        bool has_parent;
        std::string_view name;
    };
    for (auto const& r : std::vector<row>{
             {"a/b/c", "a/b/", true, "c"},
             {"a/b/", "a/", true, "b"},
             {"a", "", false, "a"},
             {"/a", "/", true, "a"},
             {"/", "", false, ""},
             {"", "", false, ""},
             {"a//", "a/", true, ""},
         })
    {
        EXPECT_EQ(aux::parent_path(r.path), r.parent) << r.path;
        EXPECT_EQ(aux::has_parent_path(r.path), r.has_parent) << r.path;
        EXPECT_EQ(aux::filename(r.path), r.name) << r.path;
    }
}

TEST(path, extension)
{
    struct row
    {
        std::string_view path, extension, without;
    };
    for (auto const& r : std::vector<row>{
             {"a/b.txt", ".txt", "a/b"},
             {"a.tar.gz", ".gz", "a.tar"},
             {"a.b/c", "", "a.b/c"},
             {"a/.bashrc", ".bashrc", "a/"},
             {".bashrc", ".bashrc", ".bashrc"},
             {"a/b", "", "a/b"},
             {"", "", ""},
         })
    {
        EXPECT_EQ(aux::file_extension(r.path), r.extension) << r.path;
        EXPECT_EQ(aux::remove_extension(r.path), r.without) << r.path;
        EXPECT_EQ(aux::path_extension(r.path), r.extension) << r.path;
        EXPECT_EQ(aux::path_without_extension(r.path), r.without) << r.path;
    }
}

TEST(path, root_and_complete)
{
    EXPECT_TRUE(aux::is_root_path("/"));
    for (auto p : {"", "//", "/a", "a", "C:/", "C:\\"}) EXPECT_FALSE(aux::is_root_path(p)) << p;
    EXPECT_TRUE(aux::is_complete("/"));
    EXPECT_TRUE(aux::is_complete("/a/b"));
    for (auto p : {"", "a/b", "./a", "C:/x", "\\\\server"}) EXPECT_FALSE(aux::is_complete(p)) << p;
}

TEST(path, equal)
{
    EXPECT_TRUE(aux::path_equal("a/b/", "a/b"));
    EXPECT_TRUE(aux::path_equal("a/b", "a/b"));
    EXPECT_FALSE(aux::path_equal("a/b//", "a/b"));
    EXPECT_FALSE(aux::path_equal("a/b", "a/c"));
}

TEST(path, compare_orders_by_elements)
{
    // In byte order '.' and '-' come before '/'; by elements a directory's files come first.
    std::vector<std::string> paths{"a.b", "a/c", "a-b", "a", "b", "a/b/c", "a/b", "A"};
    std::sort(paths.begin(), paths.end(), [](auto const& x, auto const& y) { return aux::compare_path(x, y) < 0; });
    EXPECT_EQ(paths, (std::vector<std::string>{"A", "a", "a/b", "a/b/c", "a/c", "a-b", "a.b", "b"}));

    EXPECT_EQ(aux::compare_path("a/b", "a/b"), std::strong_ordering::equal);
    EXPECT_EQ(aux::compare_path("a/\xff", "a/b"), std::strong_ordering::greater);
    EXPECT_EQ(aux::compare_path("a/b", "a\xff"), std::strong_ordering::less);
}

TEST(path, join)
{
    struct row
    {
        std::string_view base, relative, joined, appended;
    };
    for (auto const& r : std::vector<row>{
             {".", "x", "x", "x"},
             {"", "x", "x", "x"},
             {"x", "", "x", "x"},
             {"x", ".", "x", "x/."}, // only joining treats a "." element as nothing
             {"a", "b", "a/b", "a/b"},
             {"a/", "b", "a/b", "a/b"},
             {"/", "b", "/b", "/b"},
         })
    {
        EXPECT_EQ(aux::combine_path(r.base, r.relative), r.joined) << r.base << " + " << r.relative;
        std::string appended(r.base);
        aux::append_path(appended, r.relative);
        EXPECT_EQ(appended, r.appended) << r.base << " + " << r.relative;
    }
    // An empty or "." path is replaced by the element, even an empty one.
    std::string p = ".";
    aux::append_path(p, "");
    EXPECT_EQ(p, "");
}

TEST(path, checked_join_refuses_leaving_the_base)
{
    quillon::error_code ec = make_error_code(boost::system::errc::io_error);
    EXPECT_EQ(aux::combine_path_checked("/save", "a/b", ec), "/save/a/b");
    EXPECT_FALSE(ec);
    EXPECT_EQ(aux::combine_path_checked("/save", "./a..b/..c/d..", ec), "/save/./a..b/..c/d..");
    EXPECT_FALSE(ec);
    EXPECT_EQ(aux::combine_path_checked("/save", "", ec), "/save");
    EXPECT_FALSE(ec);

    for (auto relative : {"a/../../x", "..", "../x", "a/..", "a//../b", "/etc/passwd", "/"})
    {
        ec.clear();
        EXPECT_EQ(aux::combine_path_checked("/save", relative, ec), "") << relative;
        EXPECT_EQ(ec, boost::system::errc::invalid_argument) << relative;
    }

    // Climbing out is a ".." element, whether the path is complete or not.
    for (auto path : {"a/../../x", "..", "a/..", "a//../b", "/a/../b", "/.."})
        EXPECT_TRUE(aux::climbs_out(path)) << path;
    for (auto path : {"", "a/b", "./a..b/..c/d..", "/etc/passwd", "/", "..."})
        EXPECT_FALSE(aux::climbs_out(path)) << path;
}

TEST(path, normalize)
{
    struct row
    {
        std::string_view path, normal;
    };
    for (auto const& r : std::vector<row>{
             {"a/b/../c/", "a/c/"},
             {"a/./b", "a/b"},
             {"a/b/..", "a/b/.."},
             {"a/b/./", "a/b/"},
             {"a/b/../../c", "c"},
             {"a/b/c/../../d", "a/d"},
             {"../a", "a"},
             {"a//../b", "a/b"},
             {"/a/../b", "/b"},
             {"/../x", "/x"},
             {"/a/../../x", "/x"},
             {"a\\..\\b", "a\\..\\b"},
             {"", ""},
         })
    {
        EXPECT_EQ(aux::normalize_path(r.path), r.normal) << r.path;
    }
}

TEST(path, lexically_relative)
{
    struct row
    {
        std::string_view base, target, relative;
    };
    for (auto const& r : std::vector<row>{
             {"a/b/c", "a/d", "../../d"},
             {"a/b", "a/b/c", "c"},
             {"a/b", "a/b", ""},
             {"a/b/", "a/b", ""},
             {"a/b", "a", "../"},
             {"", "a/b", "a/b"},
             {"/x/y", "/x/z/w", "../z/w"},
         })
    {
        EXPECT_EQ(aux::lexically_relative(r.base, r.target), r.relative) << r.base << " -> " << r.target;
    }
}

TEST(path, remove_prefix)
{
    quillon::error_code ec;
    EXPECT_EQ(aux::remove_path_prefix("/a/b", "/a/b/c/./d", ec), "c/d");
    EXPECT_FALSE(ec);
    EXPECT_EQ(aux::remove_path_prefix("a", "a/b/../c", ec), "c");
    EXPECT_FALSE(ec);
    EXPECT_EQ(aux::remove_path_prefix("a", "a", ec), "");
    EXPECT_FALSE(ec);

    for (auto [base, path] : std::vector<pair>{{"a/b", "a/c/d"}, {"a", "a/../x"}, {"a/b", "a"}})
    {
        ec.clear();
        EXPECT_EQ(aux::remove_path_prefix(base, path, ec), "") << base << " " << path;
        EXPECT_EQ(ec, boost::system::errc::invalid_argument) << base << " " << path;
    }
}

TEST(path, complete_against_the_current_directory)
{
    auto const cwd = current_directory();
    EXPECT_EQ(aux::complete_path("/x/y"), "/x/y");
    EXPECT_EQ(aux::complete_path("./x"), cwd + "/x");
    EXPECT_EQ(aux::complete_path("x/y"), cwd + "/x/y");
    EXPECT_EQ(aux::complete_path("."), cwd);
    EXPECT_EQ(aux::complete_path(""), cwd);
    // Lexical: ".." stays for the caller to check.
    EXPECT_EQ(aux::to_native_long_path("a/../b"), cwd + "/a/../b");
    EXPECT_EQ(aux::to_native_long_path("/a/b"), "/a/b");
}

TEST(path, wide_path_to_utf8_drops_the_long_path_prefix)
{
    struct row
    {
        std::u16string wide;
        std::string utf8;
    };
    row const rows[] = {
        {u"\\\\?\\C:\\caf\u00e9", "C:\\caf\xc3\xa9"},
        {u"/home/caf\u00e9/\U0001f600", "/home/caf\xc3\xa9/\xf0\x9f\x98\x80"},
        {u"\\\\?\\", ""},
        // Only a leading prefix counts, and a UNC name is not one.
        {u"a\\\\?\\b", "a\\\\?\\b"},
        {u"\\\\server\\share", "\\\\server\\share"},
        {u"\\\\?", "\\\\?"},
        // An unpaired surrogate becomes U+FFFD instead of failing.
        {std::u16string(u"\\\\?\\x") + char16_t(0xd800), "x\xef\xbf\xbd"},
        {u"", ""},
    };
    for (auto const& r : rows) EXPECT_EQ(aux::wide_path_to_utf8(r.wide), r.utf8) << r.utf8;
}
