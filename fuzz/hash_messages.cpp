// Feeds HASH_REQUEST, HASHES and HASH_REJECT bodies as a peer sends them to a torrent of one v2
// file: the head is read back as written, requests are answered with exactly the hashes a reply
// carries, and a reply the hash picker takes never puts a wrong hash into the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "quillon/aux/hash_messages.hpp"
#include "quillon/aux/hash_picker.hpp"
#include "quillon/aux/merkle.hpp"
#include "quillon/aux/merkle_tree.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/hasher.hpp"

namespace {

using namespace quillon;
using namespace quillon::aux;

// 150 is neither a power of two nor a multiple of the four blocks in a piece, so the tree has
// padding leaves and the file ends in a short piece.
constexpr int piece_length = 4 * 16384;
constexpr int num_blocks = 150;

// One file whose every node is known, and the torrent's layout of it.
struct world
{
    world()
    {
        int const leafs = merkle_num_leafs(num_blocks);
        nodes.resize(std::size_t(merkle_num_nodes(leafs)));
        // Nodes lie root first, layer by layer, so block b sits at leafs - 1 + b: with 256 leaves,
        // block 0 is node 255 and block 149 is node 404. A hash of the block number serves as the
        // block's hash, so no file data is needed.
        for (int b = 0; b < num_blocks; ++b)
            nodes[std::size_t(leafs - 1 + b)] = hasher256(reinterpret_cast<char const*>(&b), sizeof(b)).final();
        merkle_compute_parents(nodes, leafs);
        root = nodes[0];
        files.set_piece_length(piece_length);
        files.add_file("t/f", std::int64_t{num_blocks} * 16384, {}, 0, {}, root.data());
        files.set_num_pieces(static_cast<int>(files.total_size() / piece_length));
        full.emplace_back(num_blocks, files.blocks_per_piece(), root.data());
        bitfield verified(num_blocks, true);
        full.back().load_tree(nodes, verified);
        full.resize(std::size_t(files.num_files()));
    }

    std::vector<sha256_hash> nodes;
    sha256_hash root;
    file_storage files;
    std::vector<merkle_tree> full;
};

world const& the_world()
{
    // Built on the first input and shared by all later ones; const keeps one input from changing
    // what the next is checked against.
    static world const w;
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1) return 0;
    world const& w = the_world();
    // 0 answers the body as a request, 1 applies it as a reply, and 2 stops once the head has been
    // checked.
    int const kind = data[0] % 3;
    std::span<char const> const body(reinterpret_cast<char const*>(data) + 1, size - 1);
    if (body.size() < std::size_t(hash_message_body_size)) return 0;

    hash_message_head head = read_hash_message_head(body);
    // The message names its file by root, so the index is looked up here, before request, a
    // reference into head, is validated.
    head.request.file = w.files.file_index_for_root(head.root);
    hash_request const& request = head.request;

    std::vector<char> written(static_cast<std::size_t>(hash_message_size(0)));
    write_hash_message(written, bt_message_id::hash_request, head.root, request);
    // Skips the four-byte length and the message id, as the reader starts at the root.
    hash_message_head const back = read_hash_message_head(std::span<char const>(written).subspan(5));
    if (back.root != head.root || back.request.base != request.base || back.request.index != request.index
        || back.request.count != request.count || back.request.proof_layers != request.proof_layers)
        std::abort();

    // Base, index and count are arbitrary until this passes; the reply size and the tree lookup
    // below rely on it.
    if (!validate_hash_request(request, w.files)) return 0;
    int const reply_size = hash_reply_size(request);
    if (kind == 0)
    {
        std::vector<sha256_hash> const hashes =
            w.full[0].collect_hashes(request.base, request.index, request.count, request.proof_layers);
        // An empty answer is allowed, a partial one is not.
        if (!hashes.empty() && static_cast<int>(hashes.size()) != reply_size) std::abort();
        return 0;
    }
    if (kind == 2 || body.size() != std::size_t(hash_message_size(reply_size) - 5)) return 0;

    std::vector<sha256_hash> hashes(static_cast<std::size_t>(reply_size));
    for (std::size_t i = 0; i < hashes.size(); ++i)
        std::memcpy(hashes[i].data(), body.data() + hash_message_body_size + 32 * i, 32);
    // This tree starts with only the root, so whatever else it holds after add_hashes came from
    // the reply.
    std::vector<merkle_tree> trees;
    trees.emplace_back(num_blocks, w.files.blocks_per_piece(), w.root.data());
    trees.resize(std::size_t(w.files.num_files()));
    hash_picker picker(w.files, trees);
    if (!picker.add_hashes(request, hashes).valid) return 0;
    // Nodes still unknown are skipped. Both trees have the same block count, so index i means the
    // same node in each.
    for (int i = 0; i < trees[0].size(); ++i)
        if (trees[0].has_node(i) && trees[0].node(i) != w.nodes[std::size_t(i)]) std::abort();
    return 0;
}
