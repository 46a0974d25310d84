// Read-only attributes of the record classes (torrent_status, peer_info): a value attribute
// converts its field anew on each read; a reference attribute returns an object that points into
// the record and keeps it alive.
#pragma once

#include <boost/python/class.hpp>
#include <boost/python/data_members.hpp>
#include <boost/python/return_by_value.hpp>
#include <boost/python/return_internal_reference.hpp>
#include <boost/python/return_value_policy.hpp>

namespace quillon::python {

template <typename Class, typename Member>
void def_value(Class& cls, char const* name, Member member)
{
    namespace bp = boost::python;
    cls.add_property(name, bp::make_getter(member, bp::return_value_policy<bp::return_by_value>()));
}

template <typename Class, typename Member>
void def_reference(Class& cls, char const* name, Member member)
{
    namespace bp = boost::python;
    cls.add_property(name, bp::make_getter(member, bp::return_internal_reference<>()));
}

} // namespace quillon::python
