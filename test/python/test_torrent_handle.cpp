// The torrent family of the test-only module: records with a distinct value in every field for the
// peer_info, torrent_status and list tests.
#include "quillon_test.hpp"

#include "torrent_lists.hpp"

#include "quillon/announce_entry.hpp"
#include "quillon/error_code.hpp"
#include "quillon/partial_piece_info.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_status.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/python.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace quillon::test {

namespace {

namespace bp = boost::python;
using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using tcp = boost::asio::ip::tcp;

// Repeats one character through the whole hash: 'p' gives 20 bytes of 0x70, easy to write down on
// the Python side and easy to tell from a hash filled with another letter.
sha1_hash filled_hash(char c)
{
    sha1_hash h;
    for (auto& b : h) b = static_cast<unsigned char>(c);
    return h;
}

// Every field its own value; the pieces 1, 0, 1.
peer_info peer_record()
{
    peer_info p;
    p.flags = peer_info::interesting | peer_info::seed;
    p.source = peer_info::dht;
    p.read_state = peer_info::bw_network;
    p.write_state = peer_info::bw_disk;
    // One IPv4 and one IPv6 endpoint with different ports, so mixing up the two would show.
    p.set_endpoints(tcp::endpoint(make_address("10.0.0.1"), 6881), tcp::endpoint(make_address("::1"), 6882));
    p.up_speed = 101;
    p.down_speed = 102;
    p.payload_up_speed = 103;
    p.payload_down_speed = 104;
    // Past 4294967296, the range of 32 bits: cut to that width, 5000000000 would read 705032704.
    // The next field differs from it by one.
    p.total_download = 5000000000;
    p.total_upload = 5000000001;
    p.pid = filled_hash('p');
    // The bits are made before any is set. Bit 1 is left as resize made it and supplies the 0 in
    // the middle.
    p.pieces.resize(3);
    p.pieces.set_bit(piece_index_t(0));
    p.pieces.set_bit(piece_index_t(2));
    p.upload_limit = 105;
    p.download_limit = 106;
    p.load_balancing = 107;
    p.remote_dl_rate = 108;
    // None of the three is a whole number of seconds. Truncated they give 3, 2 and 7, rounded 4, 3
    // and 8, so the two ways of converting can be told apart.
    p.last_request = 3500ms;
    p.last_active = 2900ms;
    p.download_queue_time = 7999ms;
    p.queue_bytes = 109;
    p.request_timeout = 110;
    p.send_buffer_size = 111;
    p.used_send_buffer = 112;
    p.receive_buffer_size = 113;
    p.used_receive_buffer = 114;
    p.num_hashfails = 115;
    p.download_queue_length = 116;
    p.upload_queue_length = 117;
    p.failcount = 118;
    p.downloading_piece_index = piece_index_t(119);
    p.downloading_block_index = 120;
    p.downloading_progress = 121;
    p.downloading_total = 122;
    // The bytes 0xff and 0xfe never occur in UTF-8, so a strict decode of this name fails. The
    // space also ends the second escape: without it the 'c' would be read as another hex digit.
    p.client = "\xff\xfe client";
    p.connection_type = peer_info::web_seed;
    p.pending_disk_bytes = 123;
    p.send_quota = 124;
    p.receive_quota = 125;
    p.rtt = 126;
    p.num_pieces = 127;
    p.download_rate_peak = 128;
    p.upload_rate_peak = 129;
    // A half is exact in binary, so it compares equal after widening from float to double. The ppm
    // value below is simply another distinct number and does not match it.
    p.progress = 0.5f;
    p.progress_ppm = 130;
    p.estimated_reciprocation_rate = 131;
    return p;
}

peer_info i2p_peer_record()
{
    // Sets a destination and no endpoints, which makes this the counterpart of peer_record for a
    // peer known by hash rather than by IP address.
    peer_info p;
    sha256_hash destination;
    for (auto& b : destination) b = 0x42;
    p.set_i2p_destination(destination);
    return p;
}

std::vector<peer_info> peer_records() { return {peer_record(), i2p_peer_record()}; }

torrent_status status_record()
{
    torrent_status st;
    st.state = torrent_status::seeding;
    st.paused = true;
    // Exact in binary, and here the ppm value does agree: 0.25 of a million is 250000.
    st.progress = 0.25f;
    st.progress_ppm = 250000;
    st.next_announce = 1500ms;
    st.announce_interval = 1800s;
    st.current_tracker = "http://127.0.0.1:1/announce";
    st.total_download = 5000000002;
    st.num_complete = 7;
    st.pieces.resize(2);
    st.pieces.set_bit(piece_index_t(1));
    st.storage_mode = storage_mode_allocate;
    st.error = "some error";
    st.errc = errors::make_error_code(errors::invalid_torrent_handle);
    st.error_file = file_index_t(3);
    st.name = "record";
    st.queue_position = queue_position_t(4);
    st.need_save_resume_data = save_info_dict;
    // The two hash fields get different letters, so reading one in place of the other would show.
    st.info_hash = filled_hash('i');
    st.info_hashes = info_hash_t(filled_hash('v'));
    // Counted back from the moment of the call, so the value changes from call to call and can
    // only be compared within a range.
    st.last_upload = clock_type::now() - 10s;
    st.active_duration = std::chrono::seconds(90);
    st.flags = torrent_flags::paused;
    return st;
}

std::vector<announce_entry> tracker_records()
{
    announce_entry bare("http://127.0.0.1:1/announce");
    bare.tier = 3;
    bare.fail_limit = 4;
    bare.source = source_client;
    bare.verified = true;
    bare.trackerid = "id";
    bare.send_stats = true;

    announce_entry with_endpoint("udp://127.0.0.1:2");
    // A reference into the vector: adding another endpoint could move the elements and leave it
    // dangling, so this one is filled in first.
    auto& ep = with_endpoint.endpoints.emplace_back();
    ep.local_endpoint = tcp::endpoint(make_address("127.0.0.1"), 6881);
    // The two slots get different messages, and the fields set in one are left at their defaults
    // in the other, so swapped slots would show.
    ep.info_hashes[0].message = "v1 message";
    ep.info_hashes[0].last_error = errors::make_error_code(errors::invalid_torrent_handle);
    ep.info_hashes[0].fails = 5;
    ep.info_hashes[0].scrape_complete = 9;
    // Zero seconds is the epoch of the clock, a fixed value, unlike a time taken from now.
    ep.info_hashes[0].next_announce = time_point32(seconds32(0));
    ep.info_hashes[1].message = "v2 message";
    ep.info_hashes[1].updating = true;
    return {bare, with_endpoint};
}

// Two pieces: one of two blocks, the second requested from a peer, and one of no blocks.
bp::list download_queue_records()
{
    // Static because the piece below keeps only a pointer into this storage, which therefore stays
    // valid after the return. Each call writes the same values again.
    static std::vector<block_info> blocks(2);
    blocks[1].state = block_info::requested;
    blocks[1].num_peers = 1;
    blocks[1].bytes_progress = 100;
    blocks[1].block_size = 16384;
    blocks[1].set_peer(tcp::endpoint(make_address("127.0.0.2"), 6883));
    std::vector<partial_piece_info> pieces(2);
    pieces[0].piece_index = piece_index_t(5);
    pieces[0].blocks_in_piece = 2;
    pieces[0].blocks = blocks.data();
    // Only the index is set; the block count and pointer keep their defaults.
    pieces[1].piece_index = piece_index_t(6);
    return python::download_queue_list(pieces);
}

bp::list file_progress_records() { return python::file_progress_list({0, 5000000000, 7}); }

} // namespace

void register_torrent_tests()
{
    bp::def("peer_record", &peer_record);
    bp::def("i2p_peer_record", &i2p_peer_record);
    // The plus turns the lambda into a plain function pointer, from which bp::def can deduce the
    // signature; it cannot do so from a closure type.
    bp::def(
        "peer_records", +[] { return python::peer_info_list(peer_records()); });
    bp::def("status_record", &status_record);
    bp::def(
        "tracker_records", +[] { return python::tracker_list(tracker_records()); });
    bp::def("download_queue_records", &download_queue_records);
    bp::def("file_progress_records", &file_progress_records);
}

} // namespace quillon::test
