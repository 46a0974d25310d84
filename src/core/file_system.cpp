// File-system calls on whole paths, over statx, mkdir, unlink, renameat2 and link.
#include "quillon/aux/file_system.hpp"

#include "quillon/aux/last_error.hpp"
#include "quillon/aux/path.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::aux {

namespace {

using boost::system::errc::errc_t;

// Both stat paths share this, so they report the same flags. Only the owner's execute bit counts,
// and only on regular files: 0755 on a file sets executable, 0755 on a directory does not.
std::uint32_t mode_bits(unsigned type_and_permissions, bool link_itself) noexcept
{
    std::uint32_t mode = 0;
    if (S_ISDIR(type_and_permissions)) mode |= file_status::directory;
    if (S_ISREG(type_and_permissions) && (type_and_permissions & S_IXUSR)) mode |= file_status::executable;
    if (link_itself && S_ISLNK(type_and_permissions)) mode |= file_status::symlink;
    return mode;
}

// For kernels or sandboxes without statx.
void stat_file_fallback(std::string const& native, file_status& status, error_code& ec, bool no_follow)
{
    struct stat st
    {};
    // On failure status keeps its earlier values.
    if (::fstatat(AT_FDCWD, native.c_str(), &st, no_follow ? AT_SYMLINK_NOFOLLOW : 0) != 0)
    {
        ec = last_error();
        return;
    }
    status.file_size = st.st_size;
    status.atime = st.st_atim.tv_sec;
    status.mtime = st.st_mtim.tv_sec;
    // struct stat carries no birth time, so ctime is the inode change time here, while stat_file
    // prefers the birth time.
    status.ctime = st.st_ctim.tv_sec;
    status.mode = mode_bits(st.st_mode, no_follow);
}

// Without RENAME_NOREPLACE a file still moves safely: the link fails when the target exists.
void rename_file_by_link(std::string const& from, std::string const& to, error_code& ec, error_code const& rename_error)
{
    struct stat st
    {};
    // lstat looks at the link itself, so a symlink to a directory is not taken for a directory
    // below.
    if (::lstat(from.c_str(), &st) != 0)
    {
        ec = last_error();
        return;
    }
    // Directories cannot be hard-linked, so the caller gets the error of the original rename.
    if (S_ISDIR(st.st_mode))
    {
        ec = rename_error;
        return;
    }
    if (::link(from.c_str(), to.c_str()) != 0)
    {
        ec = last_error();
        return;
    }
    if (::unlink(from.c_str()) != 0)
    {
        // Save the error before the second unlink can overwrite errno. Removing the new name then
        // undoes the link, leaving the file under its old name.
        ec = last_error();
        ::unlink(to.c_str());
    }
}

} // namespace

void stat_file(std::string_view path, file_status& status, error_code& ec, int flags)
{
    ec.clear();
    auto const native = to_native_long_path(path);
    bool const no_follow = (flags & stat_no_follow) != 0;
    struct statx st
    {};
    if (::statx(AT_FDCWD, native.c_str(), no_follow ? AT_SYMLINK_NOFOLLOW : 0, STATX_BASIC_STATS | STATX_BTIME, &st)
        != 0)
    {
        // Only a missing system call leads to the fallback; other errors, such as a missing file,
        // are the answer itself.
        if (errno == ENOSYS)
        {
            stat_file_fallback(native, status, ec, no_follow);
        }
        else
        {
            ec = last_error();
        }
        return;
    }
    status.file_size = static_cast<std::int64_t>(st.stx_size);
    status.atime = st.stx_atime.tv_sec;
    status.mtime = st.stx_mtime.tv_sec;
    // The file system may not record birth times; the mask tells whether the field was filled in.
    status.ctime = (st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec : st.stx_ctime.tv_sec;
    status.mode = mode_bits(st.stx_mode, no_follow);
}

// False with a clear ec means the path is not there; false with ec set means it could not be
// determined, for example for lack of permission.
bool exists(std::string_view path, error_code& ec, int flags)
{
    file_status status;
    stat_file(path, status, ec, flags);
    if (!ec) return true;
    if (ec == errc_t::no_such_file_or_directory || ec == errc_t::filename_too_long || ec == errc_t::not_a_directory)
        ec.clear();
    return false;
}

// Works from the deepest existing parent downwards: for "a/b/c" with only "a" present, the call
// for "a/b" makes that directory first, then this one makes "c".
void create_directories(std::string_view path, error_code& ec)
{
    ec.clear();
    file_status status;
    stat_file(path, status, ec);
    if (!ec)
    {
        if (!(status.mode & file_status::directory)) ec = make_error_code(errc_t::file_exists);
        return;
    }
    if (ec != errc_t::no_such_file_or_directory) return;
    ec.clear();
    // A root has no parent to make it in, so the second stat just reports its state again.
    if (is_root_path(path))
    {
        stat_file(path, status, ec);
        return;
    }
    if (has_parent_path(path))
    {
        create_directories(parent_path(path), ec);
        if (ec) return;
    }
    if (::mkdir(to_native_long_path(path).c_str(), 0777) == 0) return;
    if (errno != EEXIST)
    {
        ec = last_error();
        return;
    }
    // Someone else made it meanwhile: fine when it is a directory.
    stat_file(path, status, ec);
    if (!ec && !(status.mode & file_status::directory)) ec = make_error_code(errc_t::file_exists);
}

// Handles files and empty directories; contents are not removed recursively.
void remove(std::string_view path, error_code& ec)
{
    ec.clear();
    auto native = to_native_long_path(path);
    while (!native.empty() && native.back() == '/') native.pop_back();
    if (::unlink(native.c_str()) == 0) return;
    // unlink reports EISDIR for a directory. When rmdir fails too, errno holds its more useful
    // reason, such as a directory that is not empty.
    if (errno == EISDIR && ::rmdir(native.c_str()) == 0) return;
    ec = last_error();
}

void rename(std::string_view from, std::string_view to, error_code& ec)
{
    ec.clear();
    auto const native_from = to_native_long_path(from);
    auto const native_to = to_native_long_path(to);
    // Without this, renaming a path to itself would fail because the target exists.
    if (native_from == native_to) return;
    if (::renameat2(AT_FDCWD, native_from.c_str(), AT_FDCWD, native_to.c_str(), RENAME_NOREPLACE) == 0) return;
    auto const rename_error = last_error();
    // EINVAL: this file system does not know the flag; ENOSYS: nor does the kernel.
    if (rename_error == errc_t::invalid_argument || rename_error == errc_t::function_not_supported)
        rename_file_by_link(native_from, native_to, ec, rename_error);
    else
        ec = rename_error;
}

} // namespace quillon::aux
