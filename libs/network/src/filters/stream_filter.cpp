/*
 * Defines the destructors of both filter base classes, defaulted, out of line.
 */
#include "network/filters/stream_filter.h"

namespace network {

outcoming_filter::~outcoming_filter() = default;
incoming_filter::~incoming_filter() = default;

}  // namespace network
