// The stream key exchange on blocks from outside, with the key pair of the seeds: the first
// byte chooses the side (bit 0: the server takes the input as a client's encrypted stream key,
// else a client takes it as a server message). A block is taken or refused with
// gost_key_exception (or the GOST cipher's error). What a client decrypts, the server of its
// key encrypts again, and the client decrypts that to the same bytes.
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "runtime/crypto/key_exchange.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/security/gost_signature.h"
#include "seed_key.h"

namespace {

using runtime::security::exchange::client;
using runtime::security::exchange::server;

struct parties_t {
  runtime::security::sh_gost_signature_t key = kst_fuzz::seed_key_pair();
  client near{key};
  server far{key, runtime::lstr_t(near.encrypted_key().get(), near.encrypted_key_size())};
};

std::string text_of(const runtime::security::exchange::message_t& message) {
  return std::string(std::get<0>(message).get(), std::get<1>(message));
}

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const parties_t parties;
  const runtime::lstr_t block = kst_fuzz::view(data + 1, size - 1);
  try {
    if ((data[0] & 1) != 0) {
      const server taken(parties.key, block);
      taken.encrypt(runtime::lstr_t("data"));
      return 0;
    }
    const std::string plain = text_of(parties.near.decrypt(block));
    const std::string sealed = text_of(parties.far.encrypt(runtime::lstr_t(plain)));
    check(text_of(parties.near.decrypt(runtime::lstr_t(sealed))) == plain);
  } catch (const exceptions_namespace::gost_key_exception::shell&) {
  } catch (const runtime::security::gost::locals::exceptions_namespace::gost_crypt_exception::shell&) {
  }
  return 0;
}
