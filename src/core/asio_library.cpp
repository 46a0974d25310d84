// The compiled parts of Asio and Beast, built once here instead of in every
// file that includes them (the targets define *_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
