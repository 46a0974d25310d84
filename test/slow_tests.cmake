# Read by ctest once the GoogleTest programs' tests are listed: the slowest of them, each with about
# the seconds it takes on a quiet machine. ctest starts the costliest tests first, by its record of
# the last run (Testing/Temporary/CTestCostData.txt); a first run, as on a new CI machine, has none,
# and without these it would start them last and end waiting on them alone. ctest passes over a name
# that is not a test of the build (the sanitizer builds run their programs as shards). The other slow
# tests have their cost where they are added.
foreach(test IN ITEMS
    session.session_dht_interop.transmission_fetches_a_magnet_link_quillon_seeds
    session.session_dht_interop.aria2_fetches_a_magnet_link_quillon_seeds
    session.session_dht_interop.quillon_fetches_a_magnet_link_transmission_seeds
    session.session_dht_interop.quillon_fetches_a_magnet_link_aria2_seeds)
  set_tests_properties(${test} PROPERTIES COST 40)
endforeach()
foreach(test IN ITEMS
    session.session_lsd.transmission_downloads_from_quillon_found_by_lsd
    session.session_lsd.quillon_downloads_from_transmission_found_by_lsd
    session.session_browser_peer.a_chromium_page_fetches_a_piece_over_webrtc_and_checks_its_sha1
    session.session_rate_limits.a_class_limit_of_10000_bytes_a_second_holds_each_way
    torrent.interop.transmission_downloads_from_quillon
    torrent.interop.transmission_downloads_from_quillon_over_utp
    torrent.interop.transmission_downloads_from_quillon_with_encryption_required
    torrent.interop.quillon_downloads_from_transmission
    torrent.interop.quillon_downloads_from_transmission_over_utp
    torrent.interop.quillon_downloads_from_transmission_with_encryption_required
    torrent.interop.quillon_downloads_a_magnet_link_from_transmission_over_utp
    torrent.interop.aria2_downloads_from_quillon_with_encryption_required)
  set_tests_properties(${test} PROPERTIES COST 20)
endforeach()
