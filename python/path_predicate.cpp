// A Python callable as the directory walk's path predicate.
#include "path_predicate.hpp"

#include "interpreter_exit.hpp"

#include <boost/python.hpp>

namespace quillon::python {

file_predicate engine_predicate(path_predicate const& predicate)
{
    return [&callable = predicate.callable](std::string const& path) {
        // A path that is not UTF-8 fails to decode and ends the walk like a raising predicate.
        boost::python::str const text(path.data(), path.size());
        int const truth = call_python(callable.ptr(), text.ptr(), python_result::truth);
        if (truth < 0) boost::python::throw_error_already_set();
        return truth != 0;
    };
}

} // namespace quillon::python
