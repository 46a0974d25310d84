// The settings presets, each a list of (setting, value) rows.
#include "quillon/settings_presets.hpp"

#include <span>

namespace quillon {

namespace {

// Holds booleans and integers in one shape so that a single table can mix them; make_preset tells
// them apart by the type bits of the setting. A string setting does not fit in a row.
struct preset_row
{
    int setting;
    int value; // booleans as 0 or 1
};

using sp = settings_pack;

// Settings without a row are left untouched by make_preset. Sizes are written as products to stay
// readable: 5 * 1024 * 1024 is 5242880, and the send buffer's low watermark of 1048576 is a third
// of its 3145728 watermark.
constexpr preset_row high_performance_seed_rows[] = {
    {sp::mixed_mode_algorithm, sp::prefer_tcp},
    {sp::max_out_request_queue, 1500},
    {sp::max_allowed_in_request_queue, 2000},
    {sp::max_peer_recv_buffer_size, 5 * 1024 * 1024},
    {sp::alert_queue_size, 10000},
    {sp::file_pool_size, 500},
    {sp::no_atime_storage, true},
    {sp::connection_speed, 500},
    {sp::connections_limit, 8000},
    {sp::listen_queue_size, 3000},
    {sp::unchoke_slots_limit, -1}, // unlimited
    {sp::max_queued_disk_bytes, 7 * 1024 * 1024},
    {sp::allowed_fast_set_size, 0},
    {sp::suggest_mode, sp::suggest_read_cache},
    {sp::close_redundant_connections, true},
    {sp::max_rejects, 10},
    {sp::send_not_sent_low_watermark, 512 * 1024},
    {sp::request_timeout, 10},
    {sp::peer_timeout, 20},
    {sp::inactivity_timeout, 20},
    {sp::active_limit, 20000},
    {sp::active_tracker_limit, 2000},
    {sp::active_dht_limit, 600},
    {sp::active_seeds, 2000},
    {sp::choking_algorithm, sp::fixed_slots_choker},
    {sp::send_buffer_watermark, 3 * 1024 * 1024},
    {sp::send_buffer_watermark_factor, 150},
    {sp::send_buffer_low_watermark, 1024 * 1024},
    {sp::max_failcount, 1},
    {sp::aio_threads, 8},
    {sp::checking_mem_usage, 2048},
};

// Several rows set the same settings as the table above to much smaller values, such as 4 against
// 500 for file_pool_size and 1 against 8 for aio_threads. The receive buffer limit comes to 32 *
// 1024 + 200 = 32968.
constexpr preset_row min_memory_usage_rows[] = {
    {sp::contiguous_recv_buffer, false},
    {sp::max_peer_recv_buffer_size, 32 * 1024 + 200},
    {sp::disk_io_write_mode, sp::disable_os_cache},
    {sp::disk_io_read_mode, sp::disable_os_cache},
    {sp::checking_mem_usage, 2},
    {sp::aio_threads, 1},
    {sp::alert_queue_size, 100},
    {sp::max_out_request_queue, 300},
    {sp::max_allowed_in_request_queue, 100},
    {sp::whole_pieces_threshold, 2},
    {sp::use_parole_mode, false},
    {sp::prioritize_partial_pieces, true},
    {sp::connection_speed, 5},
    {sp::file_pool_size, 4},
    {sp::allow_multiple_connections_per_ip, false},
    {sp::max_failcount, 2},
    {sp::inactivity_timeout, 120},
    {sp::max_queued_disk_bytes, 1},
    {sp::send_buffer_watermark, 9},
    {sp::close_redundant_connections, true},
    {sp::max_peerlist_size, 500},
    {sp::max_paused_peerlist_size, 50},
    {sp::prefer_udp_trackers, true},
    {sp::max_rejects, 10},
    {sp::recv_socket_buffer_size, 16 * 1024},
    {sp::send_socket_buffer_size, 16 * 1024},
};

// Starts from an empty pack and applies the rows in table order, so a new setting needs only a new
// row, provided that it is a boolean or an integer.
settings_pack make_preset(std::span<preset_row const> rows)
{
    settings_pack pack;
    for (preset_row const& r : rows)
    {
        // The type comes from the setting's id, not from how the value is written: true in a row
        // is stored as 1, and becomes true again through r.value != 0 only if the id has the
        // boolean type bits. Everything else goes to set_int, so {connection_speed, 500} passes
        // 500 on unchanged.
        if ((r.setting & sp::type_mask) == sp::bool_type_base)
            pack.set_bool(r.setting, r.value != 0);
        else
            pack.set_int(r.setting, r.value);
    }
    return pack;
}

} // namespace

// Each call builds a separate pack, so a caller can change its copy without affecting later calls.
settings_pack high_performance_seed() { return make_preset(high_performance_seed_rows); }

settings_pack min_memory_usage() { return make_preset(min_memory_usage_rows); }

} // namespace quillon
