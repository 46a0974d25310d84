// The piece picker's records: sizes, availability, the pick-priority buckets, priorities, the had
// counters and the sequential cursors.
#include "quillon/aux/piece_picker.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <boost/endian/conversion.hpp>

#include "quillon/aux/random.hpp"
#include "quillon/error_code.hpp"

namespace quillon::aux {

namespace {

// Calls f(index) for every set bit below limit, lowest first, a word at a time.
template <typename F>
void for_each_set_bit(bitfield const& bits, int limit, F&& f)
{
    char const* data = bits.data();
    int const words = bits.num_words();
    for (int w = 0; w < words; ++w)
    {
        std::uint32_t word;
        std::memcpy(&word, data + 4 * w, 4);
        // The first piece is the highest bit of the first byte, so each word is read as big
        // endian. The number of leading zeros then equals the piece's offset in the word, on hosts
        // of either byte order.
        word = boost::endian::big_to_native(word);
        while (word != 0)
        {
            int const bit = std::countl_zero(word);
            int const index = w * 32 + bit;
            if (index >= limit) return;
            if (!f(index)) return;
            // Clearing the bit just visited makes the next countl_zero find the following one. The
            // loop therefore costs one round per set bit, not one per piece.
            word &= ~(std::uint32_t{0x80000000u} >> bit);
        }
    }
}

// A peer's bitfield of at most this many set pieces updates the buckets in place; more marks them dirty.
constexpr int max_in_place_updates = 50;

// Calls `one(piece)` for each set piece below `limit` and returns true when they are few (fewer than
// half the bitfield and than the in-place limit); otherwise calls nothing and returns false, and the
// caller counts them in bulk with one rebuild of the buckets.
template <typename One>
bool update_few_in_place(bitfield const& bits, int limit, One one)
{
    // n is exclusive: a 40-piece bitfield gives n = 20, so 19 set pieces are updated in place and
    // 20 are refused. A bitfield of 0 or 1 pieces gives n = 0 and is refused too.
    int const n = std::min(max_in_place_updates, bits.size() / 2);
    int recorded[max_in_place_updates];
    int count = 0;
    // The indices are recorded before `one` is called at all. A refusal must leave the counts
    // untouched, because the caller then counts the whole bitfield itself.
    for_each_set_bit(bits, limit, [&](int i) {
        if (count < n) recorded[count] = i;
        return ++count < n;
    });
    if (count >= n) return false;
    for (int k = 0; k < count; ++k) one(piece_index_t(recorded[k]));
    return true;
}

} // namespace

// Returns the bucket a piece belongs in, lower being better, or -1 when it must not be in the
// buckets. The factor 3 leaves three neighbouring buckets per step, told apart by state: with
// priority 4 and two peers the base is 3 * 4 * 3 = 36, so a downloading piece gets 33, an open one
// 34 and a reverse one 35. The lowest possible result for a priority up to 7 is 0, so it never
// collides with -1.
int piece_picker::piece_entry::pick_priority(int seeds) const noexcept
{
    // Seeds decide only whether the piece can be had from anyone. They are left out of the result
    // because they would raise the availability of every piece alike.
    if (priority == 0 || position == -1 || (peer_count + static_cast<std::uint32_t>(seeds)) == 0 || state == piece_full
        || state == piece_finished)
        return -1;
    int adjustment = -2;
    switch (state)
    {
    case piece_downloading:
    case piece_zero_prio: adjustment = -3; break;
    case piece_downloading_reverse:
    case piece_full_reverse: adjustment = -1; break;
    default: break;
    }
    // The + 1 is needed because peer_count may be 0 while a seed has the piece; without it,
    // priority would stop mattering for such pieces.
    return 3 * (8 - static_cast<int>(priority)) * (static_cast<int>(peer_count) + 1) + adjustment;
}

piece_picker::piece_picker(std::int64_t total_size, int piece_size)
{
    // The bucket table starts with one empty bucket. Bucket k covers the slots from
    // m_bucket_ends[k - 1], or 0 for the first, up to but not including m_bucket_ends[k].
    m_bucket_ends.push_back(0);
    resize(total_size, piece_size);
}

// Sets the sizes and forgets all download progress and the per-piece peer counts, but leaves the
// priorities of the pieces it keeps. The sizes are checked before any member is written, so a
// refused size changes nothing.
void piece_picker::resize(std::int64_t total_size, int piece_size)
{
    if (piece_size <= 0 || total_size < 0) throw_error(errors::invalid_piece_size);
    int const block_size = std::min(piece_size, default_block_size);
    int const blocks_per_piece = (piece_size + block_size - 1) / block_size;
    if (blocks_per_piece > max_blocks_per_piece) throw_error(errors::invalid_piece_size);

    m_total_size = total_size;
    m_piece_size = piece_size;
    m_block_size = block_size;
    m_blocks_per_piece = blocks_per_piece;

    // Rounded up, so a shorter last piece gets its own entry: 100 bytes in pieces of 40 make 3
    // pieces. The sum is 64-bit because total_size is.
    auto const num_pieces = static_cast<std::size_t>((total_size + piece_size - 1) / piece_size);
    m_piece_map.resize(num_pieces);
    m_cursor = 0;
    m_reverse_cursor = static_cast<int>(num_pieces);
    for (auto& q : m_downloads) q.clear();
    m_block_info.clear();
    m_free_block_ranges.clear();

    // Nothing is had any more, so filtered pieces that were had go back to the count of filtered
    // pieces not had. This must come before the had counters are zeroed.
    m_num_filtered += m_num_have_filtered;
    m_filtered_pad_bytes += m_have_filtered_pad_bytes;
    m_num_have_filtered = 0;
    m_num_have = 0;
    m_have_pad_bytes = 0;
    m_have_filtered_pad_bytes = 0;
    m_dirty = true;

    for (auto& e : m_piece_map)
    {
        e.state = piece_open;
        e.peer_count = 0;
        // Any position other than -1 means the piece is not had. The 0 is no real slot; m_dirty is
        // set, so positions count as slots only after the next rebuild.
        e.position = 0;
    }
    advance_cursor();
    retreat_reverse_cursor();

    std::int64_t const tail = total_size % piece_size;
    // An even division leaves no tail, and the last piece is then a full one rather than one with
    // 0 blocks.
    m_blocks_in_last_piece = tail == 0 ? blocks_per_piece : static_cast<int>((tail + block_size - 1) / block_size);
}

int piece_picker::blocks_in_piece(piece_index_t piece) const noexcept
{
    return int(piece) + 1 == num_pieces() ? m_blocks_in_last_piece : m_blocks_per_piece;
}

int piece_picker::piece_size_of(int piece) const noexcept
{
    // What the full pieces before it leave over: with 100 bytes in pieces of 40, the last has 100
    // - 40 * 2 = 20. The product is taken in 64 bits since it can exceed an int.
    if (piece + 1 == num_pieces())
        return static_cast<int>(m_total_size - std::int64_t{m_piece_size} * (num_pieces() - 1));
    return m_piece_size;
}

// ---- buckets ----

void piece_picker::extend_buckets(int prio)
{
    // The new buckets are empty, so each ends where the list ends now. This is only right while
    // m_pieces_by_priority is up to date, hence before a slot is added.
    if (static_cast<int>(m_bucket_ends.size()) <= prio)
        m_bucket_ends.resize(static_cast<std::size_t>(prio) + 1, static_cast<int>(m_pieces_by_priority.size()));
}

// Writes both directions of the mapping together. The buckets rely on
// m_pieces_by_priority[e.position] being the piece itself, so moves within a valid list go through
// here.
void piece_picker::place_piece(int slot, int piece)
{
    m_pieces_by_priority[static_cast<std::size_t>(slot)] = piece;
    m_piece_map[static_cast<std::size_t>(piece)].position = slot;
}

// Inserts by moving at most one piece per later bucket instead of shifting the whole tail. With
// ends {0, 2, 2, 3} and a new piece for bucket 1, slot 2 moves to slot 3, empty bucket 2 only
// shifts its end, and slot 2 becomes free: the ends are then {0, 3, 3, 4}.
void piece_picker::add_to_buckets(int piece)
{
    int const prio = pick_priority(m_piece_map[static_cast<std::size_t>(piece)]);
    if (prio < 0) return;
    extend_buckets(prio);

    // A new slot at the end; every later bucket moves up by one, its first piece going to its
    // new last slot, until the free slot is the end of bucket prio.
    int hole = static_cast<int>(m_pieces_by_priority.size());
    m_pieces_by_priority.push_back(-1);
    for (int k = static_cast<int>(m_bucket_ends.size()) - 1; k > prio; --k)
    {
        int const start = m_bucket_ends[static_cast<std::size_t>(k) - 1];
        if (start != m_bucket_ends[static_cast<std::size_t>(k)])
        {
            place_piece(hole, m_pieces_by_priority[static_cast<std::size_t>(start)]);
            hole = start;
        }
        ++m_bucket_ends[static_cast<std::size_t>(k)];
    }
    int const start = prio == 0 ? 0 : m_bucket_ends[static_cast<std::size_t>(prio) - 1];
    ++m_bucket_ends[static_cast<std::size_t>(prio)];
    // The new piece takes a random slot of its bucket and the piece found there goes to the free
    // one, so that arrival order does not become pick order.
    int const pos = start + static_cast<int>(random(static_cast<std::uint32_t>(hole - start)));
    if (pos != hole) place_piece(hole, m_pieces_by_priority[static_cast<std::size_t>(pos)]);
    place_piece(pos, piece);
}

// prio must be the bucket the piece sits in now, computed before its entry was changed, and pos
// its slot. The removed piece's own position is left as it was, for the caller to deal with.
void piece_picker::remove_from_buckets(int prio, int pos)
{
    // The last piece of each bucket from prio on fills the hole left before it.
    int hole = pos;
    for (auto k = static_cast<std::size_t>(prio); k < m_bucket_ends.size(); ++k)
    {
        // For an empty later bucket the lowered end equals the hole, so nothing moves. With ends
        // {0, 3, 3, 4} and slot 0 removed, slot 2 fills slot 0, then slot 3 fills slot 2, and slot
        // 3 is dropped.
        int const last = --m_bucket_ends[k];
        if (last != hole)
        {
            place_piece(hole, m_pieces_by_priority[static_cast<std::size_t>(last)]);
            hole = last;
        }
    }
    m_pieces_by_priority.pop_back();
}

// Called after the entry has changed, with the priority it had before. old_prio must not be -1,
// since the piece has to be in the list already, and the buckets must not be dirty.
void piece_picker::move_in_buckets(int old_prio, int pos)
{
    int const piece = m_pieces_by_priority[static_cast<std::size_t>(pos)];
    int const new_prio = pick_priority(m_piece_map[static_cast<std::size_t>(piece)]);
    if (new_prio == old_prio) return;
    if (new_prio == -1)
    {
        remove_from_buckets(old_prio, pos);
        return;
    }
    extend_buckets(new_prio);

    // One swap per bucket boundary crossed: with the first piece of the bucket when moving down,
    // with the last when moving up.
    auto swap_to = [&](int slot) {
        if (slot == pos) return;
        place_piece(pos, m_pieces_by_priority[static_cast<std::size_t>(slot)]);
        pos = slot;
    };
    if (new_prio < old_prio)
    {
        // m_bucket_ends[k] is the first slot of bucket k + 1. Raising it after the swap hands that
        // slot, now the moving piece's, to bucket k.
        for (int k = old_prio - 1; k >= new_prio; --k) swap_to(m_bucket_ends[static_cast<std::size_t>(k)]++);
    }
    else
    {
        // Lowering the end first yields the last slot of bucket k, which thereby becomes the first
        // slot of bucket k + 1.
        for (int k = old_prio; k < new_prio; ++k) swap_to(--m_bucket_ends[static_cast<std::size_t>(k)]);
    }
    place_piece(pos, piece);
    // The swaps leave the piece at the edge of its new bucket; a random swap within the bucket
    // removes that bias.
    shuffle_in_bucket(new_prio, pos);
}

void piece_picker::shuffle_in_bucket(int prio, int pos)
{
    int const start = prio == 0 ? 0 : m_bucket_ends[static_cast<std::size_t>(prio) - 1];
    int const end = m_bucket_ends[static_cast<std::size_t>(prio)];
    int const other = start + static_cast<int>(random(static_cast<std::uint32_t>(end - start - 1)));
    if (other == pos) return;
    int const a = m_pieces_by_priority[static_cast<std::size_t>(pos)];
    int const b = m_pieces_by_priority[static_cast<std::size_t>(other)];
    place_piece(pos, b);
    place_piece(other, a);
}

// A counting sort over all pieces: count per bucket, turn the counts into ends, place the pieces,
// shuffle each bucket, then record the final slots. It reads only the piece entries, which is why
// changes made while m_dirty is set need not touch the buckets.
void piece_picker::rebuild_buckets()
{
    if (m_bucket_ends.empty()) m_bucket_ends.push_back(0);
    std::fill(m_bucket_ends.begin(), m_bucket_ends.end(), 0);
    for (auto& e : m_piece_map)
    {
        int const prio = pick_priority(e);
        if (prio < 0) continue;
        if (static_cast<int>(m_bucket_ends.size()) <= prio) m_bucket_ends.resize(static_cast<std::size_t>(prio) + 1, 0);
        // Here position is borrowed for the piece's rank within its bucket. It stays 0 or more, so
        // the second pick_priority call gives the same answer as this one.
        e.position = m_bucket_ends[static_cast<std::size_t>(prio)]++;
    }
    int sum = 0;
    for (auto& end : m_bucket_ends)
    {
        // Counts {0, 2, 0, 1} become ends {0, 2, 2, 3}.
        sum += end;
        end = sum;
    }
    m_pieces_by_priority.resize(static_cast<std::size_t>(sum));
    for (int i = 0; i < num_pieces(); ++i)
    {
        auto& e = m_piece_map[static_cast<std::size_t>(i)];
        int const prio = pick_priority(e);
        if (prio < 0) continue;
        int const start = prio == 0 ? 0 : m_bucket_ends[static_cast<std::size_t>(prio) - 1];
        m_pieces_by_priority[static_cast<std::size_t>(start + e.position)] = i;
    }
    auto& rng = random_engine();
    int start = 0;
    for (int const end : m_bucket_ends)
    {
        // A Fisher-Yates shuffle of this bucket alone. Without it, pieces of equal priority would
        // stand in index order.
        for (int i = 1; i < end - start; ++i)
        {
            int const j = std::uniform_int_distribution<int>(0, i)(rng);
            if (i != j)
                std::swap(m_pieces_by_priority[static_cast<std::size_t>(start + i)],
                          m_pieces_by_priority[static_cast<std::size_t>(start + j)]);
        }
        start = end;
    }
    // Positions still hold the ranks from before the shuffle. They become real slots here, and
    // only then may m_dirty be cleared.
    for (int slot = 0; slot < sum; ++slot)
        m_piece_map[static_cast<std::size_t>(m_pieces_by_priority[static_cast<std::size_t>(slot)])].position = slot;
    m_dirty = false;
}

// Call after the entry has changed, with its priority from before. An old priority of -1 means the
// piece is not in the list, so its position is not a usable slot and it must be added, not moved.
void piece_picker::update_buckets(int piece, int old_prio)
{
    if (m_dirty) return;
    auto const& e = m_piece_map[static_cast<std::size_t>(piece)];
    if (old_prio == -1)
    {
        if (pick_priority(e) != -1) add_to_buckets(piece);
    }
    else
    {
        move_in_buckets(old_prio, e.position);
    }
}

// ---- availability ----

void piece_picker::break_one_seed()
{
    // The availability of each piece stays the same, as one seed less is made up by one peer more.
    // The priorities are built from peer_count alone, though, so the buckets have to be rebuilt.
    --m_seeds;
    for (auto& e : m_piece_map) ++e.peer_count;
    m_dirty = true;
}

void piece_picker::add_availability(piece_index_t piece)
{
    auto& e = entry(piece);
    int const old = pick_priority(e);
    ++e.peer_count;
    if (m_dirty || pick_priority(e) == old) return;
    update_buckets(int(piece), old);
}

void piece_picker::remove_availability(piece_index_t piece)
{
    auto& e = entry(piece);
    // A count of 0 means the peer was counted among the seeds: spread that seed over the pieces.
    if (e.peer_count == 0) break_one_seed();
    // Taken after the seed may have been spread, so that it matches the counts now in the entry.
    // If it is -1 the piece is in no bucket, and losing a peer cannot bring it into one.
    int const old = pick_priority(e);
    --e.peer_count;
    if (!m_dirty && old != -1) move_in_buckets(old, e.position);
}

void piece_picker::add_seed()
{
    // Only the first seed matters to the buckets: pieces with a peer_count of 0 go from -1 to a
    // real priority. Further seeds change no priority.
    if (++m_seeds == 1) m_dirty = true;
}

void piece_picker::remove_seed()
{
    if (m_seeds > 0)
    {
        // With the last seed gone, pieces that no other peer has must leave the buckets.
        if (--m_seeds == 0) m_dirty = true;
        return;
    }
    // No seed is left in the counter, so this peer's pieces are contained in the individual
    // counts, for instance after break_one_seed. One is taken from each.
    for (auto& e : m_piece_map) --e.peer_count;
    m_dirty = true;
}

void piece_picker::add_availability(typed_bitfield<piece_index_t> const& pieces)
{
    if (pieces.empty() || pieces.count() == 0) return;
    if (pieces.size() == num_pieces() && pieces.all_set())
    {
        add_seed();
        return;
    }
    // Once dirty, a rebuild is due anyway, so the cheaper bulk count below is used even for a few
    // pieces.
    if (!m_dirty && update_few_in_place(pieces, num_pieces(), [this](piece_index_t p) { add_availability(p); })) return;
    bool changed = false;
    for_each_set_bit(pieces, num_pieces(), [&](int i) {
        ++m_piece_map[static_cast<std::size_t>(i)].peer_count;
        changed = true;
        return true;
    });
    if (changed) m_dirty = true;
}

void piece_picker::remove_availability(typed_bitfield<piece_index_t> const& pieces)
{
    if (pieces.empty() || pieces.count() == 0) return;
    if (pieces.size() == num_pieces() && pieces.all_set())
    {
        remove_seed();
        return;
    }
    // One of these calls may break up a seed and set m_dirty halfway. The rest then only lower
    // their counts and leave the buckets to the rebuild.
    if (!m_dirty && update_few_in_place(pieces, num_pieces(), [this](piece_index_t p) { remove_availability(p); }))
        return;
    bool changed = false;
    for_each_set_bit(pieces, num_pieces(), [&](int i) {
        auto& e = m_piece_map[static_cast<std::size_t>(i)];
        // Happens at most once per call, since afterwards each piece has a count of at least 1.
        if (e.peer_count == 0) break_one_seed();
        --e.peer_count;
        changed = true;
        return true;
    });
    if (changed) m_dirty = true;
}

int piece_picker::piece_peer_count(piece_index_t piece) const noexcept
{
    return static_cast<int>(entry(piece).peer_count) + m_seeds;
}

void piece_picker::availability(std::vector<int>& out) const
{
    out.resize(m_piece_map.size());
    for (std::size_t i = 0; i < m_piece_map.size(); ++i) out[i] = static_cast<int>(m_piece_map[i].peer_count) + m_seeds;
}

// Returns the copies of the rarest piece, our own included, and the share of pieces above that
// minimum in thousandths. Counts of 1, 1, 2, 3 without seeds give {1, 500}, as two of four pieces
// are above 1.
std::pair<int, int> piece_picker::distributed_copies() const
{
    if (m_piece_map.empty()) return {1, 0};
    int min = 65535;
    int at_min = 0;
    int above = 0;
    for (auto const& e : m_piece_map)
    {
        int const c = static_cast<int>(e.peer_count) + (e.have() ? 1 : 0);
        if (c < min)
        {
            // A new minimum puts all pieces that shared the former one above it.
            above += at_min;
            at_min = 1;
            min = c;
        }
        else if (c == min)
        {
            ++at_min;
        }
        else
        {
            ++above;
        }
    }
    // Seeds add the same to every piece, so they can be left out of the comparison and added at
    // the end.
    return {min + m_seeds, static_cast<int>(std::int64_t{above} * 1000 / num_pieces())};
}

piece_picker::piece_stats_t piece_picker::piece_stats(piece_index_t piece) const
{
    auto const& e = entry(piece);
    return {static_cast<int>(e.peer_count) + m_seeds, pick_priority(e), e.have(), e.state != piece_open};
}

// ---- priorities ----

bool piece_picker::skip_for_cursor(int piece) const noexcept
{
    auto const& e = m_piece_map[static_cast<std::size_t>(piece)];
    return e.have() || e.priority == 0;
}

void piece_picker::advance_cursor()
{
    while (m_cursor < num_pieces() && skip_for_cursor(m_cursor)) ++m_cursor;
}

void piece_picker::retreat_reverse_cursor()
{
    while (m_reverse_cursor > 0 && skip_for_cursor(m_reverse_cursor - 1)) --m_reverse_cursor;
}

// The piece just left the wanted range (had or priority 0): pull a cursor past it.
void piece_picker::narrow_cursors_for(int piece)
{
    if (m_cursor == piece)
    {
        // This was the only piece left between the cursors. The empty range is written as the two
        // cursors at opposite ends.
        if (m_cursor == m_reverse_cursor - 1)
        {
            m_cursor = num_pieces();
            m_reverse_cursor = 0;
        }
        else
        {
            // Steps over the piece explicitly, because set_piece_priority calls this before it
            // stores the 0 and skip_for_cursor would still see the piece as wanted.
            m_cursor = piece + 1;
            advance_cursor();
        }
    }
    else if (m_reverse_cursor == piece + 1)
    {
        m_reverse_cursor = piece;
        retreat_reverse_cursor();
    }
}

// Returns true only if the piece changes between filtered and wanted. Going from 4 to 6 returns
// false, though the piece still moves between buckets.
bool piece_picker::set_piece_priority(piece_index_t piece, int priority)
{
    auto& e = entry(piece);
    if (static_cast<int>(e.priority) == priority) return false;
    int const old = pick_priority(e);
    // A passed piece counts as had in the counters even before mark_had, so it has to be filed
    // under the had and filtered ones.
    bool const passed = is_had_or_passed(piece);
    int const pad = pad_bytes(piece);
    bool result = false;
    if (priority == 0)
    {
        if (passed)
        {
            m_have_filtered_pad_bytes += pad;
            ++m_num_have_filtered;
        }
        else
        {
            m_filtered_pad_bytes += pad;
            ++m_num_filtered;
        }
        if (!e.have()) narrow_cursors_for(int(piece));
        result = true;
    }
    else if (e.priority == 0)
    {
        if (passed)
        {
            m_have_filtered_pad_bytes -= pad;
            --m_num_have_filtered;
        }
        else
        {
            m_filtered_pad_bytes -= pad;
            --m_num_filtered;
        }
        if (!e.have() && m_reverse_cursor == m_cursor)
        {
            m_reverse_cursor = 0;
            m_cursor = num_pieces();
        }
        result = true;
    }
    // Stored only now, since the code above still needs the previous priority. The bucket update
    // below, in turn, needs the new one.
    e.priority = static_cast<std::uint32_t>(priority);
    if (pick_priority(e) != old) update_buckets(int(piece), old);
    if (e.state != piece_open) requeue_download_entry(find_entry(piece));
    return result;
}

int piece_picker::piece_priority(piece_index_t piece) const noexcept { return static_cast<int>(entry(piece).priority); }

void piece_picker::piece_priorities(std::vector<std::uint8_t>& out) const
{
    out.resize(m_piece_map.size());
    for (std::size_t i = 0; i < m_piece_map.size(); ++i) out[i] = static_cast<std::uint8_t>(m_piece_map[i].priority);
}

// ---- had state ----

void piece_picker::count_passed(int piece, int delta)
{
    auto const& e = m_piece_map[static_cast<std::size_t>(piece)];
    int const pad = pad_bytes(piece_index_t(piece));
    m_num_have += delta;
    if (e.priority == 0)
    {
        m_filtered_pad_bytes -= std::int64_t{delta} * pad;
        m_num_filtered -= delta;
        m_have_filtered_pad_bytes += std::int64_t{delta} * pad;
        m_num_have_filtered += delta;
    }
    m_have_pad_bytes += std::int64_t{delta} * pad;
}

void piece_picker::mark_had(piece_index_t piece)
{
    auto& e = entry(piece);
    // The slot and priority are read first: setting position to -1 below loses the slot and turns
    // the priority into -1, and both are needed to take the piece out of its bucket.
    int const pos = e.position;
    int const old = pick_priority(e);
    if (pos == -1) return;
    bool passed = false;
    if (e.state != piece_open)
    {
        auto it = find_entry(piece);
        if (it->locked) return;
        passed = it->passed;
        erase_download_entry(it);
    }
    // A piece that had passed was counted at that time; counting it again would make m_num_have
    // too high.
    if (!passed) count_passed(int(piece), 1);
    e.position = -1;
    narrow_cursors_for(int(piece));
    if (old != -1 && !m_dirty) remove_from_buckets(old, pos);
}

void piece_picker::mark_not_had(piece_index_t piece)
{
    auto& e = entry(piece);
    bool const had = e.have();
    bool passed = false;
    int old = -1;
    if (!had)
    {
        if (e.state == piece_open) return;
        auto it = find_entry(piece);
        passed = it->passed;
        // Read before the download entry is erased, so that it names the bucket the piece sits in,
        // if any.
        old = pick_priority(e);
        erase_download_entry(it);
    }
    if (had || passed) count_passed(int(piece), -1);
    if (e.priority != 0 && m_reverse_cursor == m_cursor)
    {
        m_reverse_cursor = 0;
        m_cursor = num_pieces();
    }
    // A piece that was downloading may already sit in a bucket: move it, never add it twice.
    if (had) e.position = 0;
    update_buckets(int(piece), old);
}

void piece_picker::mark_all_had()
{
    m_bucket_ends.assign(1, 0);
    m_block_info.clear();
    m_free_block_ranges.clear();
    m_pieces_by_priority.clear();
    m_num_have_filtered += m_num_filtered;
    m_have_filtered_pad_bytes += m_filtered_pad_bytes;
    m_num_filtered = 0;
    m_filtered_pad_bytes = 0;
    // An empty list is already the right answer when every piece is had, so no rebuild is needed.
    m_dirty = false;
    m_cursor = num_pieces();
    m_num_have = num_pieces();
    m_reverse_cursor = 0;
    for (auto& q : m_downloads) q.clear();
    for (auto& e : m_piece_map)
    {
        e.state = piece_open;
        e.position = -1;
    }
}

bool piece_picker::is_had(piece_index_t piece) const noexcept { return entry(piece).have(); }

bool piece_picker::is_had_or_passed(piece_index_t piece) const
{
    auto const& e = entry(piece);
    if (e.have()) return true;
    if (e.state == piece_open) return false;
    auto const* d = find_entry(piece);
    return d != nullptr && d->passed;
}

void piece_picker::set_pad_bytes(piece_index_t piece, int bytes)
{
    // The total is added to while the piece's own figure is overwritten, so this expects to be
    // called once per piece.
    m_pad_bytes_total += bytes;
    m_pad_bytes_by_piece[int(piece)] = bytes;
    bool const filtered = entry(piece).priority == 0;
    if (is_had_or_passed(piece))
    {
        m_have_pad_bytes += bytes;
        if (filtered) m_have_filtered_pad_bytes += bytes;
    }
    else if (filtered)
    {
        m_filtered_pad_bytes += bytes;
    }
    // A piece of nothing but padding has nothing to download.
    if (bytes == piece_size_of(int(piece))) mark_had(piece);
}

int piece_picker::pad_bytes(piece_index_t piece) const
{
    if (m_pad_bytes_by_piece.empty()) return 0;
    auto const it = m_pad_bytes_by_piece.find(int(piece));
    return it == m_pad_bytes_by_piece.end() ? 0 : it->second;
}

int piece_picker::blocks_to_download(piece_index_t piece) const
{
    // Only whole blocks of padding are saved. With 4 blocks of 16384 bytes and 40000 bytes of
    // padding, 40000 / 16384 = 2, so 2 blocks remain, the partly padded one among them.
    return blocks_in_piece(piece) - pad_bytes(piece) / m_block_size;
}

// ---- counts and cursors ----

piece_count piece_picker::count_all() const { return {num_pieces(), m_pad_bytes_total, true}; }

piece_count piece_picker::count_had() const
{
    // The last piece may be shorter than the others, so the count carries along whether it is
    // included.
    bool const last = num_pieces() > 0 && is_had_or_passed(piece_index_t(num_pieces() - 1));
    return {m_num_have, m_have_pad_bytes, last};
}

piece_count piece_picker::count_had_wanted() const
{
    bool const last =
        num_pieces() > 0 && is_had_or_passed(piece_index_t(num_pieces() - 1)) && m_piece_map.back().priority > 0;
    return {m_num_have - m_num_have_filtered, m_have_pad_bytes - m_have_filtered_pad_bytes, last};
}

piece_count piece_picker::count_wanted() const
{
    bool const last = num_pieces() > 0 && m_piece_map.back().priority > 0;
    // Filtered pieces are split between two counters, had and not had, and both have to come off.
    return {num_pieces() - m_num_have_filtered - m_num_filtered,
            m_pad_bytes_total - m_have_filtered_pad_bytes - m_filtered_pad_bytes, last};
}

void piece_picker::set_sequential_range(piece_index_t first, piece_index_t last)
{
    m_cursor = int(first);
    // last is inclusive while the reverse cursor is one past the end. The two scans below do not
    // look at each other: if nothing from 3 to 5 is wanted, the cursor ends at 6 or later and the
    // reverse cursor at 3 or earlier, which leaves an empty range.
    m_reverse_cursor = int(last) + 1;
    advance_cursor();
    retreat_reverse_cursor();
}

} // namespace quillon::aux
