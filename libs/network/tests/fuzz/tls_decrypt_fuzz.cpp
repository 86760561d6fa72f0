// Record streams, in arbitrary splits, for the decrypt of the TLS engines. Byte 0 chooses the
// case: bit 2 clear, the stream is arbitrary bytes for a client engine that has sent its hello
// (bit 0 clear) or for a new server engine (bit 0 set); bit 2 set, a client and a server engine
// complete a handshake first, and the rest of the input is a script of what the server sends
// the client: steps of (kind, length, bytes) where the kind is, modulo 3, records of those bytes
// encrypted by the server, the bytes as they are, or the server's close notification. Bit 1
// makes every piece a decrypt call of its own; byte 1 seeds the sizes of the pieces. An engine
// must neither crash nor loop on any input; run with a time limit per input:
//   build-fuzz/fuzz/kstnetwork-core-tls-decrypt-fuzz -timeout=5 <corpus>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "network/exceptions/kinds.h"
#include "network/requests/request_queue.h"
#include "network/tls/context.h"
#include "network/tls/engine.h"
#include "tls/drive.h"
#include "tls/self_signed.h"

namespace {

using network::request_queue;
using network::tls::context;
using network::tls::engine;

// The two contexts, with a server certificate of their own while the target runs.
struct contexts {
  kst_tls_testing::self_signed_files files;
  context::shared client = context::client("");
  context::shared server = context::server(files.certificate().c_str(), files.key_file().c_str(), "", "", "");
};

// What the script makes the server send after the handshake.
std::string scripted_records(engine& server, const std::uint8_t* data, std::size_t size) {
  std::string records;
  for (std::size_t at = 0; at + 1 < size;) {
    const unsigned kind = data[at] % 3;
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::string bytes(reinterpret_cast<const char*>(data + at + 2), length);
    at += 2 + length;
    if (kind == 0) {
      records += kst_tls_testing::encrypted(server, bytes);
    } else if (kind == 1) {
      records += bytes;
    } else {
      server.shutdown();
      request_queue notification;
      server.pending_send(notification, engine::Shutdown);
      records += kst_tls_testing::take_bytes(notification);
    }
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static contexts c;
  const bool server_side = (data[0] & 1) != 0;
  const bool piece_by_piece = (data[0] & 2) != 0;
  const bool established = (data[0] & 4) != 0;
  std::uint32_t seed = data[1];
  data += 2;
  size -= 2;

  engine::shared target;
  request_queue plain, out;
  std::string stream;
  try {
    if (established) {
      kst_tls_testing::memory_pair pair(c.client->create(), c.server->create());
      pair.handshake();
      stream = scripted_records(*pair.server, data, size);
      target = pair.client;
    } else {
      target = server_side ? c.server->create() : c.client->create();
      if (!server_side) {
        target->handshake();
        target->pending_send(out, engine::Handshake);
      }
      stream.assign(reinterpret_cast<const char*>(data), size);
    }
    request_queue in;
    for (std::size_t at = 0; at < stream.size();) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t piece = std::min<std::size_t>(stream.size() - at, 1 + (seed >> 16) % 512);
      in.push_back(request_queue::request::wrap_const_buf(stream.data() + at, static_cast<unsigned>(piece),
                                                          request_queue::request::callback_type()));
      at += piece;
    }
    if (piece_by_piece) {
      while (!in.empty()) {
        request_queue one = in.pop_front();
        target->decrypt(one, plain, out);
      }
    } else {
      target->decrypt(in, plain, out);
    }
  } catch (const exceptions_namespace::SSL_exception::shell&) {
    // A server refuses a broken handshake, and either side a broken record, by raising.
  }
  return 0;
}
