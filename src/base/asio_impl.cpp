// The one translation unit that compiles Asio and its TLS layer.
#include <asio/impl/src.hpp>
#include <asio/ssl/impl/src.hpp>
