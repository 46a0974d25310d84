// The directory walk that collects the input files of a new torrent.
#include "quillon/list_files.hpp"

#include "quillon/aux/file_system.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/file_storage.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon {

namespace {

struct directory_id
{
    dev_t device;
    ino_t inode;

    bool operator==(directory_id const&) const = default;
};

// The names in one directory, "." and ".." left out, sorted by bytes so that walks repeat whatever
// order the system lists them in, and the directory's identity. Read whole and closed before the walk goes deeper, so that a deep tree
// holds no more than one listing open.
struct directory_listing
{
    bool opened = false;
    directory_id id{};
    std::vector<std::string> names;
};

directory_listing read_directory(std::string const& path)
{
    directory_listing listing;
    DIR* const dir = ::opendir(aux::to_native_long_path(path).c_str());
    if (dir == nullptr) return listing;
    struct ::stat st
    {};
    if (::fstat(::dirfd(dir), &st) == 0)
    {
        listing.opened = true;
        listing.id = {st.st_dev, st.st_ino};
        // A listing that ends in an error keeps what it read, as one that ends normally.
        while (dirent const* entry = ::readdir(dir))
        {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            listing.names.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    std::sort(listing.names.begin(), listing.names.end());
    return listing;
}

std::optional<std::string> read_link(std::string const& path)
{
    std::string target(256, '\0');
    for (;;)
    {
        auto const n = ::readlink(aux::to_native_long_path(path).c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size())
        {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        // A target that fills the buffer may have been cut short.
        target.resize(target.size() * 2);
    }
}

// Appends the elements of `path` ("." dropped, ".." taking one back); false when a ".." would
// climb above where `elements` started.
bool walk_elements(std::vector<std::string_view>& elements, std::string_view path)
{
    while (!path.empty())
    {
        auto const [element, rest] = aux::split_path_first(path);
        path = rest;
        if (element.empty() || element == ".") continue;
        if (element != "..")
        {
            elements.push_back(element);
            continue;
        }
        if (elements.empty()) return false;
        elements.pop_back();
    }
    return true;
}

// Where a link at `link` (a walk path, its first element the torrent's root) leads, as a path below
// the root, read lexically from the walk's base; nothing when it leads to the root itself or out of
// the tree, so that a torrent never carries a link to the creator's other files.
std::optional<std::string> target_below_root(std::string_view link, std::string_view target, std::string_view base)
{
    // A single-file torrent has nothing below its root for a link to lead to.
    auto const root_end = link.find('/');
    if (root_end == std::string_view::npos) return std::nullopt;

    std::vector<std::string_view> elements;
    if (aux::is_complete(target))
    {
        if (!target.starts_with(base)) return std::nullopt;
        target.remove_prefix(base.size());
        // The base may end in a separator or not; an absolute target must continue with one.
        if (!base.ends_with('/') && !target.starts_with('/')) return std::nullopt;
    }
    else
    {
        // Relative targets start from the link's own directory.
        walk_elements(elements, link.substr(0, link.rfind('/')));
    }
    if (!walk_elements(elements, target)) return std::nullopt;
    if (elements.size() < 2 || elements.front() != link.substr(0, root_end)) return std::nullopt;
    std::string below;
    for (auto it = elements.begin() + 1; it != elements.end(); ++it)
    {
        if (!below.empty()) below += '/';
        below += *it;
    }
    return below;
}

// add(relative path, size, flags, mtime, symlink target) is called for every file that passes.
template <typename Add>
class walker
{
public:
    walker(file_predicate const& predicate, create_flags_t flags, Add& add)
        : m_predicate(predicate), m_flags(flags), m_add(add)
    {}

    void walk(std::string const& file)
    {
        std::string const complete = aux::complete_path(file);
        m_base = aux::parent_path(complete);
        visit(aux::filename(complete));
    }

private:
    void visit(std::string const& relative)
    {
        std::string const full = aux::combine_path(m_base, relative);
        if (m_predicate && !m_predicate(full)) return;

        bool const keep_links = bool(m_flags & create_flags::symlinks);
        aux::file_status status;
        error_code ec;
        aux::stat_file(full, status, ec, keep_links ? aux::stat_no_follow : 0);
        if (ec) return;

        bool const link = (status.mode & aux::file_status::symlink) != 0;
        if ((status.mode & aux::file_status::directory) != 0 && !link)
        {
            visit_directory(full, relative);
            return;
        }

        bool const attributes = !(m_flags & create_flags::no_attributes);
        if (link && attributes)
        {
            auto const target = read_link(full);
            if (!target) return;
            auto const below = target_below_root(relative, *target, m_base);
            if (!below) return;
            m_add(relative, 0, file_storage::flag_symlink, status.mtime, *below);
            return;
        }

        file_flags_t file_flags{};
        if (attributes)
        {
            if ((status.mode & aux::file_status::hidden) != 0) file_flags |= file_storage::flag_hidden;
            if ((status.mode & aux::file_status::executable) != 0) file_flags |= file_storage::flag_executable;
        }
        m_add(relative, status.file_size, file_flags, status.mtime, std::string_view());
    }

    void visit_directory(std::string const& full, std::string const& relative)
    {
        directory_listing listing = read_directory(full);
        if (!listing.opened) return;
        // A link followed back to a directory being walked would repeat it without end.
        for (auto const& ancestor : m_open_directories)
            if (ancestor == listing.id) return;

        m_open_directories.push_back(listing.id);
        for (auto const& name : listing.names) visit(relative + '/' + name);
        m_open_directories.pop_back();
    }

    file_predicate const& m_predicate;
    create_flags_t const m_flags;
    Add& m_add;
    std::string m_base;
    std::vector<directory_id> m_open_directories;
};

template <typename Add>
void walk(std::string const& file, file_predicate const& predicate, create_flags_t flags, Add add)
{
    walker<Add>(predicate, flags, add).walk(file);
}

} // namespace

std::vector<create_file_entry> list_files(std::string const& file, create_flags_t flags)
{
    return list_files(file, file_predicate(), flags);
}

std::vector<create_file_entry> list_files(std::string const& file, file_predicate const& predicate,
                                          create_flags_t flags)
{
    std::vector<create_file_entry> files;
    walk(file, predicate, flags,
         [&](std::string const& path, std::int64_t size, file_flags_t file_flags, std::int64_t mtime,
             std::string_view symlink) { files.emplace_back(path, size, file_flags, mtime, std::string(symlink)); });
    return files;
}

void add_files(file_storage& fs, std::string const& file, create_flags_t flags)
{
    add_files(fs, file, file_predicate(), flags);
}

void add_files(file_storage& fs, std::string const& file, file_predicate const& predicate, create_flags_t flags)
{
    walk(file, predicate, flags,
         [&](std::string const& path, std::int64_t size, file_flags_t file_flags, std::int64_t mtime,
             std::string_view symlink) { fs.add_file(path, size, file_flags, mtime, symlink); });
}

} // namespace quillon
