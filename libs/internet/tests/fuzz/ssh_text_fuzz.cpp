// The words of an SSH server as the SSH client reads them: the trace lines of libssh2 that carry
// a refused SCP open, and the error texts that callbacks receive.
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internet/ssh/error.h"
#include "ssh/impl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  static const std::shared_ptr<network::ssh::ssh2::impl> record = [] {
    auto made = std::make_shared<network::ssh::ssh2::impl>(io);
    made->init();
    return made;
  }();
  const char* text = reinterpret_cast<const char*>(data);
  record->capture_scp_error = true;
  network::ssh::ssh2::impl::trace(nullptr, record.get(), text, size);
  (void)network::ssh::error(std::string(text, size));
  return 0;
}
