// Finds files whose paths collide (letter case ignored) and proposes unique paths for them.
#include "quillon/aux/resolve_duplicate_filenames.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "quillon/aux/path.hpp"
#include "quillon/aux/path_hash.hpp"
#include "quillon/aux/string_util.hpp"
#include "quillon/file_storage.hpp"

namespace quillon::aux {

namespace {

// Hash-only check: true when no file's path hash repeats a directory's or another file's.
bool all_paths_distinct(file_storage const& fs)
{
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(static_cast<std::size_t>(fs.num_files()) + fs.directories().size());
    fs.collect_path_hashes(seen);
    for (auto const i : fs.file_range())
        if (!seen.insert(fs.file_path_hash(i, {})).second) return false;
    return true;
}

// Who holds a path hash: a file (its index, length unused) or the first length bytes of
// directory k (owner -(k + 1)).
struct path_owner
{
    int owner;
    std::size_t length;
};

class path_table
{
public:
    path_table(file_storage const& fs, std::map<file_index_t, std::string> const& renamed)
        : m_fs(fs), m_renamed(renamed)
    {
        auto const& directories = fs.directories();
        m_owners.reserve(static_cast<std::size_t>(fs.num_files()) + directories.size());
        std::uint32_t const name_crc = path_hash_update(path_hash_start, fs.name());
        for (std::size_t k = 0; k < directories.size(); ++k)
        {
            int const owner = -static_cast<int>(k) - 1;
            std::string_view const directory = directories[k];
            std::uint32_t crc = directory.empty() ? name_crc : path_hash_update(name_crc, "/");
            std::size_t done = 0;
            // Every parent directory of this one is a path too.
            for (auto k_sep = directory.find('/'); k_sep != std::string_view::npos; k_sep = directory.find('/', done))
            {
                crc = path_hash_update(crc, directory.substr(done, k_sep - done));
                m_owners.emplace(path_hash_finish(crc), path_owner{owner, k_sep});
                crc = path_hash_update(crc, "/");
                done = k_sep + 1;
            }
            crc = path_hash_update(crc, directory.substr(done));
            m_owners.emplace(path_hash_finish(crc), path_owner{owner, directory.size()});
        }
    }

    bool contains(std::uint32_t hash) const { return m_owners.contains(hash); }

    void add_file(std::uint32_t hash, file_index_t index)
    {
        m_owners.emplace(hash, path_owner{static_cast<int>(index), 0});
    }

    // The first holder of hash whose path really equals path, letter case ignored.
    std::optional<path_owner> find_collision(std::uint32_t hash, std::string_view path) const
    {
        auto const [first, last] = m_owners.equal_range(hash);
        auto const found = std::find_if(first, last, [&](auto const& held) { return path_of(held.second) == path; });
        if (found == last) return std::nullopt;
        return found->second;
    }

private:
    struct folded_path
    {
        std::string text;
        bool operator==(std::string_view other) const noexcept { return string_equal_no_case(text, other); }
    };

    folded_path path_of(path_owner const& held) const
    {
        if (held.owner < 0)
        {
            auto const& directory = m_fs.directories()[static_cast<std::size_t>(-held.owner - 1)];
            return {combine_path(m_fs.name(), std::string_view(directory).substr(0, held.length))};
        }
        file_index_t const index(held.owner);
        auto const renamed = m_renamed.find(index);
        if (renamed != m_renamed.end()) return {renamed->second};
        return {m_fs.file_path(index)};
    }

    file_storage const& m_fs;
    std::map<file_index_t, std::string> const& m_renamed;
    std::unordered_multimap<std::uint32_t, path_owner> m_owners;
};

} // namespace

std::map<file_index_t, std::string> resolve_duplicate_filenames(file_storage const& fs, int max_duplicates,
                                                                error_code& ec)
{
    ec.clear();
    std::map<file_index_t, std::string> renamed;
    if (all_paths_distinct(fs)) return renamed;

    // Directories go in first, so a file named like a directory is the one renamed.
    path_table paths(fs, renamed);
    int taken_candidates = 0;
    for (auto const i : fs.file_range())
    {
        std::uint32_t const hash = fs.file_path_hash(i, {});
        if (!paths.contains(hash))
        {
            paths.add_file(hash, i);
            continue;
        }
        std::string const path = fs.file_path(i);
        auto const collision = paths.find_collision(hash, path);
        if (!collision)
        {
            paths.add_file(hash, i);
            continue;
        }
        if (collision->owner >= 0)
        {
            file_index_t const other(collision->owner);
            if (fs.pad_file_at(i) && fs.pad_file_at(other) && fs.file_size(i) == fs.file_size(other)) continue;
        }

        std::string const base = path_without_extension(path);
        std::string const extension = path_extension(path);
        std::string candidate;
        std::uint32_t candidate_hash = 0;
        for (int n = 1;; ++n)
        {
            char suffix[50];
            std::snprintf(suffix, sizeof(suffix), ".%d%s", n, extension.c_str());
            candidate = base + suffix;
            candidate_hash = path_hash(candidate);
            if (!paths.contains(candidate_hash)) break;
            if (++taken_candidates > max_duplicates)
            {
                ec = errors::make_error_code(errors::too_many_duplicate_filenames);
                return {};
            }
        }
        paths.add_file(candidate_hash, i);
        renamed.emplace(i, std::move(candidate));
    }
    return renamed;
}

} // namespace quillon::aux
