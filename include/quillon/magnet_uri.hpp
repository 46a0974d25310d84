// Magnet links: reading one into add-torrent parameters, and writing one from parameters,
// metadata or a running torrent.
#pragma once

#include <string>
#include <string_view>

#include "quillon/add_torrent_params.hpp"
#include "quillon/error_code.hpp"

namespace quillon {

class torrent_handle;
class torrent_info;

// Fills `params` from the link; what the link does not mention keeps its value and lists are
// appended to. Only a missing or broken info-hash, a bad escape in one, or a link that is not
// "magnet:?..." fails; any other flaw drops just that parameter.
void parse_magnet_uri(std::string_view uri, add_torrent_params& params, error_code& ec);
// Into fresh parameters, returned also on failure with what was read before it.
add_torrent_params parse_magnet_uri(std::string_view uri, error_code& ec);
// Throws system_error on failure.
add_torrent_params parse_magnet_uri(std::string_view uri);

// Written in the order xt, dn, tr, ws, dht, x.pe, so. Empty when no info-hash is known.
std::string make_magnet_uri(add_torrent_params const& params);
std::string make_magnet_uri(torrent_info const& ti);
// The running torrent's own hashes, even when both are zero; empty when the handle is not valid.
// Defined with the torrent handle.
std::string make_magnet_uri(torrent_handle const& handle);

} // namespace quillon
