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

// Who holds a path: a file (its index) or a directory (-1). Paths are kept letter case folded,
// so that names sharing a path hash cost one lookup each rather than a scan of the others.
class path_table
{
public:
    path_table(file_storage const& fs)
    {
        auto const& directories = fs.directories();
        m_hashes.reserve(static_cast<std::size_t>(fs.num_files()) + directories.size());
        m_owners.reserve(static_cast<std::size_t>(fs.num_files()) + directories.size());
        std::uint32_t const name_crc = path_hash_update(path_hash_start, fs.name());
        for (std::string_view const directory : directories)
        {
            std::string const path = combine_path(fs.name(), directory);
            std::size_t const root_length = path.size() - directory.size();
            std::uint32_t crc = directory.empty() ? name_crc : path_hash_update(name_crc, "/");
            std::size_t done = 0;
            // Every parent directory of this one is a path too.
            for (auto k_sep = directory.find('/'); k_sep != std::string_view::npos; k_sep = directory.find('/', done))
            {
                crc = path_hash_update(crc, directory.substr(done, k_sep - done));
                add(path_hash_finish(crc), std::string_view(path).substr(0, root_length + k_sep), -1);
                crc = path_hash_update(crc, "/");
                done = k_sep + 1;
            }
            crc = path_hash_update(crc, directory.substr(done));
            add(path_hash_finish(crc), path, -1);
        }
    }

    bool contains(std::uint32_t hash) const { return m_hashes.contains(hash); }

    void add_file(std::uint32_t hash, std::string_view path, file_index_t index)
    {
        add(hash, path, static_cast<int>(index));
    }

    // The holder of a path equal to this one, letter case ignored.
    std::optional<int> find_collision(std::string_view path) const
    {
        auto const found = m_owners.find(folded(path));
        if (found == m_owners.end()) return std::nullopt;
        return found->second;
    }

private:
    static std::string folded(std::string_view path)
    {
        std::string ret(path);
        for (char& c : ret) c = to_lower(c);
        return ret;
    }

    // The first holder of a path keeps it.
    void add(std::uint32_t hash, std::string_view path, int owner)
    {
        m_hashes.insert(hash);
        m_owners.try_emplace(folded(path), owner);
    }

    std::unordered_set<std::uint32_t> m_hashes;
    std::unordered_map<std::string, int> m_owners;
};

} // namespace

std::map<file_index_t, std::string> resolve_duplicate_filenames(file_storage const& fs, int max_duplicates,
                                                                error_code& ec)
{
    ec.clear();
    std::map<file_index_t, std::string> renamed;
    if (all_paths_distinct(fs)) return renamed;

    // Directories go in first, so a file named like a directory is the one renamed.
    path_table paths(fs);
    int taken_candidates = 0;
    for (auto const i : fs.file_range())
    {
        std::uint32_t const hash = fs.file_path_hash(i, {});
        if (!paths.contains(hash))
        {
            paths.add_file(hash, fs.file_path(i), i);
            continue;
        }
        std::string const path = fs.file_path(i);
        auto const collision = paths.find_collision(path);
        if (!collision)
        {
            paths.add_file(hash, path, i);
            continue;
        }
        if (*collision >= 0)
        {
            file_index_t const other(*collision);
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
        paths.add_file(candidate_hash, candidate, i);
        renamed.emplace(i, std::move(candidate));
    }
    return renamed;
}

} // namespace quillon::aux
