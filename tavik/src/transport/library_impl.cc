// The one translation unit that compiles the implementations of Asio's TLS
// layer and of Beast (both built separately, project-wide).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
