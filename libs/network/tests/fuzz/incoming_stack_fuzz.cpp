// The incoming stack of a compressed and encrypted connection (GOST decryption, then
// inflation) on arbitrary zlib streams, encrypted as the peer's filter would, received in
// arbitrary splits: it gives what the inflate filter alone gives for the plain stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "filter_input.h"
#include "network/filters/gost_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string plain(reinterpret_cast<const char*>(data) + 1, size - 1);
  unsigned iv[2] = {0x01234567u, 0x89abcdefu};
  network::gost_encrypt_filter encrypt("fuzz key", iv, false);
  network::gost_decrypt_filter decrypt("fuzz key", iv, false);
  network::request_queue whole = kst_fuzzing::requests_of({plain});
  std::string wire;
  encrypt.transform(whole).copy(wire);

  bool refused = false, refused_plain = false;
  const std::string got = kst_fuzzing::inflate(&decrypt, kst_fuzzing::split_stream(wire, data[0]), refused);
  const std::string want = kst_fuzzing::inflate(nullptr, {{plain}}, refused_plain);
  // Output limits count per call, so only accepted streams must agree.
  if (!refused && !refused_plain && got != want) std::abort();
  return 0;
}
