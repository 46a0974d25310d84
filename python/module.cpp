// The extension module's entry point: registers every Python class and function.
#include <boost/python/module.hpp>

BOOST_PYTHON_MODULE(quillon)
{
}
