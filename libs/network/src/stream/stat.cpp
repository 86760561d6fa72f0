/*
 * Defines the static counters of the stream statistics groups: each output buffer kind and the
 * input.
 */
#include "network/stream/stat.h"

// Each group gets three atomic counters. constinit makes them initialized before any dynamic
// initialization, so other static constructors may already count on them.
#define KST_NETWORK_STREAM_STAT_GROUP(group)           \
  constinit runtime::atomic::value64u_t group::ctors; \
  constinit runtime::atomic::value64u_t group::dtors; \
  constinit runtime::atomic::value64u_t group::size

namespace network::stream::stat {

namespace output {
KST_NETWORK_STREAM_STAT_GROUP(string_buffer);
KST_NETWORK_STREAM_STAT_GROUP(data_block);
KST_NETWORK_STREAM_STAT_GROUP(shbuffer_buffer);
KST_NETWORK_STREAM_STAT_GROUP(file_buffer);
KST_NETWORK_STREAM_STAT_GROUP(request_buffer);
KST_NETWORK_STREAM_STAT_GROUP(request_and_signal_buffer);
KST_NETWORK_STREAM_STAT_GROUP(signal_buffer);
}  // namespace output

KST_NETWORK_STREAM_STAT_GROUP(input);

}  // namespace network::stream::stat
