// The torrent registry and the download queue: keys, lookups, swap removal and queue moves, alone
// and in random sequences checked against a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "quillon/aux/download_queue.hpp"
#include "quillon/aux/torrent_registry.hpp"
#include "quillon/hasher.hpp"

namespace quillon {
namespace {

// The least a torrent needs for the registry and queue templates: a key, a stored position and a
// count of update notices.
struct keyed_torrent
{
    explicit keyed_torrent(info_hash_t ih) : ih(ih) {}

    queue_position_t queue_position() const { return position; }
    // Only stores the number and never touches the queue, so tests can compare it with the real
    // index.
    void set_queue_position_stored(queue_position_t p) { position = p; }
    void state_updated() { ++state_updates; }

    info_hash_t ih;
    // -1 means not queued.
    queue_position_t position{-1};
    int state_updates = 0;
};

sha1_hash v1_of(int n)
{
    // The two high and low bytes of n come first, so 300 gives 1 and 44, and keys are distinct for
    // n up to 65535. The fixed last byte keeps even n = 0 from giving all zero bytes.
    sha1_hash h;
    h[0] = std::uint8_t(n >> 8);
    h[1] = std::uint8_t(n);
    h[19] = 1;
    return h;
}

sha256_hash v2_of(int n)
{
    sha256_hash h;
    h[0] = std::uint8_t(n >> 8);
    h[1] = std::uint8_t(n);
    // Byte 31 lies past the 20 bytes that truncated() keeps, so this marker is lost when the key
    // is shortened.
    h[31] = 2;
    return h;
}

// Takes a by value and returns the changed copy. XOR undoes itself, so applying the same mask
// twice gives back the hash.
sha1_hash xor_of(sha1_hash a, sha1_hash const& b)
{
    for (std::size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
    return a;
}

// Keeps the first 20 of the 32 bytes, the length of a v1 key.
sha1_hash truncated(sha256_hash const& h) { return sha1_hash(h.data()); }

TEST(torrent_registry, keys_lookups_and_refusals)
{
    aux::basic_torrent_registry<keyed_torrent> r;
    info_hash_t const v1(v1_of(1));
    info_hash_t const v2(v2_of(2));
    info_hash_t const hybrid(v1_of(3), v2_of(3));
    auto a = std::make_shared<keyed_torrent>(v1);
    auto b = std::make_shared<keyed_torrent>(v2);
    auto c = std::make_shared<keyed_torrent>(hybrid);
    ASSERT_TRUE(r.insert(v1, a));
    ASSERT_TRUE(r.insert(v2, b));
    ASSERT_TRUE(r.insert(hybrid, c));

    EXPECT_EQ(r.find(v1), a.get());
    EXPECT_EQ(r.find(v2), b.get());
    // The hybrid torrent is reachable through either of its keys alone.
    EXPECT_EQ(r.find(info_hash_t(v1_of(3))), c.get());
    EXPECT_EQ(r.find(info_hash_t(v2_of(3))), c.get());
    // The v1 key first; an unknown v1 falls back to the v2 key.
    EXPECT_EQ(r.find(info_hash_t(v1_of(1), v2_of(2))), a.get());
    EXPECT_EQ(r.find(info_hash_t(v1_of(9), v2_of(2))), b.get());
    EXPECT_EQ(r.find(info_hash_t()), nullptr);
    EXPECT_EQ(r.find(info_hash_t(v1_of(9))), nullptr);

    // Sharing either key with a registered torrent is refused and changes nothing.
    auto d = std::make_shared<keyed_torrent>(info_hash_t(v1_of(3), v2_of(8)));
    // Only the v1 key clashes here; v2_of(8) is new. The later lookup of v2_of(8) shows that a
    // refused insert does not leave the free key behind.
    EXPECT_FALSE(r.insert(d->ih, d));
    sha256_hash same_start = v2_of(2);
    // Changes only the last byte, from 2 to 0x7f. The first 20 bytes still match v2_of(2), and
    // that is enough for the registry to treat it as the same key.
    same_start[31] = 0x7f;
    EXPECT_FALSE(r.insert(info_hash_t(v1_of(8), same_start), d));
    EXPECT_EQ(r.size(), 3u);
    EXPECT_EQ(r.find(info_hash_t(v1_of(8))), nullptr);
    EXPECT_EQ(r.find(info_hash_t(v2_of(8))), nullptr);

    // What an encrypted handshake sends: SHA-1("req2" + key) XOR a mask.
    sha1_hash mask;
    // The largest value is 19 * 13 + 7 = 254, so no byte wraps and all 20 mask bytes differ.
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = std::uint8_t(i * 13 + 7);
    hasher req2("req2", 4);
    req2.update({v1_of(1).data(), 20});
    EXPECT_EQ(r.find_obfuscated(xor_of(req2.final(), mask), mask), a.get());
    EXPECT_EQ(r.find_obfuscated(xor_of(aux::obfuscated_hash(truncated(v2_of(3))), mask), mask), c.get());
    EXPECT_EQ(r.find_obfuscated(xor_of(aux::obfuscated_hash(v1_of(3)), mask), mask), c.get());
    // The hash is passed without the XOR, so taking the mask off yields a value that belongs to no
    // torrent.
    EXPECT_EQ(r.find_obfuscated(aux::obfuscated_hash(v1_of(1)), mask), nullptr);
}

TEST(torrent_registry, removal_moves_the_last_torrent_into_the_slot)
{
    aux::basic_torrent_registry<keyed_torrent> r;
    std::vector<std::shared_ptr<keyed_torrent>> ts;
    for (int i = 0; i < 4; ++i)
    {
        ts.push_back(std::make_shared<keyed_torrent>(info_hash_t(v1_of(i), v2_of(i))));
        ASSERT_TRUE(r.insert(ts.back()->ih, ts.back()));
    }
    // Erasing slot 1 of 0, 1, 2, 3 leaves 0, 3, 2: the last torrent fills the gap and torrent 2
    // stays where it was. Code that keeps an index across an erase would point at the wrong
    // torrent.
    ASSERT_TRUE(r.erase(ts[1]->ih));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r.torrents()[0].get(), ts[0].get());
    EXPECT_EQ(r.torrents()[1].get(), ts[3].get());
    EXPECT_EQ(r.torrents()[2].get(), ts[2].get());
    EXPECT_EQ(r.find(ts[1]->ih), nullptr);
    EXPECT_EQ(r.find_obfuscated(aux::obfuscated_hash(v1_of(1)), sha1_hash()), nullptr);
    EXPECT_FALSE(r.erase(ts[1]->ih));

    // Erasing by one key drops the torrent with both of its keys: none may outlive it.
    ASSERT_TRUE(r.erase(info_hash_t(v1_of(3))));
    // Torrent 3 had been moved to slot 1 by the first erase, so finding and dropping it also shows
    // that its keys followed the move.
    EXPECT_EQ(r.size(), 2u);
    EXPECT_EQ(r.find(info_hash_t(v2_of(3))), nullptr);
    EXPECT_EQ(r.find_obfuscated(aux::obfuscated_hash(truncated(v2_of(3))), sha1_hash()), nullptr);
    EXPECT_FALSE(r.erase(info_hash_t(v2_of(3))));
}

// Queue positions 0..n-1 of n torrents joined in order.
struct queue_fixture
{
    explicit queue_fixture(int n)
    {
        for (int i = 0; i < n; ++i)
        {
            torrents.push_back(std::make_unique<keyed_torrent>(info_hash_t(v1_of(i))));
            // Position n is past the end for each join, since at most n - 1 torrents are queued by
            // then, so every torrent is appended.
            aux::move_in_queue(queue, *torrents.back(), queue_position_t(n));
        }
        // Joining may have counted updates; clearing them lets a test see only those of its own
        // move.
        for (auto& t : torrents) t->state_updates = 0;
    }
    // The original index of each queued torrent, front first.
    std::vector<int> order() const
    {
        std::vector<int> out;
        for (auto* t : queue)
        {
            // Compares addresses. A torrent that the fixture does not own would come out as index
            // n.
            auto it = std::find_if(torrents.begin(), torrents.end(), [t](auto const& p) { return p.get() == t; });
            out.push_back(int(it - torrents.begin()));
        }
        return out;
    }
    // Held by pointer because queue keeps raw pointers, which must stay valid while this vector
    // grows.
    std::vector<std::unique_ptr<keyed_torrent>> torrents;
    std::vector<keyed_torrent*> queue;
};

TEST(download_queue, moves)
{
    struct row
    {
        int torrent;
        int to;
        // What move_in_queue returns, which is not the same as whether a stored position changed.
        bool changed;
        std::vector<int> order;
        // The torrents whose stored position changed, each with one state update.
        std::vector<int> updated;
    };
    // Moving 5 to 1 pushes 1 to 4 back by one. Only asking for the current position returns false:
    // torrent 5 sent to 9 ends at the last place, 5, where it already was, so the call returns
    // true although no position changes and no update is sent.
    row const rows[] = {
        {5, 1, true, {0, 5, 1, 2, 3, 4}, {1, 2, 3, 4, 5}},
        {1, 100, true, {0, 2, 3, 4, 5, 1}, {1, 2, 3, 4, 5}},
        {1, 4, true, {0, 2, 3, 4, 1, 5}, {1, 2, 3, 4}},
        {2, 2, false, {0, 1, 2, 3, 4, 5}, {}},
        {5, 5, false, {0, 1, 2, 3, 4, 5}, {}},
        {5, 9, true, {0, 1, 2, 3, 4, 5}, {}},
        // Leaving renumbers the torrents behind.
        {2, -1, true, {0, 1, 3, 4, 5}, {2, 3, 4, 5}},
        {0, -1, true, {1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(std::to_string(r.torrent) + " -> " + std::to_string(r.to));
        // Each row starts from a new queue 0 to 5, so the rows do not depend on their order.
        queue_fixture f(6);
        EXPECT_EQ(aux::move_in_queue(f.queue, *f.torrents[std::size_t(r.torrent)], queue_position_t(r.to)), r.changed);
        EXPECT_EQ(f.order(), r.order);
        for (std::size_t i = 0; i < f.queue.size(); ++i) EXPECT_EQ(f.queue[i]->position, queue_position_t(int(i)));
        std::vector<int> updated;
        for (std::size_t i = 0; i < f.torrents.size(); ++i)
        {
            // A torrent passed over in a shift must be told once, not once per step of the move.
            EXPECT_LE(f.torrents[i]->state_updates, 1);
            if (f.torrents[i]->state_updates > 0) updated.push_back(int(i));
        }
        EXPECT_EQ(updated, r.updated);
    }
}

TEST(download_queue, joining_and_the_mended_negative_position)
{
    queue_fixture f(3);
    keyed_torrent outside(info_hash_t(v1_of(50)));
    // Not queued: a negative position other than -1 has nothing to take out.
    EXPECT_FALSE(aux::move_in_queue(f.queue, outside, queue_position_t(-5)));
    EXPECT_FALSE(aux::move_in_queue(f.queue, outside, queue_position_t(-1)));
    EXPECT_EQ(f.order(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(outside.state_updates, 0);

    // Joining at 1 moves torrent 1 to position 2 and torrent 2 to 3, while torrent 0, ahead of the
    // slot, gets no update.
    EXPECT_TRUE(aux::move_in_queue(f.queue, outside, queue_position_t(1)));
    EXPECT_EQ(outside.position, queue_position_t(1));
    EXPECT_EQ(f.queue[1], &outside);
    EXPECT_EQ(f.torrents[2]->position, queue_position_t(3));
    EXPECT_EQ(f.torrents[0]->state_updates, 0);
    EXPECT_EQ(f.torrents[1]->state_updates, 1);
}

// Adds, removes and moves at random; the registry's lookups, its array and the queue must agree
// with a plain model after every step.
TEST(torrent_registry, random_sequences_agree_with_a_model)
{
    // The fixed seed gives the same sequence in every run, so a failing step can be repeated.
    std::mt19937 rng(2512);
    aux::basic_torrent_registry<keyed_torrent> r;
    std::vector<keyed_torrent*> queue;
    std::map<int, std::shared_ptr<keyed_torrent>> model;
    int next_id = 0;

    for (int step = 0; step < 4000; ++step)
    {
        // 0 to 3 add, 4 to 6 remove and 7 to 9 move. An empty model forces an add, which also
        // keeps the modulo by model.size() below from dividing by zero.
        int const action = int(rng() % 10);
        if (action < 4 || model.empty())
        {
            int const id = next_id++;
            // v1 only, v2 only or hybrid.
            int const kind = int(rng() % 3);
            // Kind 0 leaves out the v2 key, kind 1 the v1 key and kind 2 has both. Ids stay below
            // 4000 and so fit the two bytes, which makes every key new and every insert succeed.
            info_hash_t const ih(kind == 1 ? sha1_hash() : v1_of(id), kind == 0 ? sha256_hash() : v2_of(id));
            auto t = std::make_shared<keyed_torrent>(ih);
            ASSERT_TRUE(r.insert(ih, t));
            aux::move_in_queue(queue, *t, queue_position_t(int(queue.size())));
            model.emplace(id, std::move(t));
        }
        else
        {
            auto it = std::next(model.begin(), long(rng() % model.size()));
            keyed_torrent& t = *it->second;
            if (action < 7)
            {
                // Leave the queue first, as it holds a raw pointer, then the registry. The model
                // comes last, because t refers to the torrent that its shared pointer keeps alive.
                aux::move_in_queue(queue, t, queue_position_t(-1));
                ASSERT_TRUE(r.erase(t.ih));
                model.erase(it);
            }
            else
            {
                // Targets run from -1 to queue.size(): with 5 queued, -1 to 5. -1 takes the
                // torrent out of the queue but leaves it registered, so a later move can bring it
                // back, and the top value is past the end.
                aux::move_in_queue(queue, t, queue_position_t(int(rng() % (queue.size() + 2)) - 1));
            }
        }

        ASSERT_EQ(r.size(), model.size());
        for (auto const& [id, t] : model)
        {
            ASSERT_EQ(r.find(t->ih), t.get());
            if (t->ih.has_v1())
            {
                ASSERT_EQ(r.find_obfuscated(aux::obfuscated_hash(t->ih.v1), sha1_hash()), t.get());
            }
            if (t->ih.has_v2())
            {
                ASSERT_EQ(r.find_obfuscated(aux::obfuscated_hash(truncated(t->ih.v2)), sha1_hash()), t.get());
            }
            int const pos = static_cast<int>(t->position);
            // Registered torrents that left the queue have -1 and no slot to check.
            if (pos >= 0)
            {
                ASSERT_EQ(queue[std::size_t(pos)], t.get());
            }
        }
        // The reverse of the check above: from slot to stored position. Both are needed, since a
        // stale extra slot would not show from the torrents' side.
        for (std::size_t i = 0; i < queue.size(); ++i) ASSERT_EQ(queue[i]->position, queue_position_t(int(i)));
        std::vector<keyed_torrent*> array, expected;
        for (auto const& t : r) array.push_back(t.get());
        for (auto const& [id, t] : model) expected.push_back(t.get());
        // Swap removal changes the registry's order, so only the sets of pointers can be compared.
        std::sort(array.begin(), array.end());
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(array, expected);
    }
}

} // namespace
} // namespace quillon
