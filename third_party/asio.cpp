// The one translation unit that holds Asio's compiled parts, TLS included.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
