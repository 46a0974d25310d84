# Unity batches: most of a source file's compile is the headers it shares with its neighbours (Asio,
# the standard library, the engine's own), so each target compiles its files in batches of eight,
# parsing those headers once per batch. The files of a batch are one translation unit: two files that
# declare the same name at namespace scope (anonymous namespaces included) either fail to compile or,
# worse, quietly overload each other's helpers. Such a file is kept out of the batches and compiles
# alone; so is a file that leaves a macro or a using-directive behind. A target lists its own files
# to keep out with set_source_files_properties(... SKIP_UNITY_BUILD_INCLUSION ON).
set(QUILLON_UNITY_BATCH_SIZE 8)

# Engine and binding files that compile alone, relative to the source root. The fuzz build puts every
# area in one library, so a name counts as shared across areas too. A new file joins the batches by
# default: if it declares a helper named like one in another file, add it here even when it
# compiles, since batches shift as files come and go.
set(QUILLON_SOURCES_OUTSIDE_UNITY
    # helpers named like another file's
    # add_http_seed, add_node, add_tracker, files, get_settings, hash_bytes, hash_from_bytes, load_file,
    # make_file_entry, name, piece_size, register_enums, register_socket_types, rename_file,
    # rename_file_bytes, set_field, trackers
    python/add_torrent_params.cpp
    python/alert_enums.cpp
    python/file_storage.cpp
    python/load_torrent.cpp
    python/magnet_uri.cpp
    python/session_params.cpp
    python/torrent_handle.cpp
    python/torrent_info.cpp
    # bytes_of, convert, fail, hex, is_digit, name, signal_category
    src/alerts/dht_alerts.cpp
    src/core/bdecode.cpp
    src/core/entry.cpp
    src/core/error_code.cpp
    src/core/identify_client.cpp
    src/core/signal_error.cpp
    # read_u32; no_buffer_error, which the threaded back ends take from their shared part
    src/disk/part_file_slots.cpp
    src/disk/posix_disk_io.cpp
    # append_escaped, block_size, bytes_of, clamp_priority, int_or, layout_of, make_magnet_uri, packed,
    # read_trackers
    src/metadata/create_torrent.cpp
    src/metadata/create_torrent_generate.cpp
    src/metadata/file_storage.cpp
    src/metadata/magnet_uri.cpp
    src/metadata/parse_info_section.cpp
    src/metadata/read_resume_data.cpp
    src/metadata/write_resume_data.cpp
    # byte_at, socket_type_name, write_u8
    src/net/polymorphic_socket.cpp
    src/net/socks5_associate_handshake.cpp
    src/net/socks_handshake.cpp
    # bytes_of, listed_connections, make_error, read_u32
    src/peer/i2p_pex.cpp
    src/peer/mse_handshake.cpp
    src/peer/web_peer_connection.cpp
    # name, channel_limit, in_range, would_block
    src/portmap/upnp_error.cpp
    src/session/apply_settings.cpp
    src/session/session_udp.cpp
    # clamp_priority, floor_div, make_error, saturating_add
    src/torrent/peer_class.cpp
    src/torrent/torrent_completion.cpp
    src/torrent/torrent_web_seeds.cpp
    # read_i32, read_u32, whole_seconds, write_u16, write_u32
    src/tracker/timeout_handler.cpp
    src/tracker/tracker_manager.cpp
    src/tracker/udp_tracker_connection.cpp
    # leave a macro or a using-directive behind
    src/core/close_reason.cpp
    src/core/crc32c.cpp
    src/session/session_params.cpp)
list(TRANSFORM QUILLON_SOURCES_OUTSIDE_UNITY PREPEND ${PROJECT_SOURCE_DIR}/)

function(quillon_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUILLON_UNITY_BATCH_SIZE})
  set_source_files_properties(${QUILLON_SOURCES_OUTSIDE_UNITY} TARGET_DIRECTORY ${target}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  # GCC flags a type from an anonymous namespace used in a class of another file of the batch, as if
  # that file were a header; in a batch it is a source file all the same.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
