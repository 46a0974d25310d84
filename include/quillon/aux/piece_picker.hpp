// The piece picker: what a torrent has, what it is downloading, how rare each piece is among the
// connected peers, and which blocks to ask one peer for.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillon/bitfield.hpp"
#include "quillon/flags.hpp"
#include "quillon/picker_flags.hpp"
#include "quillon/piece_block.hpp"
#include "quillon/strong_typedef.hpp"

namespace quillon::aux {

struct torrent_peer;
class counters;

// How one peer picks; the connection computes them per peer.
using picker_options_t = bitfield_flag<std::uint16_t, struct picker_options_tag>;

namespace picker_options {
inline constexpr picker_options_t rarest_first{1};
inline constexpr picker_options_t reverse{2};
inline constexpr picker_options_t on_parole{4};
inline constexpr picker_options_t prioritize_partials{8};
inline constexpr picker_options_t sequential{16};
inline constexpr picker_options_t align_expanded_pieces{64};
inline constexpr picker_options_t piece_extent_affinity{128};
} // namespace picker_options

// The answer of the count queries.
struct piece_count
{
    int num_pieces = 0;
    std::int64_t pad_bytes = 0;
    bool last_piece = false;

    friend bool operator==(piece_count const&, piece_count const&) = default;
};

class piece_picker
{
public:
    enum piece_state_t : std::uint8_t
    {
        piece_downloading = 0,
        piece_full = 1,
        piece_finished = 2,
        piece_zero_prio = 3,
        piece_open = 4,
        piece_downloading_reverse = 5,
        piece_full_reverse = 6,
    };

    enum block_state_t : std::uint8_t
    {
        block_none = 0,
        block_requested = 1,
        block_writing = 2,
        block_finished = 3,
    };

    // Highest blocks per piece the 15-bit counters of a download entry can hold.
    static constexpr int max_blocks_per_piece = 32767;
    static constexpr int default_block_size = 16384;
    static constexpr int num_download_queues = 4;

    struct block_entry
    {
        // The last requester, or whoever sent, wrote or finished the block.
        torrent_peer* peer = nullptr;
        std::uint16_t num_peers : 14 = 0;
        std::uint16_t state : 2 = block_none;
    };

    struct download_entry
    {
        piece_index_t piece{0};
        // The entry's blocks start at block_range x blocks per piece. 32 bits: resume data or
        // add_piece can open more than 65536 pieces at once.
        std::uint32_t block_range = 0;
        std::uint16_t finished : 15 = 0;
        std::uint16_t passed : 1 = 0;
        std::uint16_t writing : 15 = 0;
        // Failed (hash or write): neither picked nor completed until restored.
        std::uint16_t locked : 1 = 0;
        std::uint16_t requested : 15 = 0;
        std::uint16_t hashing : 1 = 0;
    };

    struct piece_stats_t
    {
        int peer_count = 0;
        int priority = 0;
        bool have = false;
        bool downloading = false;
    };

    // Throws system_error(invalid_piece_size) when a piece would hold more than 32767 blocks.
    piece_picker(std::int64_t total_size, int piece_size);

    // Forgets had and downloading pieces (a full recheck); priorities, seeds and pad bytes stay.
    void resize(std::int64_t total_size, int piece_size);

    int num_pieces() const noexcept { return static_cast<int>(m_piece_map.size()); }
    int blocks_per_piece() const noexcept { return m_blocks_per_piece; }
    int block_size() const noexcept { return m_block_size; }
    int blocks_in_last_piece() const noexcept { return m_blocks_in_last_piece; }
    int blocks_in_piece(piece_index_t piece) const noexcept;

    // Availability.
    void add_availability(piece_index_t piece);
    void remove_availability(piece_index_t piece);
    void add_availability(typed_bitfield<piece_index_t> const& pieces);
    void remove_availability(typed_bitfield<piece_index_t> const& pieces);
    void add_seed();
    void remove_seed();
    int num_seeds() const noexcept { return m_seeds; }
    int piece_peer_count(piece_index_t piece) const noexcept;
    void availability(std::vector<int>& out) const;
    // (lowest availability, thousandths of pieces above it).
    std::pair<int, int> distributed_copies() const;
    piece_stats_t piece_stats(piece_index_t piece) const;

