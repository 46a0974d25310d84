// A Python callable as the directory walk's path predicate.
#pragma once

#include <boost/python/object.hpp>

#include "quillon/list_files.hpp"

namespace quillon::python {

// Only a callable converts to it, so an overload that takes it never swallows a flags number.
struct path_predicate
{
    boost::python::object callable;
};

// Calls the callable with each path as a str and takes the truth of its result. The walk must run
// with the interpreter lock held; a Python exception on the way ends it as error_already_set.
file_predicate engine_predicate(path_predicate const& predicate);

} // namespace quillon::python
