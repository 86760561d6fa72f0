/*
 * Out-of-line virtual destructor of the parser's event interface.
 */
#include "protocol/command/listener.h"

namespace network::proto {

text_proto_cmd_parser_events_t::~text_proto_cmd_parser_events_t() = default;

}  // namespace network::proto