    // Priorities: true when the piece moved into or out of priority 0.
    bool set_piece_priority(piece_index_t piece, int priority);
    int piece_priority(piece_index_t piece) const noexcept;
    void piece_priorities(std::vector<std::uint8_t>& out) const;

    // Had state.
    void mark_had(piece_index_t piece);
    void mark_not_had(piece_index_t piece);
    void mark_all_had();
    bool is_had(piece_index_t piece) const noexcept;
    bool is_had_or_passed(piece_index_t piece) const;
    void set_pad_bytes(piece_index_t piece, int bytes);
    int pad_bytes(piece_index_t piece) const;
    int blocks_to_download(piece_index_t piece) const;

    piece_count count_all() const;
    piece_count count_had() const;
    piece_count count_had_wanted() const;
    piece_count count_wanted() const;
    // Had or passed pieces: a piece counts once its check passed, though blocks may still be writing.
    int num_have() const noexcept { return m_num_have; }
    // A piece that passed its check still has a block not on disk: being written, or lost on the way.
    bool has_unwritten_passed_piece() const;
    // Pieces neither had, passed nor of priority 0.
    int num_want_left() const noexcept { return num_pieces() - m_num_have - m_num_filtered; }

    void set_sequential_range(piece_index_t first, piece_index_t last);
    piece_index_t cursor() const noexcept { return piece_index_t(m_cursor); }
    piece_index_t reverse_cursor() const noexcept { return piece_index_t(m_reverse_cursor); }

    // Picking: appends candidate blocks for one peer, marks nothing.
    picker_flags_t pick_pieces(typed_bitfield<piece_index_t> const& pieces,
                               std::vector<piece_block>& interesting_blocks, int num_blocks,
                               int prefer_contiguous_blocks, torrent_peer* peer, picker_options_t options,
                               std::span<piece_index_t const> suggested_pieces, int num_peers, counters& pc);

    // Every free block of one piece the peer has, for a request that cannot wait: no contiguity
    // and no options. Marks nothing.
    void pick_free_blocks(piece_index_t piece, typed_bitfield<piece_index_t> const& pieces, torrent_peer* peer,
                          std::vector<piece_block>& out);

    // Block states.
    bool mark_as_downloading(piece_block block, torrent_peer* peer, picker_options_t options = {});
    bool mark_as_writing(piece_block block, torrent_peer* peer);
    void mark_as_finished(piece_block block, torrent_peer* peer);
    void mark_as_canceled(piece_block block, torrent_peer* peer);
    void abort_download(piece_block block, torrent_peer* peer);
    void write_failed(piece_block block);

    void hash_passed(piece_index_t piece);
    void lock_piece(piece_index_t piece);
    void restore_piece(piece_index_t piece, std::span<int const> blocks = {});
    void started_hashing(piece_index_t piece);
    void done_hashing(piece_index_t piece);

    bool is_requested(piece_block block) const;
    bool is_downloaded(piece_block block) const;
    bool is_finished(piece_block block) const;
    int num_peers(piece_block block) const;
    bool is_hashing(piece_index_t piece) const;
    bool is_piece_finished(piece_index_t piece) const;
    void piece_info(piece_index_t piece, download_entry& out) const;
    std::vector<torrent_peer*> get_downloaders(piece_index_t piece) const;
    std::span<block_entry const> blocks_of(download_entry const& entry) const;
    std::vector<download_entry> download_queue() const;
    int download_queue_size() const noexcept;
    // Entries of pieces still being requested (queue 0).
    int num_downloading() const noexcept { return static_cast<int>(m_downloads[0].size()); }

    void clear_peer(torrent_peer* peer);
    void clear_all_peers();

private:
    friend struct piece_picker_inspector;

    struct piece_entry
    {
        std::uint32_t peer_count : 26 = 0;
        std::uint32_t state : 3 = piece_open;
        std::uint32_t priority : 3 = 4;
        // Slot in m_pieces_by_priority; -1 when had.
        std::int32_t position = 0;

        bool have() const noexcept { return position == -1; }
        int pick_priority(int seeds) const noexcept;
    };

    using download_iterator = std::vector<download_entry>::iterator;

