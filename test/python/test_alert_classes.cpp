// Posts one alert of every type into a live session of the quillon module, each field holding a
// value derived from the alert's type number n (hash bytes n, port 1000 + n, "name-n", ...), so that
// test_alert_classes.py can check every attribute of every class.
#include "quillon_test.hpp"

#include "session_object.hpp"

#include "gil.hpp"
#include "python_error.hpp"

#include "quillon/alert_types.hpp"
#include "quillon/impl/session_handle.hpp"
#include "quillon/torrent_info.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/python/def.hpp>
#include <boost/python/object.hpp>
#include <boost/python/object/instance.hpp>

#include <array>
#include <bitset>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quillon::test {

namespace {

namespace bp = boost::python;
using aux::alert_manager;

// Exposes three functions to Python, which find the C++ session inside the Python object and then
// call into it with the interpreter lock released. The main one, post_every_alert, leads through
// post_all to four group functions, which post into the session's one alert manager. Small helpers
// turn a type number into hashes, addresses, errors and names, so a field that lands in the wrong
// attribute shows by its value. The literals in the groups are tied to the alerts' type numbers
// and to what the Python test expects, so they have to change together.
sha1_hash hash(int n)
{
    sha1_hash h;
    std::memset(h.data(), n, h.size());
    return h;
}

// Fills the longer hash with the same repeated byte as hash does. memset keeps just the low byte
// of n, so numbers from 256 up would repeat earlier values.
sha256_hash hash256(int n)
{
    sha256_hash h;
    std::memset(h.data(), n, h.size());
    return h;
}

address addr(int n) { return address_v4(0x7f000000u + std::uint32_t(n)); }
aux::tcp_endpoint numbered_endpoint(int n) { return {addr(n), static_cast<std::uint16_t>(1000 + n)}; }
aux::udp_endpoint udp(int n) { return {addr(n), static_cast<std::uint16_t>(2000 + n)}; }
// In the generic category n is an errno value, so the message text is the platform's. An n of 0
// would mean success, hence the numbers passed are above zero.
error_code err(int n) { return {n, boost::system::generic_category()}; }
// Joins with a hyphen: text("name", 37) is name-37, and a path such as /save becomes /save-37.
std::string text(char const* what, int n) { return std::string(what) + "-" + std::to_string(n); }
// Converts to the type the peer alerts take, which holds more than endpoints: peer_ban_alert is
// given a hash256 in its place, and peer_unsnubbed_alert a default-made value.
peer_alert::peer_endpoint peer(int n) { return numbered_endpoint(n); }

// Makes the fixed-size byte arrays of the DHT item alerts. The numbers used, 75 to 77, fit a char
// whether it is signed or not.
template <std::size_t N>
std::array<char, N> filled(int n)
{
    std::array<char, N> a;
    a.fill(static_cast<char>(n));
    return a;
}

// Reads the type number from the alert class, so the peer and block helpers follow a renumbering
// by themselves, unlike the literals in the group functions.
template <typename T>
constexpr int number = T::alert_type;

// The session object comes from the quillon module, whose Boost.Python registry is not this
// module's: its holder is asked for the session directly (type ids compare by name across modules).
python::python_session& session_of(bp::object const& ses)
{
    // The pointer is borrowed from ses, and the reference returned leads to what the object's
    // holder keeps, so the caller must keep the Python object alive while using it.
    PyObject* obj = ses.ptr();
    // The type of the object's type is the metaclass that Boost.Python gives its classes. This has
    // to be checked before the cast, since another kind of object has no holder list in that
    // place. The loop then asks one holder after another for a python_session and takes the first
    // that has one.
    if (std::strcmp(Py_TYPE(Py_TYPE(obj))->tp_name, "Boost.Python.class") == 0)
        for (auto* holder = reinterpret_cast<bp::objects::instance<>*>(obj)->objects; holder != nullptr;
             holder = holder->next())
            if (void* p = holder->holds(bp::type_id<python::python_session>(), false))
                return *static_cast<python::python_session*>(p);
    // Reached both by an object of another kind and by a Boost.Python object that holds no
    // session. No return follows, so raise_error has to leave by an exception.
    python::raise_error(PyExc_TypeError, "expected a quillon.session");
}

// The format is parameter 3 and its arguments start at 4, which lets the compiler check calls
// against the format string. The attribute stands on a separate declaration because GCC does not
// accept it in this position on a definition.
void post_formatted_logs(alert_manager& m, torrent_alert_origin const& h, char const* format, ...)
    __attribute__((format(printf, 3, 4)));

// These log alerts take a format with a va_list, and a variadic function is the way to make one.
void post_formatted_logs(alert_manager& m, torrent_alert_origin const& h, char const* format, ...)
{
    std::va_list args;
    va_start(args, format);
    m.emplace_alert<torrent_log_alert>(h, format, args);
    va_end(args);
    // Formatting uses up a va_list, so it is started afresh for the next alert; reading the same
    // one twice would be undefined behaviour.
    va_start(args, format);
    m.emplace_alert<peer_log_alert>(h, peer(number<peer_log_alert>), hash(number<peer_log_alert>), peer_log_alert::info,
                                    peer_log_event::CONNECTION, format, args);
    va_end(args);
    va_start(args, format);
    m.emplace_alert<dht_log_alert>(dht_log_alert::routing_table, format, args);
    va_end(args);
}

template <typename T>
void post_plain_torrent_alert(alert_manager& m, torrent_alert_origin const& h)
{
    m.emplace_alert<T>(h);
}

template <typename T>
void post_peer_alert(alert_manager& m, torrent_alert_origin const& h)
{
    int const n = number<T>;
    m.emplace_alert<T>(h, peer(n), hash(n));
}

// The two indices are offset from the type number and from each other: for n = 30 they are 31 and
// 32, so a swap would show.
template <typename T>
void post_block_alert(alert_manager& m, torrent_alert_origin const& h)
{
    int const n = number<T>;
    m.emplace_alert<T>(h, peer(n), hash(n), n + 1, piece_index_t(n + 2));
}

// Sets three fields and leaves the rest at their defaults. The info hash is made from the short
// hash alone.
add_torrent_params params_of(int n)
{
    add_torrent_params p;
    p.name = text("name", n);
    p.save_path = text("/save", n);
    p.info_hashes = info_hash_t(hash(n));
    return p;
}

// Where an alert needs further counts, they are mostly ten times its number or just above, such as
// 130 and 131 for number 13, which keeps them apart from the number itself.
void post_torrent_alerts(alert_manager& m, torrent_alert_origin const& h)
{
    post_plain_torrent_alert<torrent_added_alert>(m, h);
    m.emplace_alert<torrent_removed_alert>(h, info_hash_t(hash(4)), client_data_t{});
    // The five bytes have no terminating zero, so the size passed with them is what bounds the
    // data. The array form of shared_ptr frees them with delete[].
    auto piece = std::shared_ptr<char[]>(new char[5]{'p', 'i', 'e', 'c', 'e'});
    m.emplace_alert<read_piece_alert>(h, piece_index_t(5), piece, 5);
    // The failed form has piece 6 where the one with data has piece 5, so the two can be told
    // apart by index as well.
    m.emplace_alert<read_piece_alert>(h, piece_index_t(6), err(5));
    m.emplace_alert<file_completed_alert>(h, file_index_t(6));
    // Both names are strings, so a swap would still compile; the different prefixes make it
    // visible.
    m.emplace_alert<file_renamed_alert>(h, text("new", 7), text("old", 7), file_index_t(7));
    m.emplace_alert<file_rename_failed_alert>(h, file_index_t(8), err(8));
    m.emplace_alert<performance_alert>(h, performance_alert::bittyrant_with_no_uplimit);
    m.emplace_alert<state_changed_alert>(h, torrent_status::seeding, torrent_status::downloading);
    // The protocol version varies over the tracker alerts, so an attribute stuck at one value
    // would be noticed.
    m.emplace_alert<tracker_error_alert>(h, numbered_endpoint(11), 3, protocol_version::V2, text("http://tracker", 11),
                                         operation_t::sock_read, err(11), text("reason", 11));
    m.emplace_alert<tracker_warning_alert>(h, numbered_endpoint(12), text("http://tracker", 12), protocol_version::V1,
                                           text("warning", 12));
    m.emplace_alert<scrape_reply_alert>(h, numbered_endpoint(13), 130, 131, text("http://tracker", 13),
                                        protocol_version::V2);
    m.emplace_alert<scrape_failed_alert>(h, numbered_endpoint(14), protocol_version::V1, text("http://tracker", 14),
                                         err(14));
    m.emplace_alert<tracker_reply_alert>(h, numbered_endpoint(15), 150, protocol_version::V1,
                                         text("http://tracker", 15));
    m.emplace_alert<dht_reply_alert>(h, 160);
    m.emplace_alert<tracker_announce_alert>(h, numbered_endpoint(17), text("http://tracker", 17), protocol_version::V1,
                                            event_t::completed);
    m.emplace_alert<hash_failed_alert>(h, piece_index_t(18));
    // A peer known by its key alone, and one known by neither form.
    m.emplace_alert<peer_ban_alert>(h, hash256(19), hash(19));
    m.emplace_alert<peer_unsnubbed_alert>(h, peer_alert::peer_endpoint{}, hash(20));
    post_peer_alert<peer_snubbed_alert>(m, h);
    m.emplace_alert<peer_error_alert>(h, peer(22), hash(22), operation_t::file_mmap, err(22));
    m.emplace_alert<peer_connect_alert>(h, peer(23), hash(23), socket_type_t::utp, 1);
    m.emplace_alert<peer_disconnected_alert>(h, peer(24), hash(24), operation_t::connect, socket_type_t::utp, err(24),
                                             close_reason_t::pex_too_frequent);
    m.emplace_alert<invalid_request_alert>(h, peer(25), hash(25), peer_request{piece_index_t(25), 16384, 250}, true,
                                           false, true);
    post_plain_torrent_alert<torrent_finished_alert>(m, h);
    m.emplace_alert<piece_finished_alert>(h, piece_index_t(27));
    post_block_alert<request_dropped_alert>(m, h);
    post_block_alert<block_timeout_alert>(m, h);
    post_block_alert<block_finished_alert>(m, h);
    post_block_alert<block_downloading_alert>(m, h);
    post_block_alert<unwanted_block_alert>(m, h);
}

// Alerts that are not about a torrent, such as udp_error_alert and the listen and portmap ones,
// are posted without the origin. Where the origin stands among the arguments differs by
// constructor: file_error_alert takes it last.
void post_storage_alerts(alert_manager& m, torrent_alert_origin const& h)
{
    m.emplace_alert<storage_moved_alert>(h, text("/new", 33), text("/old", 33));
    m.emplace_alert<storage_moved_failed_alert>(h, err(34), text("file", 34), operation_t::file_rename);
    // Carries a short and a long hash, while the failed alert after it carries the short one
    // alone, so both forms of info_hash_t are read from Python.
    m.emplace_alert<torrent_deleted_alert>(h, info_hash_t(hash(35), hash256(35)));
    m.emplace_alert<torrent_delete_failed_alert>(h, err(36), info_hash_t(hash(36)));
    m.emplace_alert<save_resume_data_alert>(params_of(37), h);
    m.emplace_alert<save_resume_data_failed_alert>(h, err(38));
    post_plain_torrent_alert<torrent_paused_alert>(m, h);
    post_plain_torrent_alert<torrent_resumed_alert>(m, h);
    post_plain_torrent_alert<torrent_checked_alert>(m, h);
    m.emplace_alert<url_seed_alert>(h, text("http://seed", 42), text("server says", 42));
    m.emplace_alert<file_error_alert>(err(43), text("file", 43), operation_t::file_open, h);
    m.emplace_alert<metadata_failed_alert>(h, err(44));
    post_plain_torrent_alert<metadata_received_alert>(m, h);
    m.emplace_alert<udp_error_alert>(udp(46), operation_t::sock_read, err(46));
    m.emplace_alert<external_ip_alert>(addr(47));
    m.emplace_alert<listen_failed_alert>(text("eth", 48), numbered_endpoint(48), operation_t::sock_bind, err(48),
                                         socket_type_t::utp_ssl);
    m.emplace_alert<listen_succeeded_alert>(numbered_endpoint(49), socket_type_t::tcp_ssl);
    m.emplace_alert<portmap_error_alert>(port_mapping_t(50), portmap_transport::upnp, err(50), addr(50));
    m.emplace_alert<portmap_alert>(port_mapping_t(51), 5100, portmap_transport::upnp, portmap_protocol::udp, addr(51));
    m.emplace_alert<portmap_log_alert>(portmap_transport::upnp, text("portmap", 52), addr(52));
    m.emplace_alert<fastresume_rejected_alert>(h, err(53), text("file", 53), operation_t::file_stat);
    m.emplace_alert<peer_blocked_alert>(h, peer(54), peer_blocked_alert::utp_disabled);
    m.emplace_alert<dht_announce_alert>(addr(55), 5500, hash(55));
    m.emplace_alert<dht_get_peers_alert>(hash(56));
    // The six values are all different, so their order can be checked too.
    m.emplace_alert<stats_alert>(h, 570, std::array<int, 6>{1, 2, 3, 4, 5, 6});
    post_plain_torrent_alert<cache_flushed_alert>(m, h);
    m.emplace_alert<anonymous_mode_alert>(h, anonymous_mode_alert::tracker_no_anonymous, text("tracker", 59));
    m.emplace_alert<lsd_peer_alert>(h, numbered_endpoint(60));
    m.emplace_alert<trackerid_alert>(h, numbered_endpoint(61), protocol_version::V1, text("http://tracker", 61),
                                     text("id", 61));
    m.emplace_alert<dht_bootstrap_alert>();
    m.emplace_alert<torrent_error_alert>(h, err(64), text("file", 64));
    post_plain_torrent_alert<torrent_need_cert_alert>(m, h);
    m.emplace_alert<incoming_connection_alert>(socket_type_t::i2p, numbered_endpoint(66));
    m.emplace_alert<add_torrent_alert>(h, params_of(67), err(67));
    // The statuses are default-made; what can be recognised here is their count of two.
    m.emplace_alert<state_update_alert>(std::vector<torrent_status>(2));
}

void post_session_and_dht_alerts(alert_manager& m, torrent_alert_origin const& h)
{
    aux::counters counters;
    // Counter i gets the value 3 * i, so a metric looked up at the wrong index gives a wrong
    // number.
    for (int i = 0; i < aux::counters::num_metrics; ++i) counters.set_value(i, 3 * i);
    m.emplace_alert<session_stats_alert>(counters);
    m.emplace_alert<dht_error_alert>(operation_t::hostname_lookup, err(73));
    // This item is a dictionary and the mutable one below a plain string, so the two alerts cover
    // two kinds of entry.
    entry item;
    item["key"] = 74;
    m.emplace_alert<dht_immutable_item_alert>(hash(74), item);
    // The second array is filled with the next number, 76, so the two differ in content as well as
    // in length.
    m.emplace_alert<dht_mutable_item_alert>(filled<32>(75), filled<64>(76), 750, "", entry(text("item", 75)), true);
    m.emplace_alert<dht_put_alert>(filled<32>(76), filled<64>(77), text("salt", 76), 760, 761);
    m.emplace_alert<i2p_alert>(err(77));
    m.emplace_alert<dht_outgoing_get_peers_alert>(hash(78), hash(79), udp(78));
    m.emplace_alert<log_alert>(text("log", 79));
    post_formatted_logs(m, h, "line %d %%", 80);
    m.emplace_alert<lsd_error_alert>(err(82), addr(82));
    // Values count upwards within the buckets and the lookup, so fields read in the wrong order
    // would show.
    std::vector<dht_bucket_status> table{{1, 2, 3}, {4, 5, 6}};
    std::vector<dht_lookup> requests(1);
    requests[0] = {"get_peers", 1, 2, 3, 4, 5, 6, 7, hash(83)};
    m.emplace_alert<dht_stats_alert>(std::move(table), std::move(requests), hash(83), udp(83));
    m.emplace_alert<incoming_request_alert>(peer_request{piece_index_t(84), 0, 16384}, h, peer(84), hash(84));
    std::string const packet = "d1:y1:qe";
    m.emplace_alert<dht_pkt_alert>(packet, dht_pkt_alert::outgoing, udp(86));
    // One IPv4 and one IPv6 peer, ::1 with port 8700, so that both address families are converted.
    std::vector<aux::tcp_endpoint> const peers{numbered_endpoint(87), {address_v6::loopback(), 8700}};
    m.emplace_alert<dht_get_peers_reply_alert>(hash(87), peers);
    std::vector<piece_block> const picked{{piece_index_t(89), 1}, {piece_index_t(90), 2}};
    // Two flags are combined, so a conversion that kept a single flag would be noticed.
    m.emplace_alert<picker_log_alert>(h, peer(89), hash(89), picker_flags::rarest_first | picker_flags::end_game,
                                      picked);
    m.emplace_alert<session_error_alert>(err(90), text("session", 90));
    std::vector<aux::dht_node> const nodes{{hash(91), udp(91)}, {hash(92), udp(92)}};
    m.emplace_alert<dht_live_nodes_alert>(hash(91), nodes);
    m.emplace_alert<session_stats_header_alert>();
    std::vector<sha1_hash> const samples{hash(93), hash(94)};
    // The nodes from the live-nodes alert are used again, cut to the first one by the span, so the
    // two alerts differ in node count.
    m.emplace_alert<dht_sample_infohashes_alert>(hash(93), udp(93), std::chrono::seconds(930), 931, samples,
                                                 std::span(nodes).first(1));
}

void post_progress_alerts(alert_manager& m, torrent_alert_origin const& h)
{
    post_block_alert<block_uploaded_alert>(m, h);
    std::bitset<128> dropped;
    // Bit 3 lies in the lower 64 bits, 95 in the upper ones, and 127 is the last, so a conversion
    // through a 64-bit integer would lose two of them.
    dropped.set(3).set(95).set(127);
    m.emplace_alert<alerts_dropped_alert>(dropped);
    m.emplace_alert<socks5_alert>(numbered_endpoint(96), operation_t::handshake, err(96));
    post_plain_torrent_alert<file_prio_alert>(m, h);
    post_plain_torrent_alert<oversized_file_alert>(m, h);
    m.emplace_alert<torrent_conflict_alert>(h, torrent_handle{}, nullptr);
    m.emplace_alert<peer_info_alert>(h, std::vector<peer_info>(2));
    // The last value, 2 to the power 40, does not fit in 32 bits, so a narrowing conversion would
    // show.
    m.emplace_alert<file_progress_alert>(h, std::vector<std::int64_t>{101, 1010, std::int64_t{1} << 40});
    std::vector<block_info> blocks(2);
    blocks[0].set_peer(numbered_endpoint(102));
    blocks[0].state = block_info::requested;
    blocks[0].block_size = 16384;
    std::vector<partial_piece_info> pieces(1);
    pieces[0].piece_index = piece_index_t(102);
    pieces[0].blocks_in_piece = 2;
    // The piece points into the storage of the blocks vector. Move construction hands that storage
    // over unchanged, so the pointer stays valid, whereas copying or growing the vector after this
    // line would leave it aimed at the wrong memory. The count of 2 set above must match the
    // vector's size.
    pieces[0].blocks = blocks.data();
    m.emplace_alert<piece_info_alert>(h, std::move(pieces), std::move(blocks));
    m.emplace_alert<piece_availability_alert>(h, std::vector<int>{103, 104});
    std::vector<announce_entry> trackers{announce_entry(text("http://tracker", 104))};
    m.emplace_alert<tracker_list_alert>(h, std::move(trackers));
    m.emplace_alert<ip_ban_alert>(addr(107));
}

// One alert of every type in type-number order (read_piece_alert twice: with data and failed),
// about no torrent.
void post_all(python::python_session& s)
{
    // The four groups run inside a single call and share one default-made origin, so the alerts
    // keep their order and no other work of that thread comes between the groups.
    s.sync_call([](aux::session_impl& impl) {
        auto& m = impl.alerts();
        torrent_alert_origin const h;
        post_torrent_alerts(m, h);
        post_storage_alerts(m, h);
        post_session_and_dht_alerts(m, h);
        post_progress_alerts(m, h);
    });
}

// The session object is found with the lock held; the posts wait for the network thread without it.
void post_every_alert(bp::object const& ses) { python::allow_threading{&post_all}(session_of(ses)); }

// The session's own posting of its statistics, which the Python session class does not offer.
void post_session_stats(bp::object const& ses)
{
    // The argument is evaluated before the wrapper's call begins, so session_of still reads the
    // Python object under the lock.
    python::allow_threading{&session_handle::post_session_stats}(session_of(ses));
}

void post_dht_stats(bp::object const& ses)
{
    python::allow_threading{&session_handle::post_dht_stats}(session_of(ses));
}

} // namespace

// Runs while the quillon_test module is being initialised, since bp::def binds into the module
// then in scope. The three functions take a plain Python object, which leaves the type check to
// session_of instead of to this module's converters.
void register_alert_class_tests()
{
    bp::def("post_every_alert", &post_every_alert);
    bp::def("post_session_stats", &post_session_stats);
    bp::def("post_dht_stats", &post_dht_stats);
}

} // namespace quillon::test
