// Answer processing of the transfer client: header lines (status lines, Content-Range,
// Transfer-Encoding, the CDN location) and body blocks into a writer, as a server sends them.
// The input is the header block, an empty line, then the body. An answer the client cannot take
// raises http_exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/impl.h"
#include "internet/http/url_parts.h"
#include "internet/http/writers.h"
#include "internet/module/constants.h"
#include "network/exceptions/kinds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  network::http_t::impl_t client({}, nullptr, 0);
  client.reinit(true, true);
  client.url = "http://fuzz.test/f";
  client.resume_at = 7;
  network::http_string_writer_t writer;
  writer.data = "resumed";
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t end = input.find('\n', at);
    end = end == std::string::npos ? input.size() : end + 1;
    const std::string line = input.substr(at, end - at);
    at = end;
    try {
      client.on_header(line.data(), static_cast<unsigned>(line.size()), writer);
    } catch (const exceptions_namespace::http_exception::shell&) {
    }
    if (line == "\r\n" || line == "\n") break;
  }
  try {
    if (at < input.size()) client.on_data(input.data() + at, static_cast<unsigned>(input.size() - at), writer);
  } catch (const exceptions_namespace::http_exception::shell&) {
  }
  // A CDN location names the next server.
  const runtime::lstr_t location = client.answer.header(network::cons::lstr_cdn_location);
  if (location.data != nullptr) (void)network::url_parts_t(location).base();
  return 0;
}
