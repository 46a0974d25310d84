// The v2 hash picker: piece-layer hashes asked for in groups of 512 pieces, block hashes of failed
// pieces asked for first, replies proven into the files' Merkle trees, and computed block hashes judged.
#include "quillon/aux/hash_picker.hpp"

#include <algorithm>

#include "quillon/aux/merkle.hpp"
#include "quillon/aux/merkle_tree.hpp"
#include "quillon/aux/block_size.hpp"

namespace quillon::aux {

namespace {

// The layers above the blocks of a file's tree.
int file_tree_layers(file_storage const& files, file_index_t file)
{
    return merkle_num_layers(merkle_num_leafs(files.file_num_blocks(file)));
}

bool is_valid_file(file_storage const& files, file_index_t file) noexcept
{
    return file >= file_index_t(0) && file < files.end_file();
}

} // namespace

int hash_reply_size(hash_request const& request) noexcept
{
    int const subtree_layers = merkle_num_layers(merkle_num_leafs(request.count));
    return request.count + std::max(0, request.proof_layers - subtree_layers + 1);
}

bool validate_hash_request(hash_request const& request, file_storage const& files) noexcept
{
    if (!is_valid_file(files, request.file) || request.base < 0 || request.index < 0 || request.count < 1
        || request.count > 8192 || request.proof_layers < 0)
        return false;
    if (files.pad_file_at(request.file) || files.file_size(request.file) == 0) return false;
    int const leafs = merkle_num_leafs(files.file_num_blocks(request.file));
    int const layers = merkle_num_layers(leafs);
    if (request.base >= layers) return false;
    int const layer_width = leafs >> request.base;
    // In 64 bits: index + count may pass INT_MAX.
    return request.index < layer_width && std::int64_t{request.index} + request.count <= layer_width
           && request.proof_layers < layers - request.base;
}

hash_picker::hash_picker(file_storage const& files, std::vector<merkle_tree>& trees)
    : m_files(files),
      m_merkle_trees(trees),
      m_piece_layer(merkle_num_layers(files.piece_length() / default_block_size)),
      m_piece_tree_root_layer(m_piece_layer + merkle_num_layers(piece_group_size)),
      m_blocks_per_piece(std::max(1, files.piece_length() / default_block_size))
{
    m_piece_hash_requested.resize(trees.size());
    int const num_files = std::min(files.num_files(), static_cast<int>(trees.size()));
    for (file_index_t f{0}; f < file_index_t(num_files); ++f)
    {
        if (files.pad_file_at(f) || files.file_size(f) <= files.piece_length()) continue;
        merkle_tree const& tree = m_merkle_trees[std::size_t(static_cast<int>(f))];
        int const pieces = files.file_num_pieces(f);
        auto& groups = m_piece_hash_requested[std::size_t(static_cast<int>(f))];
        groups.resize(std::size_t((pieces + piece_group_size - 1) / piece_group_size));

        // With 16 KiB pieces the piece layer is the block layer: its known hashes are the verified ones.
        bitfield const verified = m_piece_layer == 0 ? tree.verified_leafs() : bitfield();
        int const first_piece_node = merkle_layer_start(file_tree_layers(files, f) - m_piece_layer);
        auto const known = [&](int piece) {
            if (m_piece_layer == 0) return piece < verified.size() && verified.get_bit(piece);
            return tree.has_node(first_piece_node + piece);
        };
        for (std::size_t g = 0; g < groups.size(); ++g)
        {
            int const start = static_cast<int>(g) * piece_group_size;
            int const end = std::min(start + piece_group_size, pieces);
            bool all = true;
            for (int k = start; k < end && all; ++k) all = known(k);
            groups[g].have = all;
        }
    }
}

std::vector<hash_picker::piece_hash_request>& hash_picker::groups_of(file_index_t file)
{
    return m_piece_hash_requested[std::size_t(static_cast<int>(file))];
}

bool hash_picker::is_piece_request(hash_request const& request) const noexcept
{
    if (!is_valid_file(m_files, request.file)
        || std::size_t(static_cast<int>(request.file)) >= m_piece_hash_requested.size())
        return false;
    int const pieces = m_files.file_num_pieces(request.file);
    return request.base == m_piece_layer && request.index % piece_group_size == 0 && request.index >= 0
           && request.index < pieces && !m_piece_hash_requested[std::size_t(static_cast<int>(request.file))].empty()
           && (request.count == piece_group_size
               || (request.count < piece_group_size && request.count >= pieces - request.index));
}

bool hash_picker::is_block_request(hash_request const& request) const noexcept
{
    if (!is_valid_file(m_files, request.file)) return false;
    return request.base == 0 && request.index % m_blocks_per_piece == 0 && request.index >= 0
           && request.index < m_files.file_num_blocks(request.file) && request.count == m_blocks_per_piece;
}

int hash_picker::layers_to_verify(file_index_t file, int node) const
{
    if (node == 0) return -1;
    merkle_tree const& tree = m_merkle_trees[std::size_t(static_cast<int>(file))];
    // Up to the root, which is always known: a proof that stopped below a known node could never
    // be checked, and the peer sending it would be taken for a liar.
    int layers = 0;
    for (;;)
    {
        node = merkle_get_parent(node);
        if (node == 0 || tree.has_node(node)) return layers;
        ++layers;
    }
}

std::vector<hash_picker::priority_block_request>::iterator hash_picker::find_block_request(file_index_t file,
                                                                                           int file_piece)
{
    return std::find_if(m_priority_block_requests.begin(), m_priority_block_requests.end(),
                        [&](priority_block_request const& r) { return r.file == file && r.file_piece == file_piece; });
}

hash_request hash_picker::pick_block_hashes(time_point now)
{
    auto const due = std::find_if(
        m_priority_block_requests.begin(), m_priority_block_requests.end(), [&](priority_block_request const& r) {
            return r.last_request_time == time_point::min() || now - r.last_request_time > request_timeout;
        });
    if (due == m_priority_block_requests.end()) return {};

    int const index = m_blocks_per_piece * due->file_piece;
    hash_request const request{due->file, 0, index, m_blocks_per_piece,
                               layers_to_verify(due->file, index + m_files.file_first_block_node(due->file))};
    ++due->num_requests;
    due->last_request_time = now;
    // The least asked-for pieces first.
    std::sort(m_priority_block_requests.begin(), m_priority_block_requests.end(),
              [](priority_block_request const& a, priority_block_request const& b) {
                  return a.num_requests < b.num_requests;
              });
    return request;
}

hash_request hash_picker::pick_hashes(typed_bitfield<piece_index_t> const& have, time_point now)
{
    if (hash_request const block = pick_block_hashes(now); block.count > 0) return block;

    int const num_files = std::min(m_files.num_files(), static_cast<int>(m_piece_hash_requested.size()));
    for (file_index_t f{0}; f < file_index_t(num_files); ++f)
    {
        if (m_files.pad_file_at(f) || m_files.file_size(f) == 0) continue;
        auto& groups = groups_of(f);
        if (groups.empty()) continue;
        int const first_piece = static_cast<int>(m_files.file_offset(f) / m_files.piece_length());
        int const pieces = m_files.file_num_pieces(f);
        int const layers = file_tree_layers(m_files, f);
        // The depth of the layer whose nodes each cover one group.
        int const group_depth = std::max(layers - m_piece_tree_root_layer, 0);
        int const first_group_node = merkle_layer_start(group_depth);

        for (std::size_t g = 0; g < groups.size(); ++g)
        {
            piece_hash_request& group = groups[g];
            if (group.have) continue;
            if (group.last_request_time != time_point::min() && now - group.last_request_time < request_timeout)
                continue;
            int const start = static_cast<int>(g) * piece_group_size;
            int const end = std::min(start + piece_group_size, pieces);
            bool peer_has_one = false;
            for (int k = start; k < end && !peer_has_one; ++k)
            {
                int const bit = first_piece + k;
                peer_has_one = bit < have.size() && have.get_bit(piece_index_t(bit));
            }
            if (!peer_has_one) continue;

            ++group.num_requests;
            group.last_request_time = now;
            int const count = std::min(merkle_num_leafs(pieces - start), piece_group_size);
            int const proof_layers =
                layers - m_piece_layer - group_depth + layers_to_verify(f, first_group_node + static_cast<int>(g));
            return {f, m_piece_layer, start, count, proof_layers};
        }
    }
    return {};
}

template <typename Update>
void hash_picker::for_each_group(hash_request const& request, Update update)
{
    auto& groups = groups_of(request.file);
    for (int i = request.index; i < request.index + request.count; i += piece_group_size)
    {
        std::size_t const g = std::size_t(i / piece_group_size);
        if (g < groups.size()) update(groups[g]);
    }
}

add_hashes_result hash_picker::add_hashes(hash_request const& request, std::span<sha256_hash const> hashes)
{
    if (request.count < 1 || request.proof_layers < 0 || hashes.size() != std::size_t(hash_reply_size(request)))
        return {};
    bool const piece_request = is_piece_request(request);
    if (!piece_request && !is_block_request(request)) return {};

    int const layers = file_tree_layers(m_files, request.file);
    if (layers - request.base <= 0) return {};
    merkle_tree& tree = m_merkle_trees[std::size_t(static_cast<int>(request.file))];
    int const first_node = merkle_to_flat_index(layers - request.base, request.index);
    if (tree.size() <= 0 || first_node >= tree.size()) return {};

    auto const count = std::size_t(request.count);
    auto const inserted = tree.insert_hashes(first_node, m_files.piece_index_at_file(request.file), hashes.first(count),
                                             hashes.subspan(count));
    if (!inserted) return {};

    if (piece_request)
        for_each_group(request, [](piece_hash_request& group) { group.have = true; });
    else if (auto const it = find_block_request(request.file, request.index / m_blocks_per_piece);
             it != m_priority_block_requests.end())
        m_priority_block_requests.erase(it);

    add_hashes_result result;
    result.valid = true;
    result.hash_failed = std::move(inserted->failed);
    result.hash_passed = std::move(inserted->passed);
    return result;
}

void hash_picker::hashes_rejected(hash_request const& request)
{
    auto const forget = [](auto& record) {
        record.last_request_time = time_point::min();
        record.num_requests = std::max(record.num_requests - 1, 0);
    };
    if (is_block_request(request))
    {
        if (auto const it = find_block_request(request.file, request.index / m_blocks_per_piece);
            it != m_priority_block_requests.end())
        {
            forget(*it);
            return;
        }
    }
    if (is_piece_request(request)) for_each_group(request, forget);
}

set_block_hash_result hash_picker::set_block_hash(piece_index_t piece, int offset, sha256_hash const& hash)
{
    using result = set_block_hash_result::result;
    file_index_t const f = m_files.file_index_at_piece(piece);
    if (!is_valid_file(m_files, f) || m_files.pad_file_at(f)) return {result::success, 0, 0};

    std::int64_t const block =
        (std::int64_t{static_cast<int>(piece)} * m_files.piece_length() + offset - m_files.file_offset(f))
        / default_block_size;
    if (hash.is_all_zeros()) return {result::block_hash_failed, 0, 0};
    if (block < 0 || block >= m_files.file_num_blocks(f) || std::size_t(static_cast<int>(f)) >= m_merkle_trees.size())
        return {result::unknown, 0, 0};

    merkle_tree& tree = m_merkle_trees[std::size_t(static_cast<int>(f))];
    auto const [status, first_leaf, num_leafs] = tree.add_block_hash(static_cast<int>(block), hash);
    if (status == block_hash_result::not_yet_known) return {result::unknown, 0, 0};
    if (status == block_hash_result::leaf_mismatch) return {result::block_hash_failed, 0, 0};

    int const file_piece = static_cast<int>(piece) - static_cast<int>(m_files.piece_index_at_file(f));
    int const first = first_leaf - file_piece * m_blocks_per_piece;
    int const count = std::min(num_leafs, m_blocks_per_piece * m_files.file_num_pieces(f) - first_leaf);
    return {status == block_hash_result::verified ? result::success : result::piece_hash_failed, first, count};
}

void hash_picker::verify_block_hashes(piece_index_t piece)
{
    file_index_t const f = m_files.file_index_at_piece(piece);
    int const file_piece = static_cast<int>(piece) - static_cast<int>(m_files.piece_index_at_file(f));
    if (find_block_request(f, file_piece) != m_priority_block_requests.end()) return;
    m_priority_block_requests.insert(m_priority_block_requests.begin(), priority_block_request{f, file_piece});
}

} // namespace quillon::aux
