// Rewrites symlink targets so that every link points inside the torrent, or at itself.
#include "quillon/file_storage.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "quillon/aux/path.hpp"

namespace quillon {

namespace {

// The torrent's files and directories by their path below the root, built on the first symlink.
class torrent_paths
{
public:
    explicit torrent_paths(file_storage const& fs) : m_directories(fs.directories())
    {
        std::sort(m_directories.begin(), m_directories.end());
        m_files.reserve(static_cast<std::size_t>(fs.num_files()));
        // On duplicate paths the first file wins.
        for (auto const i : fs.file_range()) m_files.emplace(fs.path_below_root(i), i);
    }

    std::optional<file_index_t> file_at(std::string const& path) const
    {
        auto const found = m_files.find(path);
        if (found == m_files.end()) return std::nullopt;
        return found->second;
    }

    // A directory of a file, or a parent of one.
    bool is_directory(std::string_view path) const
    {
        for (auto i = std::lower_bound(m_directories.begin(), m_directories.end(), path);
             i != m_directories.end() && i->starts_with(path); ++i)
        {
            if (i->size() == path.size() || (*i)[path.size()] == '/') return true;
        }
        return false;
    }

    bool is_file_or_directory(std::string const& path) const { return file_at(path) || is_directory(path); }

private:
    std::vector<std::string> m_directories;
    std::unordered_map<std::string, file_index_t> m_files;
};

} // namespace

void file_storage::resolve_symlink_targets()
{
    std::optional<torrent_paths> paths;
    // Links that other links may lead through, by the link's path below the root.
    std::unordered_map<std::string, std::string> directory_links;
    std::vector<file_index_t> unresolved;

    auto const is_symlink = [this](file_index_t i) { return bool(entry(i).symlink_attribute); };

    for (auto const i : file_range())
    {
        if (!is_symlink(i)) continue;
        if (!paths) paths.emplace(*this);
        auto const& file = entry(i);
        std::string& target = m_symlink_targets[file.symlink_index];
        std::string link = path_below_root(i);

        if (aux::is_complete(target))
        {
            target = std::move(link);
            continue;
        }
        if (auto const linked = paths->file_at(target))
        {
            if (is_symlink(*linked)) directory_links.emplace(std::move(link), target);
            continue;
        }
        if (paths->is_directory(target))
        {
            directory_links.emplace(std::move(link), target);
            continue;
        }
        if (file.directory_index != aux::stored_file_entry::absolute_path
            && file.directory_index != aux::stored_file_entry::no_directory)
        {
            // A relative target starts at the link's own directory.
            std::string beside =
                aux::combine_path(m_directories[static_cast<std::size_t>(file.directory_index)], target);
            if (paths->is_directory(beside))
            {
                target = beside;
                directory_links.emplace(std::move(link), std::move(beside));
                continue;
            }
            if (auto const linked = paths->file_at(beside))
            {
                target = beside;
                if (is_symlink(*linked)) directory_links.emplace(std::move(link), std::move(beside));
                continue;
            }
        }
        directory_links.emplace(std::move(link), target);
        unresolved.push_back(i);
    }

    // Follow the links through the targets' leading directories; each link once, so loops end.
    for (auto const i : unresolved)
    {
        std::string target = m_symlink_targets[entry(i).symlink_index];
        std::unordered_set<std::string_view> traversed;
        bool resolved = true;
        for (std::size_t element_end = target.find('/'); element_end != std::string::npos;)
        {
            std::string_view const prefix(target.data(), element_end);
            if (paths->is_directory(prefix))
            {
                element_end = target.find('/', element_end + 1);
                continue;
            }
            auto const link = directory_links.find(std::string(prefix));
            if (link == directory_links.end() || !traversed.insert(link->first).second)
            {
                resolved = false;
                break;
            }
            target = aux::combine_path(link->second, std::string_view(target).substr(element_end + 1));
            element_end = target.find('/');
        }
        if (!resolved || !paths->is_file_or_directory(target))
            m_symlink_targets[entry(i).symlink_index] = path_below_root(i);
    }
}

} // namespace quillon
