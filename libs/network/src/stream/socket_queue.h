// The send queue of a data socket: the buffers waiting to be written, the buffer and the block
// being cut into writes, and the scatter list of the write in progress. The socket works it on
// its strand, one write at a time (plain_socket::process_send_queue and on_write_complete).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "network/stream/data_buffer.h"
#include "runtime/logging/subsystem.h"

namespace network::stream::utils {

class socket_queue {
 public:
  // One piece of a write: bytes of a block, which the entry keeps alive until they are written.
  struct entry {
    const char* data;
    std::uint32_t length;
    data_block block;
  };
  // The scatter list of one write. The write in progress holds it too, so its bytes stay valid
  // until it completes even when the queue is cleared meanwhile.
  class sending_bufs_seq : public std::deque<entry> {};
  using sh_sending_bufs_seq = std::shared_ptr<sending_bufs_seq>;

  socket_queue(std::uint32_t chunk_limit, runtime::logging::subsystem_t subsystem)
      : sequence(std::make_shared<sending_bufs_seq>()), chunk_limit(chunk_limit), trace_subsystem(subsystem) {}

  // Destroys every buffer, entry, the current buffer and block (which completes them: requests
  // not written report not sent) and marks the queue cleared.
  void clear() {
    pending.clear();
    sequence = std::make_shared<sending_bufs_seq>();
    current_buffer.reset();
    current_block.reset();
    cleared = true;
  }

  data_queue pending;               // waiting, oldest first
  sh_sending_bufs_seq sequence;     // the write in progress, or what is left of it
  shared_data current_buffer;       // blocks are taken from it
  data_block current_block;         // being cut into the sequence
  std::string sent_text;            // what was acknowledged, for the deep traces only
  const std::uint32_t chunk_limit;  // bytes of one block in one write at most
  const runtime::logging::subsystem_t trace_subsystem;
  bool cleared = false;
};

}  // namespace network::stream::utils
