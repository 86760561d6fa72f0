// The non-inline parts of standalone asio, compiled once here: every user of the library is
// built with ASIO_SEPARATE_COMPILATION (a public definition of the library) and links them
// from it.
#include <asio/impl/src.hpp>
