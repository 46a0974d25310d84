// Python version constants.
#include "registration.hpp"

#include "quillon/version.hpp"

#include <boost/python/scope.hpp>

namespace quillon::python {

namespace bp = boost::python;

void register_version()
{
    // A default-constructed scope refers to the current one, so this must run while the module is
    // being initialised for the constants to land in it.
    bp::scope current;
    current.attr("__version__") = version();
    current.attr("api_version") = 1;
    current.attr("version") = version_str;
    current.attr("version_major") = version_major;
    current.attr("version_minor") = version_minor;
}

} // namespace quillon::python
