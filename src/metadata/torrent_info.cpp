// torrent_info: construction from an info dictionary or info-hashes, copying and the accessors
// that read the shared info section.
#include "quillon/torrent_info.hpp"

#include "quillon/bdecode.hpp"

#include <new>

namespace quillon {

// Failure is reported through ec, which the caller has to check: running out of memory does not
// leave this constructor as an exception.
torrent_info::torrent_info(bdecode_node const& info, error_code& ec, decode_limits const& limits)
{
    // A hostile section may ask for more memory than there is; that is a failed parse too.
    try
    {
        parse_info_section(info, ec, limits);
    }
    catch (std::bad_alloc const&)
    {
        // The parse may have stopped halfway through the file list, so the layout goes back to an
        // empty one.
        ec = errors::make_error_code(errors::no_memory);
        m_files = file_storage();
    }
}

// No info section is set here, so metadata() gives an empty vector.
torrent_info::torrent_info(info_hash_t const& info_hashes) : m_info_hash(info_hashes) {}

// Written out because of m_renamed_files: rename_file changes that layout in place, so sharing the
// pointer would let a rename in one copy show in the other. The info section is shared instead,
// and the positions into it hold for both copies. A new member has to be added to this list by
// hand, or copies silently get its default.
torrent_info::torrent_info(torrent_info const& other)
    : m_files(other.m_files),
      m_renamed_files(other.m_renamed_files ? std::make_shared<file_storage>(*other.m_renamed_files) : nullptr),
      m_urls(other.m_urls),
      m_web_seeds(other.m_web_seeds),
      m_nodes(other.m_nodes),
      m_similar_torrents(other.m_similar_torrents),
      m_owned_similar_torrents(other.m_owned_similar_torrents),
      m_collections(other.m_collections),
      m_owned_collections(other.m_owned_collections),
      m_merkle_tree(other.m_merkle_tree),
      m_piece_layers(other.m_piece_layers),
      m_info_section(other.m_info_section),
      m_comment(other.m_comment),
      m_created_by(other.m_created_by),
      m_creation_date(other.m_creation_date),
      m_info_hash(other.m_info_hash),
      m_piece_hashes(other.m_piece_hashes),
      m_info_section_size(other.m_info_section_size),
      m_ssl_cert_position(other.m_ssl_cert_position),
      m_ssl_cert_length(other.m_ssl_cert_length),
      m_flags(other.m_flags)
{}

// A move hands over the section together with the positions into it, so these still match
// afterwards.
torrent_info::torrent_info(torrent_info&& other) noexcept = default;
torrent_info& torrent_info::operator=(torrent_info&& other) noexcept = default;
torrent_info::~torrent_info() = default;

// The view points into the info section rather than at a copy, so it must not outlive that
// section.
std::string_view torrent_info::ssl_cert() const noexcept
{
    if ((m_flags & ssl_torrent) == 0) return {};
    return {section_at(m_ssl_cert_position), m_ssl_cert_length};
}

sha1_hash torrent_info::hash_for_piece(piece_index_t piece) const noexcept
{
    // Position 0 is the section's opening 'd': no "pieces" string, as in a v2-only torrent.
    if (m_piece_hashes == 0 || piece < piece_index_t(0) || piece >= piece_index_t(num_pieces())) return {};
    // Hashes lie back to back, 20 bytes each: piece 3 is read at m_piece_hashes + 60.
    auto const index = static_cast<std::uint32_t>(static_cast<int>(piece));
    return sha1_hash(section_at(m_piece_hashes + index * std::uint32_t(sha1_hash::size())));
}

std::span<char const> torrent_info::piece_layer(file_index_t file) const noexcept
{
    auto const index = static_cast<std::size_t>(static_cast<int>(file));
    // This check comes before the small-file case, so once free_piece_layers has run, even files
    // of one piece give an empty span.
    if (file < file_index_t(0) || index >= m_piece_layers.size() || m_files.pad_file_at(file)) return {};
    if (m_files.file_size(file) > m_files.piece_length()) return m_piece_layers[index];
    // A file no larger than a piece has a layer of one hash, which is its root, so the span covers
    // the 32 bytes of the root itself.
    char const* const root = m_files.root_ptr(file);
    if (root == nullptr) return {};
    return {root, sha256_hash::size()};
}

void torrent_info::free_piece_layers()
{
    // Swapping with an empty vector gives the memory back, which clear() would not. Spans handed
    // out by piece_layer for larger files dangle after this.
    std::vector<std::string>().swap(m_piece_layers);
    m_flags &= std::uint8_t(~piece_layers_loaded);
}

std::vector<sha1_hash> torrent_info::similar_torrents() const
{
    std::vector<sha1_hash> ret;
    ret.reserve(m_similar_torrents.size() + m_owned_similar_torrents.size());
    // Hashes from the info section are kept as positions and read out here; they come first,
    // followed by the owned ones.
    for (std::uint32_t const position : m_similar_torrents) ret.emplace_back(section_at(position));
    ret.insert(ret.end(), m_owned_similar_torrents.begin(), m_owned_similar_torrents.end());
    return ret;
}

std::vector<std::string> torrent_info::collections() const
{
    std::vector<std::string> ret;
    ret.reserve(m_collections.size() + m_owned_collections.size());
    // Unlike hashes, names vary in size, so each position is stored with its length.
    for (auto const& [position, length] : m_collections) ret.emplace_back(section_at(position), length);
    ret.insert(ret.end(), m_owned_collections.begin(), m_owned_collections.end());
    return ret;
}

void torrent_info::add_url_seed(std::string const& url, std::string const& auth,
                                web_seed_entry::headers_t const& extra_headers)
{
    // Appended without looking for duplicates; set_web_seeds replaces the whole list.
    m_web_seeds.emplace_back(url, auth, extra_headers);
}

void torrent_info::set_web_seeds(std::vector<web_seed_entry> seeds) { m_web_seeds = std::move(seeds); }

void torrent_info::add_node(std::pair<std::string, int> const& node) { m_nodes.push_back(node); }

std::vector<char> torrent_info::metadata() const
{
    // The result is a copy of the section's bytes, independent of this object's lifetime.
    if (!m_info_section) return {};
    return {m_info_section.get(), m_info_section.get() + m_info_section_size};
}

} // namespace quillon
