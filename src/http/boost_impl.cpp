// The compiled parts of Boost.Asio (with its TLS layer) and Boost.Beast, built once here:
// the module defines BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION for
// itself and everything that links it, so no other file compiles them again.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
