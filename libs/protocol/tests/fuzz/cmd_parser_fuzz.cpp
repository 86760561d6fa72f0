// Arbitrary bytes as received command lines. The first byte chooses numbering (bit 0), a body
// writer for every body (bit 1) and the size of the pieces the rest is fed in (the upper bits:
// 1 to 64 bytes); after a violation nothing more is fed, as on a connection.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "../command/recorder.h"
#include "protocol/records/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  kst_proto_testing::owner_t owner;
  auto listener = std::make_shared<kst_proto_testing::recorder_t>();
  listener->keep = false;
  listener->with_descriptor = {"SFTP", "T"};
  owner.set_cmd_listener(listener);
  network::proto::cmd_parser parser(owner, (flags & 1) != 0, "rcv");
  if ((flags & 2) != 0)
    listener->on_header = [&parser] {
      parser.set_body_writer(std::make_shared<kst_proto_testing::counting_writer_t>());
    };

  const std::size_t piece = (flags >> 2) + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  try {
    for (std::size_t at = 0; at < size - 1; at += piece)
      parser.feed(bytes + at, static_cast<unsigned>(std::min(piece, size - 1 - at)));
  } catch (const network::proto::exceptions_namespace::text_protocol_error::shell&) {
  }
  return 0;
}
