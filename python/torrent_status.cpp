// Python torrent_status class: a read-only snapshot of a torrent, and its states enumeration.
#include "record_properties.hpp"
#include "registration.hpp"

#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"

#include <boost/python/class.hpp>
#include <boost/python/enum.hpp>
#include <boost/python/operators.hpp>
#include <boost/python/scope.hpp>

#include <memory>

namespace quillon::python {

namespace {

namespace bp = boost::python;

// The metadata while it still exists: the snapshot holds it weakly, so this turns None once the
// torrent is gone.
std::shared_ptr<torrent_info const> torrent_file(torrent_status const& st) { return st.torrent_file.lock(); }

// Turns the member into a plain integer by way of its low eight bits, so scripts can test it with
// ordinary bit operations: with the bits 1 and 4 set, Python reads 5.
unsigned need_save_resume_data(torrent_status const& st) { return static_cast<std::uint8_t>(st.need_save_resume_data); }

} // namespace

// Builds the class first and then opens it as a scope for the enumeration. Boost.Python looks up
// the converter for an attribute's type when the attribute is read, not here, so the types of the
// members may be registered before or after this call, as long as that happens before a script
// reads them.
void register_torrent_status()
{
    using ts = torrent_status;
    // Naming no constructor makes Boost.Python expose the default one, so scripts can create an
    // empty torrent_status() themselves. It also registers conversion by value: a status returned
    // from C++ becomes a Python object with its own copy, which later changes to the torrent don't
    // reach.
    bp::class_<ts> cls("torrent_status");
    // Without this Python would compare by identity, and two snapshots fetched separately would
    // differ even with the same contents. What counts as equal is decided by the C++ operator==.
    cls.def(bp::self == bp::self);
    def_reference(cls, "handle", &ts::handle);
    // Names the free function above, not the member of the same name, which is a weak pointer. The
    // lock is taken on each read, so one snapshot can give the metadata now and None later; a
    // shared pointer already handed out keeps the metadata alive. Having a getter and no setter,
    // the property can't be assigned.
    cls.add_property("torrent_file", &torrent_file);
    // From here on the string is the name scripts use and the member pointer is where the value
    // comes from. The compiler checks the pointer but not the string: a misspelt name builds and
    // shows up in Python as an AttributeError. Keep both the same when adding a member.
    def_value(cls, "state", &ts::state);
    def_value(cls, "paused", &ts::paused);
    def_value(cls, "stop_when_ready", &ts::stop_when_ready);
    def_value(cls, "auto_managed", &ts::auto_managed);
    def_value(cls, "sequential_download", &ts::sequential_download);
    def_value(cls, "is_seeding", &ts::is_seeding);
    def_value(cls, "is_finished", &ts::is_finished);
    def_value(cls, "has_metadata", &ts::has_metadata);
    def_value(cls, "progress", &ts::progress);
    def_value(cls, "progress_ppm", &ts::progress_ppm);
    // Hands out the member as it is stored. The key of the same name in the tracker dicts is a
    // POSIX time computed by posix_seconds, so don't assume that the two can be compared.
    def_value(cls, "next_announce", &ts::next_announce);
    def_value(cls, "announce_interval", &ts::announce_interval);
    def_value(cls, "current_tracker", &ts::current_tracker);
    def_value(cls, "total_download", &ts::total_download);
    def_value(cls, "total_upload", &ts::total_upload);
    def_value(cls, "total_payload_download", &ts::total_payload_download);
    def_value(cls, "total_payload_upload", &ts::total_payload_upload);
    def_value(cls, "total_failed_bytes", &ts::total_failed_bytes);
    def_value(cls, "total_redundant_bytes", &ts::total_redundant_bytes);
    def_value(cls, "download_rate", &ts::download_rate);
    def_value(cls, "upload_rate", &ts::upload_rate);
    def_value(cls, "download_payload_rate", &ts::download_payload_rate);
    def_value(cls, "upload_payload_rate", &ts::upload_payload_rate);
    def_value(cls, "num_seeds", &ts::num_seeds);
    def_value(cls, "num_peers", &ts::num_peers);
    def_value(cls, "num_complete", &ts::num_complete);
    def_value(cls, "num_incomplete", &ts::num_incomplete);
    def_value(cls, "list_seeds", &ts::list_seeds);
    def_value(cls, "list_peers", &ts::list_peers);
    def_value(cls, "connect_candidates", &ts::connect_candidates);
    def_value(cls, "pieces", &ts::pieces);
    def_value(cls, "verified_pieces", &ts::verified_pieces);
    def_value(cls, "num_pieces", &ts::num_pieces);
    def_value(cls, "total_done", &ts::total_done);
    def_value(cls, "total", &ts::total);
    def_value(cls, "total_wanted_done", &ts::total_wanted_done);
    def_value(cls, "total_wanted", &ts::total_wanted);
    def_value(cls, "distributed_full_copies", &ts::distributed_full_copies);
    def_value(cls, "distributed_fraction", &ts::distributed_fraction);
    def_value(cls, "distributed_copies", &ts::distributed_copies);
    def_value(cls, "block_size", &ts::block_size);
    def_value(cls, "num_uploads", &ts::num_uploads);
    def_value(cls, "num_connections", &ts::num_connections);
    def_value(cls, "uploads_limit", &ts::uploads_limit);
    def_value(cls, "connections_limit", &ts::connections_limit);
    def_value(cls, "upload_limit", &ts::upload_limit);
    def_value(cls, "download_limit", &ts::download_limit);
    def_value(cls, "storage_mode", &ts::storage_mode);
    def_value(cls, "up_bandwidth_queue", &ts::up_bandwidth_queue);
    def_value(cls, "down_bandwidth_queue", &ts::down_bandwidth_queue);
    def_value(cls, "all_time_upload", &ts::all_time_upload);
    def_value(cls, "all_time_download", &ts::all_time_download);
    def_value(cls, "seed_rank", &ts::seed_rank);
    def_value(cls, "has_incoming", &ts::has_incoming);
    def_value(cls, "seed_mode", &ts::seed_mode);
    def_value(cls, "upload_mode", &ts::upload_mode);
    def_value(cls, "share_mode", &ts::share_mode);
    def_value(cls, "super_seeding", &ts::super_seeding);
    def_value(cls, "active_time", &ts::active_time);
    def_value(cls, "finished_time", &ts::finished_time);
    def_value(cls, "seeding_time", &ts::seeding_time);
    def_value(cls, "last_scrape", &ts::last_scrape);
    def_value(cls, "error", &ts::error);
    def_value(cls, "priority", &ts::priority);
    def_value(cls, "time_since_upload", &ts::time_since_upload);
    def_value(cls, "time_since_download", &ts::time_since_download);
    def_reference(cls, "errc", &ts::errc);
    def_value(cls, "error_file", &ts::error_file);
    def_value(cls, "name", &ts::name);
    def_value(cls, "save_path", &ts::save_path);
    def_value(cls, "added_time", &ts::added_time);
    def_value(cls, "completed_time", &ts::completed_time);
    def_value(cls, "last_seen_complete", &ts::last_seen_complete);
    def_value(cls, "queue_position", &ts::queue_position);
    def_value(cls, "need_save_resume", &ts::need_save_resume);
    // Goes through the wrapper above to give an integer, while flags further down is passed as the
    // member itself. It is a separate attribute from need_save_resume; scripts may read either, so
    // neither replaces the other.
    cls.add_property("need_save_resume_data", &need_save_resume_data);
    def_value(cls, "ip_filter_applies", &ts::ip_filter_applies);
    def_value(cls, "moving_storage", &ts::moving_storage);
    def_value(cls, "is_loaded", &ts::is_loaded);
    def_value(cls, "announcing_to_trackers", &ts::announcing_to_trackers);
    def_value(cls, "announcing_to_lsd", &ts::announcing_to_lsd);
    def_value(cls, "announcing_to_dht", &ts::announcing_to_dht);
    def_reference(cls, "info_hash", &ts::info_hash);
    def_reference(cls, "info_hashes", &ts::info_hashes);
    def_value(cls, "last_upload", &ts::last_upload);
    def_value(cls, "last_download", &ts::last_download);
    def_value(cls, "active_duration", &ts::active_duration);
    def_value(cls, "finished_duration", &ts::finished_duration);
    def_value(cls, "seeding_duration", &ts::seeding_duration);
    def_value(cls, "flags", &ts::flags);
    def_reference(cls, "renamed_files", &ts::renamed_files);

    // While this object lives, Boost.Python places new definitions inside the class, so the
    // enumeration becomes torrent_status.states and not a name in the module. It has to be a named
    // variable: a temporary would end at the semicolon and restore the outer scope before the enum
    // is created.
    bp::scope const inside(cls);
    // Also registers the conversion of state_t, without which handing such a value to Python
    // raises a TypeError. The export_values call at the end copies the names into the class, so a
    // state can be reached both through states and directly on torrent_status.
    bp::enum_<ts::state_t> states("states");
// Takes the Python name and the C++ value from one token, so the two can't drift apart. A state
// added to the list shows up in Python with no change here.
#define QUILLON_TORRENT_STATE_VALUE(name) states.value(#name, ts::name);
    QUILLON_TORRENT_STATES(QUILLON_TORRENT_STATE_VALUE)
#undef QUILLON_TORRENT_STATE_VALUE
    states.export_values();
}

} // namespace quillon::python
