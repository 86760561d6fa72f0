// Arbitrary record streams, in arbitrary splits, for the decrypt of a client engine (after its
// hello) and of a server engine. Input: byte 0 chooses the side (bit 0) and whether every piece
// goes into a call of its own (bit 1); byte 1 seeds the sizes of the pieces; the rest is the
// stream. An engine must neither crash nor loop on any input: run with a time limit per input,
//   build-fuzz/fuzz/kstnetwork-core-tls-decrypt-fuzz -timeout=5 <corpus>
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "network/exceptions/kinds.h"
#include "network/requests/request_queue.h"
#include "network/tls/context.h"
#include "network/tls/engine.h"
#include "tls/self_signed.h"

namespace {

using network::request_queue;
using network::tls::context;
using network::tls::engine;

// The two contexts, with a server certificate of its own while the target runs.
struct contexts {
  kst_tls_testing::self_signed_files files;
  context::shared client = context::client("");
  context::shared server = context::server(files.certificate().c_str(), files.key_file().c_str(), "", "", "");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static contexts c;
  const bool server = (data[0] & 1) != 0;
  const bool piece_by_piece = (data[0] & 2) != 0;
  std::uint32_t seed = data[1];
  data += 2;
  size -= 2;

  const engine::shared tls = server ? c.server->create() : c.client->create();
  request_queue plain, out;
  if (!server) {
    tls->handshake();
    tls->pending_send(out, engine::Handshake);
  }
  request_queue in;
  for (std::size_t at = 0; at < size;) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(size - at, 1 + (seed >> 16) % 512);
    in.push_back(request_queue::request::wrap_const_buf(data + at, static_cast<unsigned>(piece),
                                                        request_queue::request::callback_type()));
    at += piece;
  }
  try {
    if (piece_by_piece) {
      while (!in.empty()) {
        request_queue one = in.pop_front();
        tls->decrypt(one, plain, out);
      }
    } else {
      tls->decrypt(in, plain, out);
    }
  } catch (const exceptions_namespace::SSL_exception::shell&) {
    // A server refuses a broken handshake by raising.
  }
  return 0;
}
