// Python add_torrent_params: the class, its older dictionary form and the resume-data functions.
#pragma once

#include "quillon/add_torrent_params.hpp"

#include <boost/python/object_fwd.hpp>

namespace quillon::python {

// Fills default parameters from a parameters dictionary (a dict, or anything with items()).
// An unknown key raises KeyError "unknown name in torrent params: <key>", a key that is neither
// str nor bytes TypeError; deprecated keys warn first.
add_torrent_params dict_to_add_torrent_params(boost::python::object const& params);

// The steps of register_session that belong here, each at its place in that function.
void register_add_torrent_params();
void register_resume_data_functions();

} // namespace quillon::python