    static int queue_of(int state) noexcept;
    piece_entry& entry(piece_index_t p) noexcept { return m_piece_map[static_cast<std::size_t>(int(p))]; }
    piece_entry const& entry(piece_index_t p) const noexcept { return m_piece_map[static_cast<std::size_t>(int(p))]; }
    int pick_priority(piece_entry const& e) const noexcept { return e.pick_priority(m_seeds); }
    int piece_size_of(int piece) const noexcept;

    // Buckets.
    void add_to_buckets(int piece);
    void remove_from_buckets(int prio, int pos);
    void move_in_buckets(int old_prio, int pos);
    void shuffle_in_bucket(int prio, int pos);
    void rebuild_buckets();
    void extend_buckets(int prio);
    // After an entry changed: keep its bucket place (old is its pick priority before).
    void update_buckets(int piece, int old_prio);
    void place_piece(int slot, int piece);
    void break_one_seed();

    // Passed or had pieces in (+1) or out of (-1) the had counters.
    void count_passed(int piece, int delta);
    void advance_cursor();
    void retreat_reverse_cursor();
    void narrow_cursors_for(int piece);
    bool skip_for_cursor(int piece) const noexcept;

    // Download entries.
    download_iterator find_download_entry(int queue, piece_index_t piece);
    std::vector<download_entry>::const_iterator find_download_entry(int queue, piece_index_t piece) const;
    download_entry const* find_entry(piece_index_t piece) const;
    download_iterator find_entry(piece_index_t piece);
    download_iterator open_download_entry(piece_index_t piece);
    void erase_download_entry(download_iterator it);
    void drop_download_entry(download_iterator it);
    download_iterator requeue_download_entry(download_iterator it);
    block_entry* mutable_blocks(download_entry const& entry) noexcept;
    void open_piece_for(piece_index_t piece, int state);

    // Picking.
    bool can_pick(int piece, typed_bitfield<piece_index_t> const& pieces) const noexcept;
    bool pickable_by_bucket_pass(int piece, typed_bitfield<piece_index_t> const& pieces,
                                 picker_options_t options) const noexcept;
    bool expandable(int piece, typed_bitfield<piece_index_t> const& pieces) const noexcept;
    int add_blocks(int piece, typed_bitfield<piece_index_t> const& pieces, std::vector<piece_block>& out,
                   int num_blocks, int prefer_contiguous_blocks, torrent_peer* peer, picker_options_t options);
    int add_blocks_from_partial(download_entry const& entry, typed_bitfield<piece_index_t> const& pieces,
                                std::vector<piece_block>& out, int num_blocks, int prefer_contiguous_blocks,
                                torrent_peer* peer, picker_options_t options);
    std::pair<int, int> expand_to_contiguous_range(int piece, int contiguous_blocks,
                                                   typed_bitfield<piece_index_t> const& pieces,
                                                   picker_options_t options) const;
    int take_backup(std::vector<piece_block>& out, int num_blocks);
    bool ignored(int piece) const noexcept;
    int extent_size() const noexcept;
    void record_extent(int piece);

    std::vector<piece_entry> m_piece_map;
    std::unordered_map<int, int> m_pad_bytes_by_piece;
    std::vector<int> m_recent_extents;
    std::int64_t m_pad_bytes_total = 0;
    std::int64_t m_have_pad_bytes = 0;
    std::int64_t m_filtered_pad_bytes = 0;
    std::int64_t m_have_filtered_pad_bytes = 0;
    int m_seeds = 0;
    std::vector<int> m_pieces_by_priority;
    std::vector<int> m_bucket_ends;
    std::vector<download_entry> m_downloads[num_download_queues];
    std::vector<block_entry> m_block_info;
    std::vector<std::uint32_t> m_free_block_ranges;
    int m_blocks_in_last_piece = 0;
    int m_blocks_per_piece = 0;
    int m_block_size = 0;
    int m_piece_size = 0;
    std::int64_t m_total_size = 0;
    int m_num_filtered = 0;
    int m_num_have_filtered = 0;
    int m_cursor = 0;
    int m_reverse_cursor = 0;
    int m_num_have = 0;
    bool m_dirty = true;

    // Scratch lists of one pick_pieces call, kept so that warm picks allocate nothing.
    std::vector<piece_block> m_backup;
    std::vector<int> m_ignore;
    std::vector<download_entry const*> m_partials;
};

} // namespace quillon::aux
