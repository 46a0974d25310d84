// Rewrites symlink targets so that every link points inside the torrent, or at itself.
#include "quillon/file_storage.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quillon/aux/path.hpp"

namespace quillon {

namespace {

// The torrent's files and directories by their path below the root, built on the first symlink.
class torrent_paths
{
public:
    // Views into fs's directory texts, which stay unchanged while the links are resolved.
    explicit torrent_paths(file_storage const& fs)
    {
        // Each directory and every parent of it, found in one lookup.
        for (std::string const& directory : fs.directories())
        {
            std::string_view const path(directory);
            for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
                m_directory_paths.insert(path.substr(0, slash));
            m_directory_paths.insert(path);
        }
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
    bool is_directory(std::string_view path) const { return m_directory_paths.contains(path); }

    bool is_file_or_directory(std::string const& path) const { return file_at(path) || is_directory(path); }

private:
    std::unordered_set<std::string_view> m_directory_paths;
    std::unordered_map<std::string, file_index_t> m_files;
};

// A link other links may lead through: its target as stored, and once followed, the target
// resolved (nothing while it is being followed or when it failed).
struct directory_link
{
    explicit directory_link(std::string target_) : target(std::move(target_)) {}

    std::string target;
    bool followed = false;
    std::optional<std::string> resolved;
};

using directory_link_map = std::unordered_map<std::string, directory_link>;

// Resolves the leading elements of targets through directories and links. A link met as a
// leading element is resolved whole, once, and remembered, so a chain of links costs its
// length rather than its length for every link that leads into it. No recursion: a chain may
// be as long as the torrent has files.
class link_walker
{
public:
    link_walker(torrent_paths const& paths, directory_link_map& links) : m_paths(paths), m_links(links) {}

    // The target with every leading element a directory, or nothing when a link loops or an
    // element is neither.
    std::optional<std::string> walk(std::string const& target)
    {
        std::vector<frame>& stack = m_stack;
        stack.clear();
        stack.push_back({nullptr, target, 0});
        stack.back().element_end = next_end(stack.back(), 0);
        for (;;)
        {
            frame& top = stack.back();
            if (top.element_end == std::string::npos)
            {
                // This walk ends: remember it for its link and hand it to the walk below.
                std::optional<std::string> result;
                if (!top.failed) result = std::move(top.target);
                if (top.link != nullptr) top.link->resolved = result;
                stack.pop_back();
                if (stack.empty()) return result;
                substitute(stack.back(), result);
                continue;
            }
            std::string_view const prefix(top.target.data(), top.element_end);
            if (m_paths.is_directory(prefix))
            {
                top.element_end = next_end(top, top.element_end + 1);
                continue;
            }
            auto const link = m_links.find(std::string(prefix));
            if (link == m_links.end())
            {
                fail(top);
                continue;
            }
            if (link->second.followed)
            {
                substitute(top, link->second.resolved);
                continue;
            }
            // Followed from here on, so that meeting it again before it resolves ends the loop.
            link->second.followed = true;
            frame next{&link->second, link->second.target, 0};
            next.element_end = next_end(next, 0);
            stack.push_back(std::move(next));
        }
    }

private:
    struct frame
    {
        // Null for the walk asked for, which leaves its last element alone.
        directory_link* link;
        std::string target;
        std::size_t element_end;
        bool failed = false;
    };

    // The end of the next element to resolve from `from` on; a link's own target is resolved
    // up to and including its last element.
    static std::size_t next_end(frame const& f, std::size_t from)
    {
        std::size_t const slash = f.target.find('/', from);
        if (slash != std::string::npos || f.link == nullptr || f.target.empty()) return slash;
        return from <= f.target.size() ? f.target.size() : std::string::npos;
    }

    static void fail(frame& f)
    {
        f.failed = true;
        f.element_end = std::string::npos;
    }

    // Puts a resolved link in place of the leading element just met, and starts over.
    static void substitute(frame& f, std::optional<std::string> const& resolved)
    {
        if (!resolved) return fail(f);
        std::string_view const rest =
            f.element_end < f.target.size() ? std::string_view(f.target).substr(f.element_end + 1) : std::string_view();
        f.target = aux::combine_path(*resolved, rest);
        f.element_end = next_end(f, 0);
    }

    torrent_paths const& m_paths;
    directory_link_map& m_links;
    // Reused by every walk.
    std::vector<frame> m_stack;
};

} // namespace

void file_storage::resolve_symlink_targets()
{
    std::optional<torrent_paths> paths;
    // Links that other links may lead through, by the link's path below the root.
    directory_link_map directory_links;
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
        // A relative target starts at the link's own directory (for a link in the root, that
        // was the look-up above).
        if (file.directory_index != aux::stored_file_entry::absolute_path
            && file.directory_index != aux::stored_file_entry::no_directory
            && !m_directories[static_cast<std::size_t>(file.directory_index)].empty())
        {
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

    // Follow the links through the targets' leading directories. A link met again while its own
    // target is being followed is a loop, and fails. Each link's target is followed once and
    // remembered, so chains of links cost no more than their length.
    link_walker walker(*paths, directory_links);
    for (auto const i : unresolved)
    {
        auto const target = walker.walk(m_symlink_targets[entry(i).symlink_index]);
        if (!target || !paths->is_file_or_directory(*target))
            m_symlink_targets[entry(i).symlink_index] = path_below_root(i);
    }
}

} // namespace quillon
