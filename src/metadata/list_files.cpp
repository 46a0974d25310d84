// The directory walk that collects the input files of a new torrent.
#include "quillon/list_files.hpp"

#include "quillon/aux/file_system.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/file_storage.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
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

// The names in one directory, "." and ".." left out, in the order the system lists them, and the
// directory's identity. Read whole and closed before the walk goes deeper, so that a deep tree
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
    return listing;
}

// add(relative path, size, flags, mtime) is called for every file that passes.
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
        // A link kept as a link would need its target, which the walk does not read: it is left out.
        if (link && attributes) return;

        file_flags_t file_flags{};
        if (attributes)
        {
            if ((status.mode & aux::file_status::hidden) != 0) file_flags |= file_storage::flag_hidden;
            if ((status.mode & aux::file_status::executable) != 0) file_flags |= file_storage::flag_executable;
        }
        m_add(relative, status.file_size, file_flags, status.mtime);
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
         [&](std::string const& path, std::int64_t size, file_flags_t file_flags, std::int64_t mtime) {
             files.emplace_back(path, size, file_flags, mtime, std::string());
         });
    return files;
}

void add_files(file_storage& fs, std::string const& file, create_flags_t flags)
{
    add_files(fs, file, file_predicate(), flags);
}

void add_files(file_storage& fs, std::string const& file, file_predicate const& predicate, create_flags_t flags)
{
    walk(file, predicate, flags,
         [&](std::string const& path, std::int64_t size, file_flags_t file_flags, std::int64_t mtime) {
             fs.add_file(path, size, file_flags, mtime);
         });
}

} // namespace quillon
