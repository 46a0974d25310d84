// Finds files of other torrents whose content is provably the same as files of this one, so that
// the check can link them instead of downloading them again.
#pragma once

#include "quillon/sha1_hash.hpp"
#include "quillon/strong_typedef.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {
class torrent_info;
class renamed_files;
} // namespace quillon

namespace quillon::aux {

class file_link_resolver
{
public:
    explicit file_link_resolver(std::shared_ptr<torrent_info const> ti);

    // Records links to files of another torrent: by Merkle root when both have v2 hashes, then by
    // size and v1 piece hashes when both have v1 hashes and one piece length.
    void match(std::shared_ptr<torrent_info const> const& other, renamed_files const& other_renames,
               std::string_view other_save_path);

    // One path per file of this torrent; empty where no link was found.
    std::vector<std::string> const& links() const noexcept { return m_links; }

private:
    void match_v2(torrent_info const& other, renamed_files const& renames, std::string_view save_path);
    void match_v1(torrent_info const& other, renamed_files const& renames, std::string_view save_path);

    std::shared_ptr<torrent_info const> m_torrent_file;
    std::vector<std::string> m_links;
    // Ordered, so that among equal keys the lowest file index comes first.
    std::multimap<std::int64_t, file_index_t> m_size_map;
    std::multimap<sha256_hash, file_index_t> m_root_map;
};

} // namespace quillon::aux
