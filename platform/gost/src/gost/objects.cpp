// The library's object identifiers and the EC_KEY ex-data slot of a key's parameter record.
#include "gost/objects.hpp"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

namespace gost::detail {
namespace {

// The system's private arc; the certificate extension of the runtime lives under 64999.3.1.
constexpr char paramset_oid[] = "1.3.6.1.4.1.64999.3.2.1";
constexpr char paramset_sn[] = "id-Kestrel-Gost-ParamSet";
constexpr char paramset_ln[] = "Kestrel GOST 28147-89 and R 34.11-94 parameter set";
constexpr char curve_oid[] = "1.3.6.1.4.1.64999.3.2.2";
constexpr char curve_sn[] = "id-Kestrel-GostR3410-2001-Curve";
constexpr char curve_ln[] = "Kestrel GOST R 34.10-2001 curve";

// An OID that is already known keeps its existing number, so a repeated registration in the same
// process creates no duplicate. `OBJ_create` yields `NID_undef` when it fails.
int register_object(const char* oid, const char* sn, const char* ln) {
  const int known = OBJ_txt2nid(oid);
  if (known != NID_undef) return known;
  return OBJ_create(oid, sn, ln);
}

// Both fields get the same set. The record is allocated with `OPENSSL_malloc`, which matches
// `record_free`.
kst_gost2001_params* new_record(int paramset) {
  auto* rec = static_cast<kst_gost2001_params*>(OPENSSL_malloc(sizeof(kst_gost2001_params)));
  if (rec != nullptr) rec->hash_paramset = rec->cipher_paramset = paramset;
  return rec;
}

// argl carries the parameter set's object number.
void record_new(void*, void*, CRYPTO_EX_DATA* ad, int idx, long argl, void*) {
  // When allocation fails the key is left without a record, and `params_of` fills it in later. A
  // record that cannot be stored is freed here.
  if (auto* rec = new_record(static_cast<int>(argl))) {
    if (!CRYPTO_set_ex_data(ad, idx, rec)) OPENSSL_free(rec);
  }
}

// Returning 1 with no source record leaves the new key as it is. Returning 0 makes the duplication
// fail. Writing `dst` back through `from_d` is what places it in the new key's slot.
int record_dup(CRYPTO_EX_DATA* to, const CRYPTO_EX_DATA*, void** from_d, int idx, long, void*) {
  const auto* src = static_cast<const kst_gost2001_params*>(*from_d);
  if (src == nullptr) return 1;
  // EC_KEY_dup makes the new key (and its record) before copying the ex-data over it: fill that
  // record instead of leaving it behind.
  auto* dst = static_cast<kst_gost2001_params*>(CRYPTO_get_ex_data(to, idx));
  // The zero here is never seen, since every field is overwritten by the copy on the next line.
  if (dst == nullptr) dst = new_record(0);
  if (dst == nullptr) return 0;
  *dst = *src;
  *from_d = dst;
  return 1;
}

// `OPENSSL_free` does nothing with a null pointer, so a key without a record frees cleanly.
void record_free(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { OPENSSL_free(ptr); }

// The defaults remain when a registration fails. An `ex_index` of -1 makes `find_params` and
// `params_of` return null.
struct registry_t {
  int paramset = NID_undef;
  int curve = NID_undef;
  int ex_index = -1;

  registry_t() {
    paramset = register_object(paramset_oid, paramset_sn, paramset_ln);
    curve = register_object(curve_oid, curve_sn, curve_ln);
    // The parameter set's number travels as `argl`, so each new EC_KEY in the process gets a
    // record naming it for both hash and cipher.
    if (paramset != NID_undef)
      ex_index = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_EC_KEY, paramset, nullptr, record_new,
                                         record_dup, record_free);
  }
};

// The objects and the index are registered on the first call, once per process, because
// function-local static initialisation runs only once even with concurrent callers.
const registry_t& registry() {
  static const registry_t instance;
  return instance;
}

}  // namespace

const kst_gost2001_params* find_params(const EC_KEY* key) {
  const int idx = registry().ex_index;
  // Null also comes back when the index could not be created.
  if (key == nullptr || idx < 0) return nullptr;
  return static_cast<const kst_gost2001_params*>(EC_KEY_get_ex_data(key, idx));
}

kst_gost2001_params* params_of(EC_KEY* key) {
  const int idx = registry().ex_index;
  if (key == nullptr || idx < 0) return nullptr;
  if (auto* rec = static_cast<kst_gost2001_params*>(EC_KEY_get_ex_data(key, idx))) return rec;
  // A late record gets the same values that `record_new` gives a new key.
  auto* rec = new_record(registry().paramset);
  if (rec != nullptr && !EC_KEY_set_ex_data(key, idx, rec)) {
    OPENSSL_free(rec);
    rec = nullptr;
  }
  return rec;
}

}  // namespace gost::detail

extern "C" {

// This is `NID_undef` when the object could not be registered.
int kst_gost_paramset_nid(void) { return gost::detail::registry().paramset; }

int kst_gost_curve_nid(void) { return gost::detail::registry().curve; }

int kst_gost2001_params_index(void) { return gost::detail::registry().ex_index; }

}  // extern "C"
