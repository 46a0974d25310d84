// Python lists of a torrent's peers, download queue, trackers and file progress.
#include "torrent_lists.hpp"

#include "quillon/announce_entry.hpp"
#include "quillon/partial_piece_info.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/time.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/python/dict.hpp>
#include <boost/python/object.hpp>

#include <chrono>

namespace quillon::python {

namespace {

namespace bp = boost::python;

// A stored announce time as POSIX seconds: the wall clock now plus the time until the point. Every
// 32-bit point, "not set" included, gives a number.
std::int64_t posix_seconds(time_point32 point)
{
    using std::chrono::nanoseconds;
    // The point counts from clock_type's epoch, so its distance from now has to be taken on that
    // clock before it can be added to the wall clock. With the wall clock at 1000 s and clock_type
    // at 50 s, a point at 80 s gives 1000 + (80 - 50) = 1030, and a point already past, at 20 s,
    // gives 970.
    auto const steady_now = std::chrono::duration_cast<nanoseconds>(clock_type::now().time_since_epoch());
    auto const system_now =
        std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    auto const at = std::chrono::duration_cast<nanoseconds>(point.time_since_epoch());
    // The sum stays in nanoseconds until this division, which drops the fraction. Both clocks are
    // read anew on each call, so the same stored point can come out a second apart in two calls;
    // don't compare results for exact equality.
    return (system_now + (at - steady_now)).count() / 1000000000;
}

// Has the same two keys as the no_error dict in add_announce_state, so scripts can read value and
// category without first checking whether an announce took place. Keep the two in step.
bp::dict error_dict(error_code const& ec)
{
    bp::dict d;
    d["value"] = ec.value();
    d["category"] = ec.category().name();
    return d;
}

// The eleven keys of one announce slot; `slot` null gives the values of a tracker that has no
// endpoint yet.
void add_announce_state(bp::dict& d, announce_infohash const* slot)
{
    if (slot == nullptr)
    {
        d["message"] = "";
        bp::dict no_error;
        no_error["value"] = 0;
        no_error["category"] = "";
        d["last_error"] = no_error;
        // A default bp::object is None, which tells "no endpoint yet" apart from a slot whose time
        // is merely unset: that one goes through posix_seconds and gives a number.
        d["next_announce"] = bp::object();
        d["min_announce"] = bp::object();
        d["scrape_incomplete"] = 0;
        d["scrape_complete"] = 0;
        d["scrape_downloaded"] = 0;
        d["fails"] = 0;
        d["updating"] = false;
        d["start_sent"] = false;
        d["complete_sent"] = false;
        return;
    }
    d["message"] = slot->message;
    d["last_error"] = error_dict(slot->last_error);
    d["next_announce"] = posix_seconds(slot->next_announce);
    d["min_announce"] = posix_seconds(slot->min_announce);
    d["scrape_incomplete"] = slot->scrape_incomplete;
    d["scrape_complete"] = slot->scrape_complete;
    d["scrape_downloaded"] = slot->scrape_downloaded;
    // The casts fix the Python type whatever integer type holds the member: an int for the
    // counter, True or False for the flags below.
    d["fails"] = static_cast<int>(slot->fails);
    d["updating"] = static_cast<bool>(slot->updating);
    d["start_sent"] = static_cast<bool>(slot->start_sent);
    d["complete_sent"] = static_cast<bool>(slot->complete_sent);
}

bp::dict endpoint_dict(announce_endpoint_status const& ep)
{
    bp::dict d;
    d["local_address"] = ep.local_endpoint;
    bp::list slots;
    for (auto const& slot : ep.info_hashes)
    {
        bp::dict s;
        add_announce_state(s, &slot);
        slots.append(s);
    }
    d["info_hashes"] = slots;
    // Writes the first slot's state a second time, flat beside local_address and info_hashes, so a
    // script can read d["fails"] as well as d["info_hashes"][0]["fails"]. None of the eleven keys
    // may be named like those two, or it would overwrite them.
    add_announce_state(d, &ep.info_hashes[0]);
    return d;
}

} // namespace

bp::list peer_info_list(std::vector<peer_info> const& peers)
{
    bp::list result;
    for (auto const& p : peers) result.append(p);
    return result;
}

bp::list download_queue_list(std::vector<partial_piece_info> const& pieces)
{
    bp::list result;
    for (auto const& piece : pieces)
    {
        bp::dict d;
        d["piece_index"] = static_cast<int>(piece.piece_index);
        d["blocks_in_piece"] = piece.blocks_in_piece;
        bp::list blocks;
        // With a null blocks pointer the loop doesn't run: the dict still reports blocks_in_piece,
        // say 16, next to an empty blocks list. Scripts should therefore go by the length of the
        // list. A block's position in the list is its index in the piece.
        for (int i = 0; i < piece.blocks_in_piece && piece.blocks != nullptr; ++i)
        {
            block_info const& b = piece.blocks[i];
            bp::dict block;
            block["state"] = static_cast<int>(b.state);
            block["num_peers"] = static_cast<int>(b.num_peers);
            block["bytes_progress"] = static_cast<int>(b.bytes_progress);
            block["block_size"] = static_cast<int>(b.block_size);
            block["peer"] = b.peer();
            blocks.append(block);
        }
        d["blocks"] = blocks;
        result.append(d);
    }
    return result;
}

bp::list tracker_list(std::vector<announce_entry> const& trackers)
{
    bp::list result;
    for (auto const& ae : trackers)
    {
        bp::dict d;
        d["url"] = ae.url;
        d["trackerid"] = ae.trackerid;
        d["tier"] = static_cast<int>(ae.tier);
        d["fail_limit"] = static_cast<int>(ae.fail_limit);
        d["source"] = static_cast<int>(ae.source);
        d["verified"] = static_cast<bool>(ae.verified);
        // Calling front() on an empty vector is undefined, hence the null slot for a tracker
        // without endpoints. Otherwise the top level shows the first endpoint alone: if that one
        // has 0 fails and the second has 3, d["fails"] is 0 and the 3 is found under endpoints.
        add_announce_state(d, ae.endpoints.empty() ? nullptr : &ae.endpoints.front().info_hashes[0]);
        bp::list endpoints;
        for (auto const& ep : ae.endpoints) endpoints.append(endpoint_dict(ep));
        d["endpoints"] = endpoints;
        d["send_stats"] = static_cast<bool>(ae.send_stats);
        result.append(d);
    }
    return result;
}

bp::list file_progress_list(std::vector<std::int64_t> const& progress)
{
    bp::list result;
    // The 64-bit count goes straight into a Python int, so a file's progress beyond 2^31 bytes
    // arrives whole.
    for (auto const bytes : progress) result.append(bytes);
    return result;
}

} // namespace quillon::python
