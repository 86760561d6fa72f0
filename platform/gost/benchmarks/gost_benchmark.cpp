// Throughput of the GOST primitives: hash, CFB, single blocks, signatures and key transport.
#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "gost/gost.h"

namespace {

// Sets the engine up on the first call only, through the function-local static. The steps run in a
// fixed order: bind, add to OpenSSL's engine list, initialise, then register the ASN.1 methods so
// that EVP_PKEY code can find the GOST R 34.10-2001 key methods. If any step fails, the static is
// left unset and the exception reaches the caller.
ENGINE* engine() {
  static ENGINE* const e = [] {
    ENGINE* eng = ENGINE_new();
    if (eng == nullptr || !kst_gost_bind_engine(eng, KST_GOST_ENGINE_ID, nullptr) ||
        !ENGINE_add(eng) || !ENGINE_init(eng) || !ENGINE_register_pkey_asn1_meths(eng))
      throw std::runtime_error("unable to set up the GOST engine");
    return eng;
  }();
  return e;
}

std::vector<unsigned char> random_bytes(std::size_t n) {
  std::vector<unsigned char> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Calls engine() before creating the EC_KEY so that the engine is bound first. EC_KEY_set_group
// keeps its own copy of the group, so the local group is freed at once. EVP_PKEY_assign hands the
// key to pkey, and EVP_PKEY_free later releases both.
EVP_PKEY* new_key() {
  engine();
  EC_KEY* key = EC_KEY_new();
  EC_GROUP* group = kst_gost2001_new_group();
  EC_KEY_set_group(key, group);
  EC_GROUP_free(group);
  kst_gost2001_generate_key(key);
  EVP_PKEY* pkey = EVP_PKEY_new();
  EVP_PKEY_assign(pkey, NID_id_GostR3410_2001, key);
  return pkey;
}

// Runs a whole hash in each pass (init, update, final) over range(0) bytes: 64 and 65536. The
// context is allocated once, outside the timed loop. The 32-byte output matches the GOST R
// 34.11-94 digest size.
void BM_Digest(benchmark::State& state) {
  const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
  const EVP_MD* md = ENGINE_get_digest(engine(), NID_id_GostR3411_94);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[32];
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, engine());
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  // Reports iterations times the input size. For example, 1000 passes of the 64 KiB case report
  // 65,536,000 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Digest)->Arg(64)->Arg(64 << 10);

// The argument is the cipher's object number, either the CFB cipher or the counter-mode cipher.
// The context is keyed once with a 32-byte key and an 8-byte IV. Each pass then continues the same
// stream over 64 KiB, so the cipher state carries over from one pass to the next.
void BM_Cipher(benchmark::State& state) {
  const auto data = random_bytes(64 << 10), key = random_bytes(32), iv = random_bytes(8);
  std::vector<unsigned char> out(data.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, ENGINE_get_cipher(engine(), static_cast<int>(state.range(0))), engine(),
                     key.data(), iv.data());
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
  // Labels the result with the cipher's short name, so the two runs can be told apart.
  state.SetLabel(OBJ_nid2sn(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Cipher)->Arg(NID_id_Gost28147_89)->Arg(NID_gost89_cnt);

// The state is zeroed, and the S-box tables are copied in before keying, as the state layout
// expects. The block is encrypted in place, so each pass depends on the previous output.
void BM_Block(benchmark::State& state) {
  kst_gost89_state s{};
  s.sbox = *kst_gost89_sbox_tables();
  kst_gost89_set_key(&s, random_bytes(32).data());
  unsigned char block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    kst_gost89_encrypt_block(&s, block, block);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(state.iterations() * 8);
}
BENCHMARK(BM_Block);

// Each signature is freed inside the loop, so the timing covers signing plus the free. The key is
// only borrowed from pkey and is not freed separately.
void BM_Sign(benchmark::State& state) {
  EVP_PKEY* pkey = new_key();
  EC_KEY* key = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
  const auto digest = random_bytes(32);
  for (auto _ : state) ECDSA_SIG_free(kst_gost2001_sign(digest.data(), 32, key));
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_Sign);

// Signs once, outside the loop, so only verification is timed.
void BM_Verify(benchmark::State& state) {
  EVP_PKEY* pkey = new_key();
  EC_KEY* key = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
  const auto digest = random_bytes(32);
  ECDSA_SIG* sig = kst_gost2001_sign(digest.data(), 32, key);
  for (auto _ : state) benchmark::DoNotOptimize(kst_gost2001_verify(digest.data(), 32, sig, key));
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_Verify);

// Each pass makes fresh contexts and does a full encrypt and decrypt round trip of a 32-byte key.
// len and klen are reset on every pass because the calls read them as buffer sizes and write back
// output lengths.
void BM_KeyTransport(benchmark::State& state) {
  EVP_PKEY* pkey = new_key();
  const auto cek = random_bytes(32);
  std::vector<unsigned char> sealed(512), opened(32);
  for (auto _ : state) {
    EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new(pkey, engine());
    std::size_t len = sealed.size(), klen = opened.size();
    EVP_PKEY_encrypt_init(enc);
    EVP_PKEY_encrypt(enc, sealed.data(), &len, cek.data(), cek.size());
    EVP_PKEY_CTX_free(enc);
    EVP_PKEY_CTX* dec = EVP_PKEY_CTX_new(pkey, engine());
    EVP_PKEY_decrypt_init(dec);
    // Decrypts exactly the len bytes that the encryption wrote.
    if (EVP_PKEY_decrypt(dec, opened.data(), &klen, sealed.data(), len) != 1)
      state.SkipWithError("decrypt failed");
    EVP_PKEY_CTX_free(dec);
  }
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_KeyTransport);

}  // namespace

BENCHMARK_MAIN();
