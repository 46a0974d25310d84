// Feeds a file's hash tree what peers and resume data would: hash replies (true ones cut from a
// complete tree, changed, or made up), block hashes, piece layers, and full or sparse trees.
// A block the tree calls verified must hold its true hash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "quillon/aux/merkle.hpp"
#include "quillon/aux/merkle_tree.hpp"
#include "quillon/hasher.hpp"

namespace {

using namespace quillon;
using namespace quillon::aux;

// A cursor over the input that yields zeros once it runs out, so a step begun near the end can
// still finish.
class input
{
public:
    input(std::uint8_t const* data, std::size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_pos >= m_size; }
    int byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    // Gives 0 to bound - 1 from two input bytes; a bound of 0 or less gives 0 and consumes
    // nothing.
    int number(int bound) { return bound <= 0 ? 0 : (byte() << 8 | byte()) % bound; }
    sha256_hash hash()
    {
        char bytes[32] = {};
        for (char& b : bytes) b = static_cast<char>(byte());
        return sha256_hash(bytes);
    }

private:
    std::uint8_t const* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// Flips one byte of one hash, chosen by the input, about half of the time.
void maybe_corrupt(std::vector<sha256_hash>& hashes, input& in)
{
    if (hashes.empty() || (in.byte() & 1) == 0) return;
    sha256_hash& h = hashes[std::size_t(in.number(int(hashes.size())))];
    // The mask is 1 to 255, never 0, so the byte really changes: an input byte of 255 gives 1, and
    // 254 gives 255.
    h[std::size_t(in.number(32))] ^= static_cast<std::uint8_t>(1 + in.byte() % 255);
}

// Takes one input byte per bit. The result serves as a claim of which blocks are verified, and
// need not be true.
bitfield random_bits(int size, input& in)
{
    bitfield bits(size);
    for (int i = 0; i < size; ++i)
        if (in.byte() & 1) bits.set_bit(i);
    return bits;
}

} // namespace

// Builds a complete tree as the reference, then applies up to 64 input-chosen steps to a second
// tree that starts with only the root, checking its verified blocks after each step.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    input in(data, size);
    int const num_blocks = 1 + in.number(600);
    int const blocks_per_piece = 1 << in.number(5);
    int const seed = in.byte();

    std::vector<sha256_hash> leaves;
    for (int b = 0; b < num_blocks; ++b)
    {
        hasher256 h;
        // The seed varies the leaves between inputs, and the block number varies them within one
        // tree, so a hash put at the wrong block shows up.
        int const values[2] = {seed, b};
        h.update({reinterpret_cast<char const*>(values), sizeof(values)});
        leaves.push_back(h.final());
    }
    sha256_hash const root = merkle_compute_root(leaves, sha256_hash{});
    merkle_tree truth(num_blocks, blocks_per_piece, root.data());
    for (int b = 0; b < num_blocks; ++b) truth.add_block_hash(b, leaves[std::size_t(b)]);
    // The flat layout puts the root at 0, so with 8 leaves the first leaf is node 7.
    int const first_leaf = truth.num_leafs() - 1;
    int const layers = merkle_num_layers(truth.num_leafs());

    merkle_tree tree(num_blocks, blocks_per_piece, root.data());
    for (int steps = 0; !in.empty() && steps < 64; ++steps)
    {
        switch (in.byte() % 6)
        {
        case 0: {
            // A true reply, maybe changed: hashes of one layer with the uncles proving them.
            int const base = in.number(layers + 1);
            int const count = 1 << in.number(layers - base + 1);
            // Rounds down to a multiple of count, so the run is a whole subtree inside the layer.
            // With 3 layers, base 1 and count 2, the layer has 4 nodes, number(3) gives 0 to 2,
            // and index becomes 0 or 2.
            int const index = in.number((1 << (layers - base)) - count + 1) / count * count;
            int const proof = in.number(layers + 1);
            std::vector<sha256_hash> reply = truth.collect_hashes(base, index, count, proof);
            if (reply.empty()) break;
            maybe_corrupt(reply, in);
            std::span<sha256_hash const> const all(reply);
            // The flat index wants the layer counted from the root, hence layers - base: in that
            // example index 2 is node 5. The first count hashes are the run, the rest its uncles.
            tree.insert_hashes(merkle_to_flat_index(layers - base, index), piece_index_t(0),
                               all.first(std::size_t(count)), all.subspan(std::size_t(count)));
            break;
        }
        case 1: {
            // A made-up reply.
            int const first = in.number(tree.size());
            std::vector<sha256_hash> hashes(std::size_t(1 + in.number(8)));
            for (auto& h : hashes) h = in.hash();
            std::vector<sha256_hash> uncles(std::size_t(in.number(12)));
            for (auto& h : uncles) h = in.hash();
            tree.insert_hashes(first, piece_index_t(0), hashes, uncles);
            break;
        }
        case 2: {
            int const block = in.number(num_blocks);
            std::vector<sha256_hash> hash = {leaves[std::size_t(block)]};
            maybe_corrupt(hash, in);
            tree.add_block_hash(block, hash[0]);
            break;
        }
        case 3: {
            std::vector<sha256_hash> layer = truth.piece_layer_hashes();
            maybe_corrupt(layer, in);
            std::vector<char> bytes(layer.size() * 32);
            // An empty vector may have a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (!layer.empty()) std::memcpy(bytes.data(), layer.data(), bytes.size());
            tree.set_piece_layer(bytes);
            break;
        }
        case 4: {
            // Resume data: the sparse form of either tree, with nodes and mask changed.
            auto [nodes, mask] = (in.byte() & 1 ? truth : tree).build_sparse_vector();
            maybe_corrupt(nodes, in);
            // Setting a clear bit without adding a node makes mask and nodes disagree. The size
            // test comes first because number(0) would return 0, a bit an empty mask lacks.
            if (mask.size() > 0 && (in.byte() & 1)) mask.set_bit(in.number(mask.size()));
            // Loads into a new tree, so nothing from earlier steps helps the loaded data pass.
            merkle_tree loaded(num_blocks, blocks_per_piece, root.data());
            loaded.load_sparse_tree(nodes, mask, random_bits(num_blocks, in));
            tree = std::move(loaded);
            break;
        }
        default: {
            std::vector<sha256_hash> nodes = truth.full_tree();
            maybe_corrupt(nodes, in);
            merkle_tree loaded(num_blocks, blocks_per_piece, root.data());
            // The random bits may claim a block whose hash was just changed; the check below
            // catches a tree that believes them.
            loaded.load_tree(nodes, random_bits(num_blocks, in));
            tree = std::move(loaded);
            break;
        }
        }

        bitfield const verified = tree.verified_leafs();
        for (int b = 0; b < num_blocks; ++b)
        {
            // Checked one way only: a true hash left unverified is fine, since the tree may lack
            // the proof for it.
            if (verified.get_bit(b) && tree.node(first_leaf + b) != leaves[std::size_t(b)]) std::abort();
        }
    }
    return 0;
}
