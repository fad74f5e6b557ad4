// The compiled parts of Asio (with its SSL layer) and Beast, built once for the whole program.
// Every target is compiled with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION, so their headers only declare these functions and each
// translation unit no longer compiles its own inline copy of the event loop, the reactor, the
// TLS engine or Beast's HTTP and websocket helpers.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
