// Datagrams that come back to a discovery explorer, from any source: settings from the first
// bytes (first, name), then datagrams (source, length, payload). Every answer the explorer
// accepts is one it may report; the exploration ends once.
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "datagram_input.h"
#include "discovery/explorer_impl.h"
#include "network/udp/buffers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool keep = kst_fuzzing::isolate();
  static asio::io_context io;
  kst_fuzzing::input in(data, size);
  const std::uint8_t flags = in.byte();
  network::discovery::explorer_settings settings{runtime::timegap_t(60, 0), 2, in.text(), 1, (flags & 1) != 0};
  const asio::ip::udp::endpoint target((flags & 2) != 0 ? asio::ip::address(asio::ip::address_v6::loopback())
                                                        : asio::ip::address(asio::ip::address_v4::loopback()),
                                       9);
  network::discovery::cache::explorer::reset();
  unsigned ends = 0;
  {
    auto e = std::make_shared<network::discovery::impl::explorer_impl>(
        std::make_shared<network::strand>(io), target, settings,
        [&ends](const std::optional<network::discovery::explorer::record>& r, const std::error_code&,
                const network::discovery::sh_explorer&) {
          if (!r) ++ends;
        });
    e->start();
    io.poll();
    while (!in.empty()) {
      const asio::ip::udp::endpoint source = in.source(keep);
      const std::size_t length = static_cast<std::size_t>(in.byte()) << 8 | in.byte();
      const std::string payload = in.bytes(length);
      auto datagram = std::make_shared<network::udp::socket::input>(static_cast<std::uint16_t>(payload.size()));
      std::copy(payload.begin(), payload.end(), datagram->data());
      e->on_answer(datagram, source);
    }
  }
  io.poll();
  io.restart();
  if (ends > 1) std::abort();
  return 0;
}
