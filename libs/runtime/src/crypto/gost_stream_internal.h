// What the message encryption and the key exchange share: big-endian words, random stream keys
// and the start of a CFB stream from a plain IV, with their debug traces.
#pragma once

namespace runtime::security {
namespace gost {
class crypto_t;
}
namespace signature {
struct stream_key_t;
}
}  // namespace runtime::security

namespace runtime::security::gost_stream {

void put_be32(unsigned char* p, unsigned v) noexcept;
unsigned get_be32(const unsigned char* p) noexcept;

// Fills the key from the cryptographic random source; logs "Key: <mask>" when `debug`.
void new_key(signature::stream_key_t& key, bool debug);
// Logs "Key: <mask>" for a key that was received, when `debug`.
void announce_key(bool debug);

// Keys the cipher with the stream key and the IV `iv` (a random one, written to `iv`, when
// `random_iv`), then makes the IV encrypted once as a block the cipher's IV: the CFB stream
// starts there. When `debug` it logs "Decrypted IV=%08x:%08x" and "Encrypted IV=%08x:%08x".
void start_cfb(gost::crypto_t& cipher, const signature::stream_key_t& key, unsigned iv[2], bool random_iv, bool debug);

}  // namespace runtime::security::gost_stream
