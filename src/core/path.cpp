// Lexical path routines and path completion.
#include "quillon/aux/path.hpp"

#include "quillon/aux/string_util.hpp"
#include "quillon/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/system/system_error.hpp>
#include <unistd.h>

namespace quillon::aux {

namespace {

// Splits, joins, compares and normalizes paths as text, without looking at whether they exist;
// complete_path alone asks the system, for the working directory. The split functions return views
// into their argument, which must outlive them, while the other results are owned strings. Most
// routines ignore one trailing separator through drop_trailing_separator. combine_path_checked and
// remove_path_prefix report paths that leave their base through ec, whereas complete_path throws.
constexpr char separator = '/';

std::string_view drop_trailing_separator(std::string_view path) noexcept
{
    if (!path.empty() && path.back() == separator) path.remove_suffix(1);
    return path;
}

error_code invalid_argument() noexcept { return make_error_code(boost::system::errc::invalid_argument); }

} // namespace

std::pair<std::string_view, std::string_view> split_path_first(std::string_view path) noexcept
{
    return split_path_first(path, 0);
}

std::pair<std::string_view, std::string_view> split_path_first(std::string_view path, std::size_t position) noexcept
{
    if (!path.empty() && path.front() == separator)
    {
        path.remove_prefix(1);
        // position counts from the original start, so it moves down with the removed separator.
        // For "/ab/cd", position 3 becomes 2 and splits into "ab" and "cd"; position 4 becomes 3,
        // finds no separator and returns "ab/cd" whole.
        position = position > 0 ? position - 1 : 0;
    }
    auto const k = path.find(separator, position);
    if (k == std::string_view::npos) return {path, {}};
    return {path.substr(0, k), path.substr(k + 1)};
}

std::pair<std::string_view, std::string_view> split_path_last(std::string_view path) noexcept
{
    path = drop_trailing_separator(path);
    auto const k = path.rfind(separator);
    if (k == std::string_view::npos) return {{}, path};
    return {path.substr(0, k), path.substr(k + 1)};
}

std::string parent_path(std::string_view path)
{
    if (path.empty() || is_root_path(path)) return {};
    auto const k = drop_trailing_separator(path).rfind(separator);
    if (k == std::string_view::npos) return {};
    // The parent keeps its separator, so "/a/b/" gives "/a/" and "/a" gives "/" rather than an
    // empty string.
    return std::string(path.substr(0, k + 1));
}

bool has_parent_path(std::string_view path) noexcept
{
    if (path.empty() || is_root_path(path)) return false;
    return drop_trailing_separator(path).find(separator) != std::string_view::npos;
}

std::string filename(std::string_view path) { return std::string(split_path_last(path).second); }

std::string file_extension(std::string_view path)
{
    // The index is unsigned, so it is tested before it is lowered; a test for i >= 0 would not end
    // the loop.
    for (auto i = path.size(); i-- > 0;)
    {
        if (path[i] == separator) break;
        if (path[i] == '.') return std::string(path.substr(i));
    }
    return {};
}

std::string remove_extension(std::string_view path)
{
    auto const dot = path.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(path);
    auto const sep = path.rfind(separator);
    // A dot before the last separator belongs to a directory: "a.b/c" stays unchanged.
    if (sep != std::string_view::npos && sep > dot) return std::string(path);
    return std::string(path.substr(0, dot));
}

bool is_root_path(std::string_view path) noexcept { return path.size() == 1 && path.front() == separator; }

bool is_complete(std::string_view path) noexcept { return !path.empty() && path.front() == separator; }

bool path_equal(std::string_view a, std::string_view b) noexcept
{
    return drop_trailing_separator(a) == drop_trailing_separator(b);
}

std::strong_ordering compare_path(std::string_view a, std::string_view b) noexcept
{
    // Comparing elements one by one is comparing bytes with the separator below every other byte.
    auto const [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    // When one path runs out, it is a prefix of the other, and the shorter sorts first.
    if (ia == a.end() || ib == b.end()) return a.size() <=> b.size();
    // In plain byte order '.' comes before '/', which would put "a.b" ahead of "a/b". Ranking the
    // separator lowest puts "a/b" first, as its first element "a" is a prefix of "a.b".
    if (*ia == separator) return std::strong_ordering::less;
    if (*ib == separator) return std::strong_ordering::greater;
    return static_cast<unsigned char>(*ia) <=> static_cast<unsigned char>(*ib);
}

void append_path(std::string& path, std::string_view element)
{
    if (path.empty() || path == ".")
    {
        path = element;
        return;
    }
    if (element.empty()) return;
    if (path.back() != separator) path += separator;
    path += element;
}

std::string combine_path(std::string_view base, std::string_view relative)
{
    if (base.empty() || base == ".") return std::string(relative);
    if (relative.empty() || relative == ".") return std::string(base);
    std::string result;
    result.reserve(base.size() + 1 + relative.size());
    result += base;
    if (base.back() != separator) result += separator;
    result += relative;
    return result;
}

bool climbs_out(std::string_view path) noexcept
{
    for (auto rest = path; !rest.empty();)
    {
        auto const [element, tail] = split_string(rest, separator);
        // Any ".." element counts, even in "a/../b" where the result would stay inside; a name
        // such as "a..b" does not.
        if (element == "..") return true;
        rest = tail;
    }
    return false;
}

std::string combine_path_checked(std::string_view base, std::string_view relative, error_code& ec)
{
    if (is_complete(relative) || climbs_out(relative))
    {
        ec = invalid_argument();
        return {};
    }
    // Success clears ec here, while remove_path_prefix leaves it as it was, so its callers must
    // pass in a clean one.
    ec.clear();
    return combine_path(base, relative);
}

std::string normalize_path(std::string_view path)
{
    // Between elements out is empty or ends in a separator; a ".." never climbs above the root.
    std::string out;
    out.reserve(path.size());
    // This is the shortest length a ".." may cut out down to, which preserves the leading
    // separator of a complete path.
    std::size_t const root = is_complete(path) ? 1 : 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < path.size(); ++i)
    {
        if (path[i] != separator)
        {
            out += path[i];
            continue;
        }
        // The element's bytes are already in out when its separator arrives, so "." and ".." have
        // to be taken off again. The separator is then not added, since what remains is empty or
        // already ends in one.
        auto const element = path.substr(start, i - start);
        start = i + 1;
        if (element == ".")
        {
            out.pop_back();
        }
        else if (element == "..")
        {
            out.resize(out.size() - 2);
            if (out.size() > root)
            {
                // The search starts at size - 2 to pass over the separator that ends out. For
                // "a/b/../c", out is "a/b/" after losing the dots; the search from 2 finds the
                // separator at 1, leaving "a/", and the result is "a/c".
                auto const k = out.size() >= 2 ? out.rfind(separator, out.size() - 2) : std::string::npos;
                out.resize(std::max(k == std::string::npos ? 0 : k + 1, root));
            }
        }
        else
        {
            out += separator;
        }
    }
    return out;
}

std::string lexically_relative(std::string_view base, std::string_view target)
{
    // A trailing separator left on base would be counted as one more level below.
    base = drop_trailing_separator(base);
    target = drop_trailing_separator(target);
    while (!base.empty())
    {
        auto const [base_head, base_tail] = split_string(base, separator);
        auto const [target_head, target_tail] = split_string(target, separator);
        if (base_head != target_head) break;
        base = base_tail;
        target = target_tail;
    }
    // What is left of base after the common elements needs one "../" per element, one more than
    // its separators. From "a/b/c" to "a/d", "b/c" remains, giving "../../d".
    auto const steps = base.empty() ? 0 : std::count(base.begin(), base.end(), separator) + 1;
    std::string result;
    result.reserve(static_cast<std::size_t>(steps) * 3 + target.size());
    for (auto i = steps; i > 0; --i) result += "../";
    result += target;
    return result;
}

std::string remove_path_prefix(std::string_view base, std::string_view path, error_code& ec)
{
    while (!base.empty())
    {
        auto const [base_element, base_rest] = split_path_first(base);
        auto const [path_element, path_rest] = split_path_first(path);
        // Comparing whole elements keeps "/ab" from passing as a prefix of "/abc".
        if (base_element != path_element)
        {
            ec = invalid_argument();
            return {};
        }
        base = base_rest;
        path = path_rest;
    }
    std::vector<std::string_view> elements;
    while (!path.empty())
    {
        auto const [element, rest] = split_path_first(path);
        if (element.empty()) break;
        path = rest;
        if (element == ".") continue;
        if (element == "..")
        {
            // With nothing left to pop, ".." would climb into the prefix. For base "/a",
            // "/a/b/../c" gives "c" but "/a/../x" fails.
            if (elements.empty())
            {
                ec = invalid_argument();
                return {};
            }
            elements.pop_back();
            continue;
        }
        elements.push_back(element);
    }
    std::string result;
    for (auto const element : elements) append_path(result, element);
    return result;
}

std::string complete_path(std::string_view path)
{
    if (is_complete(path)) return std::string(path);
    // For "." alone the rest is empty, and combine_path then returns the working directory itself.
    if (auto const [first, rest] = split_path_first(path); first == ".") path = rest;
    // Given a null buffer, getcwd allocates the result with malloc, so it must be released with
    // free; the unique_ptr does so even if combine_path throws.
    std::unique_ptr<char, decltype(&std::free)> const cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) throw boost::system::system_error(errno, boost::system::generic_category());
    return combine_path(cwd.get(), path);
}

std::string to_native_long_path(std::string_view path) { return complete_path(path); }

std::string wide_path_to_utf8(std::u16string_view path)
{
    constexpr std::u16string_view long_path_prefix = u"\\\\?\\";
    if (path.starts_with(long_path_prefix)) path.remove_prefix(long_path_prefix.size());
    return wide_to_utf8(path);
}

} // namespace quillon::aux
