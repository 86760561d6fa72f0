// Arbitrary bodies of received "SFTP" commands for a client with an operation of every kind
// waiting. The first byte chooses whether a proper VERSION comes first (bit 0; otherwise the
// operations wait for one among the bodies) and the size of the pieces each body is fed in
// (the upper bits: 1 to 128 bytes); the second how many entries the listing wants. Then come
// the bodies, each a 2-byte big-endian length and its bytes. A body the channel refuses ends
// its writer; the next one gets a fresh writer, as the next command would.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/sftp/client_layer.h"
#include "protocol/sftp/errors.h"
#include "runtime/fs/file_ops.h"

namespace {

namespace sftp = network::proto::sftp;

// What the callbacks saw, kept so that their reads of the pieces stay.
volatile unsigned long long g_heard;

void feed(sftp::client_layer_t& layer, const char* body, std::size_t size, std::size_t piece) {
  try {
    const sftp::sh_body_writer writer = layer.make_body_writer("docs");
    for (std::size_t at = 0; at < size; at += piece)
      writer->write(body + at, static_cast<unsigned>(std::min(piece, size - at)));
    writer->complete();
  } catch (const network::proto::exceptions_namespace::sftp_error::shell&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned flags = data[0];
  int wanted = data[1];
  const std::size_t piece = (flags >> 1) + 1;
  unsigned long long heard = 0;

  sftp::client_layer_t layer([](network::request_queue&&) { return 1u; }, "fuzz");
  layer.set_vfs_list({"docs"});
  const sftp::sh_client_t client = layer.get_client("docs");
  const auto status = [&heard](const sftp::error_t&) { ++heard; };
  const auto handle = [&heard](std::string&&, const sftp::error_t&) { ++heard; };
  const auto attrs = [&heard](sftp::attributes_t&&, const sftp::error_t&) { ++heard; };
  client->open("f", runtime::file::OF_READONLY, {}, handle);
  client->opendir(".", handle);
  const auto data_piece = [&heard](const runtime::lstr_t& p, const sftp::error_t&) {
    for (std::uint32_t i = 0; i < p.length; ++i) heard += static_cast<unsigned char>(p.data[i]);
  };
  client->read("h", 0, 4096, data_piece);
  client->read("h", 0, 8, data_piece);
  client->write("h", 0, network::request_queue::request::create_cloned("data", 4, {}), status);
  client->remove("f", status);
  client->rename("a", "b", status);
  client->readdir("d", [&](sftp::name_t&& entry, const sftp::error_t&) {
    heard += entry.filename.size();
    return --wanted > 0;
  });
  client->mkdir("d", {}, status);
  client->rmdir("d", status);
  client->stat("f", attrs);
  client->lstat("f", attrs);
  client->fstat("h", attrs);
  client->close("h");

  if ((flags & 1) != 0) {
    static const char version[] = {0, 0, 0, 5, 2, 0, 0, 0, 3};
    feed(layer, version, sizeof(version), piece);
  }
  for (std::size_t at = 2; size - at >= 2;) {
    const std::size_t length = std::min<std::size_t>((data[at] << 8) | data[at + 1], size - at - 2);
    feed(layer, reinterpret_cast<const char*>(data + at + 2), length, piece);
    at += 2 + length;
  }
  g_heard = heard;
  return 0;
}
