// Statistics of the stream buffers, one group per kind. Each group counts the objects made and
// destroyed and the bytes the living ones account for (the object itself and the payload it
// holds). An object counts only when statistics were on (runtime::monitoring::stat::enabled)
// as it was made, and then both at its making and at its end. The TLS groups sslin and sslout
// are shared with the TLS requests (network/requests/request_stat.h).
#pragma once

#include "network/requests/request_stat.h"
#include "runtime/stats/atomic.h"

#define KST_NETWORK_STREAM_STAT_GROUP(name)   \
  struct name {                               \
    static runtime::atomic::value64u_t ctors; \
    static runtime::atomic::value64u_t dtors; \
    static runtime::atomic::value64u_t size;  \
  }

namespace network::stream::stat {

namespace output {
KST_NETWORK_STREAM_STAT_GROUP(string_buffer);              // copies and moved strings
KST_NETWORK_STREAM_STAT_GROUP(data_block);                 // one block handed over
KST_NETWORK_STREAM_STAT_GROUP(shbuffer_buffer);            // a network buffer
KST_NETWORK_STREAM_STAT_GROUP(file_buffer);                // files and the blocks read from them
KST_NETWORK_STREAM_STAT_GROUP(request_buffer);             // request queues
KST_NETWORK_STREAM_STAT_GROUP(request_and_signal_buffer);  // request queues with a function at their end
KST_NETWORK_STREAM_STAT_GROUP(signal_buffer);              // functions that mark a point in the send order
}  // namespace output

KST_NETWORK_STREAM_STAT_GROUP(input);  // receive buffers of the data sockets

}  // namespace network::stream::stat

#undef KST_NETWORK_STREAM_STAT_GROUP
