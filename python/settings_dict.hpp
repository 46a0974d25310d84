// The Python settings dictionary: a settings_pack as a dict of setting names to str, int or bool.
#pragma once

#include <boost/python/dict.hpp>

#include "quillon/settings_pack.hpp"

namespace quillon::python {

// Walks the keys in the dict's order. An unknown name raises KeyError and ends the walk; a value
// of the wrong type is passed over without a word; integers keep their low 32 bits.
settings_pack dict_to_settings_pack(boost::python::object const& settings);

// Every setting the pack holds, by id order.
boost::python::dict settings_pack_to_dict(settings_pack const& pack);

// Makes every settings_pack parameter and result of the module a dict; runs before any session class.
void register_settings_pack_converters();

} // namespace quillon::python
