// Lexical path routines on UTF-8 engine paths ('/' separates elements), and their completion.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "quillon/error_code.hpp"

namespace quillon::aux {

// (first element, rest), one leading separator ignored; (path, empty) without a separator. With a
// position, the separator search starts there, counted in the caller's path.
std::pair<std::string_view, std::string_view> split_path_first(std::string_view path) noexcept;
std::pair<std::string_view, std::string_view> split_path_first(std::string_view path, std::size_t position) noexcept;

// (parent, last element), one trailing separator ignored; (empty, path) without a separator.
std::pair<std::string_view, std::string_view> split_path_last(std::string_view path) noexcept;

// The path without its last element, keeping the separator that ends it: a/b/c gives a/b/.
std::string parent_path(std::string_view path);
bool has_parent_path(std::string_view path) noexcept;

// The last element; for a path ending in a separator, the element before it.
std::string filename(std::string_view path);

// From the last '.' of the last element to the end, empty without one; .bashrc is its own extension.
std::string file_extension(std::string_view path);
// The path before the last '.' of its last element, unless that '.' begins the path.
std::string remove_extension(std::string_view path);
inline constexpr auto& path_extension = file_extension;
inline constexpr auto& path_without_extension = remove_extension;

// "/" is the only root; a complete path begins with '/'.
bool is_root_path(std::string_view path) noexcept;
bool is_complete(std::string_view path) noexcept;

// Equal bytes once one trailing separator is dropped from each: a/b/ equals a/b.
bool path_equal(std::string_view a, std::string_view b) noexcept;

// Orders paths element by element, so that a/b sorts before a.b and a-b: the order of file lists.
std::strong_ordering compare_path(std::string_view a, std::string_view b) noexcept;

// Appends element after a '/'; an empty or "." path becomes the element, an empty element changes nothing.
void append_path(std::string& path, std::string_view element);
// Joins with '/'; an empty or "." side gives the other one.
std::string combine_path(std::string_view base, std::string_view relative);

// Whether the path holds a ".." element: joined under a base, it could lead out of it.
bool climbs_out(std::string_view path) noexcept;

// Joins a relative path taken from outside input (metadata, resume data, a rename request) under
// base. Fails with invalid_argument when relative is complete or climbs out, so that the result
// never leaves base.
std::string combine_path_checked(std::string_view base, std::string_view relative, error_code& ec);

// Drops "." elements and resolves ".." elements against the element before them; only elements
// followed by a separator are looked at, so a trailing "." or ".." stays. The root is kept.
std::string normalize_path(std::string_view path);

// The path leading from base to target with "../" steps: base a/b/c, target a/d gives ../../d.
std::string lexically_relative(std::string_view base, std::string_view target);

// What follows base in path, normalised; invalid_argument when base is no element-wise prefix of
// path or a ".." climbs above it. ec is left alone on success.
std::string remove_path_prefix(std::string_view base, std::string_view path, error_code& ec);

// The path made absolute against the current directory; throws system_error (generic errno) when
// the current directory cannot be read.
std::string complete_path(std::string_view path);

// The form every file-system call receives: the completed UTF-8 path. Lexical only: "." and ".."
// reach the system unchanged unless the caller normalised the path.
std::string to_native_long_path(std::string_view path);

// A wide (UTF-16) path as an engine path: a leading "\\?\" long-path prefix is removed and the rest
// converted with wide_to_utf8, so an unpaired surrogate becomes U+FFFD.
std::string wide_path_to_utf8(std::u16string_view path);

} // namespace quillon::aux
