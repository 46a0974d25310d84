// The compiled parts of Asio, Beast and Boost.JSON, built once here instead of in every file that
// includes them (the targets define *_SEPARATE_COMPILATION; Boost.JSON needs no switch).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/json/src.hpp>
