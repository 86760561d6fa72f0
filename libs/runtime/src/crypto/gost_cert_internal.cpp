// EC_KEY is deprecated in OpenSSL 3.0 but is what the GOST keys are made of.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/gost_cert_internal.h"
#include "crypto/gost_cert_setup.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdint>

#include "gost/gost.h"
#include "runtime/crypto/gost_cert.h"
#include "runtime/gost/engine.h"
#include "runtime/process/locations.h"
#include "runtime/security/gost_signature.h"
#include "runtime/ssl/ssl_utils.h"

namespace runtime::security {

// Stays NID_undef until register_uuid_extension stores the registered number. new_uuid_extension
// builds its extension with this value, so registration has to run before any request is created.
int NID_id_Cert_PKey_UUID = NID_undef;

namespace cert_detail {

// Deleter for exts_ptr: it frees every extension still on the stack together with the stack, so an
// extension pushed onto it becomes the stack's to free.
void free_extensions(STACK_OF(X509_EXTENSION) * exts) { sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free); }

void fail(const char* what) { cert_error::raise("%s because of %s", what, ssl::ssl_error().c_str()); }

void register_uuid_extension() {
  const char* const oid = "1.3.6.1.4.1.64999.3.1.2";
  const char* const name = "id-Cert-Ext-Kestrel-Private-Key-UUID";
  // Looking the OID up first lets a repeated call, or an OID OpenSSL already knows, reuse its
  // number instead of creating a second object; only an unknown OID goes to OBJ_create, with the
  // name as both short and long name.
  int nid = OBJ_txt2nid(oid);
  if (nid == NID_undef) nid = OBJ_create(oid, name, name);
  if (nid == NID_undef)
    bug_error::raise("unable to register Cert Ext Private Key OID because of %s", ssl::ssl_error().c_str());
  NID_id_Cert_PKey_UUID = nid;
}

namespace {

// The next type or value of a subject text: up to `stop` (or the end when `stop` is 0), a
// backslash taking the next character literally. `at` ends on the stop character or the end.
std::string subject_word(lstr_t text, std::uint32_t& at, char stop) {
  std::string word;
  while (at < text.length && text.data[at] != stop) {
    char c = text.data[at++];
    if (c == '\\') {
      // A backslash in the last position has nothing to take literally. Example: "a\=b=c" with
      // stop '=' gives "a=b" and leaves `at` on the second '='.
      if (at == text.length) cert_error::raise("escape character at end of string");
      c = text.data[at++];
    }
    word += c;
  }
  return word;
}

}  // namespace

X509_NAME* parse_subject(lstr_t subject) {
  // Holds the "/CN=<machine>" text so the lstr_t pointing into it stays valid for the whole parse.
  std::string fallback;
  if (subject.length == 0) {
    const std::string machine = ::machine_name();
    if (machine.empty()) return nullptr;
    fallback = "/CN=" + machine;
    subject = lstr_t(fallback);
  }
  // Safe to read data[0] here, since an empty subject was either replaced above or returned null.
  if (subject.data[0] != '/') cert_error::raise("Subject does not start with '/'");
  X509_NAME* name = X509_NAME_new();
  if (name == nullptr) cert_error::raise("unable to create X509 name");
  try {
    // Parsing starts past the leading slash; `element` only numbers the elements in error
    // messages.
    std::uint32_t at = 1;
    for (int element = 0; at < subject.length; ++element) {
      const std::string type = subject_word(subject, at, '=');
      // subject_word leaves `at` on the '=' or at the end. Example: "/CN=" has length 4, and `at`
      // ends at 3, so 4 >= 4 raises.
      if (at + 1 >= subject.length)  // no "=", or nothing after it
        cert_error::raise("end of string encountered while processing type of subject name element #%d", element);
      ++at;
      const std::string value = subject_word(subject, at, '/');
      // A trailing slash, as in "/CN=a/", moves `at` to the end and ends the loop.
      if (at < subject.length) ++at;  // the slash before the next element, or a final one
      const int nid = OBJ_txt2nid(type.c_str());
      // Unknown types and empty values are skipped rather than rejected. In "/CN=/O=x" the value
      // of CN is empty, so only O=x is added.
      if (nid == NID_undef || value.empty()) continue;
      if (!X509_NAME_add_entry_by_NID(name, nid, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.c_str()),
                                      -1, -1, 0))
        cert_error::raise("unable to set `%s=%s'", type.c_str(), value.c_str());
    }
  } catch (...) {
    // The name is freed and the error queue emptied before rethrowing, so the caller gets neither
    // a leak nor stale OpenSSL errors.
    X509_NAME_free(name);
    ERR_clear_error();
    throw;
  }
  ERR_clear_error();  // the lookups of unknown types leave their errors behind
  return name;
}

// release() gives the key to the caller, who must free it (the request code wraps it in pkey_ptr).
EVP_PKEY* evp_key_of(const gost_signature_t& key) { return key.make_evp_pkey().release(); }

ASN1_OCTET_STRING* new_uuid_octets(const std::string& uuid) {
  // When setting the data fails, octets_ptr frees the string as fail unwinds.
  octets_ptr data(ASN1_OCTET_STRING_new());
  if (!data || !ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char*>(uuid.data()),
                                      static_cast<int>(uuid.size())))
    fail("unable to set private key uuid to ASN1 string");
  return data.release();
}

X509_EXTENSION* new_uuid_extension(const std::string& uuid) {
  octets_ptr data(new_uuid_octets(uuid));
  // The extension is created as not critical; `data` stays owned by octets_ptr and is freed on
  // return.
  X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_id_Cert_PKey_UUID, 0, data.get());
  if (ext == nullptr) fail("unable to create UUID X509 extension");
  return ext;
}

X509_EXTENSION* new_subject_key_id(X509* cert, X509_REQ* request) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // A context with no config database is enough for "hash". When the certificate is null, the
  // identifier is computed from the request's public key, so that key must already be set.
  X509V3_set_ctx(&ctx, cert, cert, request, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash");
  if (ext == nullptr) fail("unable to set SKID x509v3 ext");
  return ext;
}

void validate_key(EVP_PKEY* pkey, const char* null_text) {
  if (pkey == nullptr) cert_error::raise("%s because of %s", null_text, ssl::ssl_error().c_str());
  // Only the GOST R 34.10-2001 base type passes; any other type is named in the error, or shown as
  // "UNDEF" when it has no short name.
  const int type = EVP_PKEY_get_base_id(pkey);
  if (type != NID_id_GostR3410_2001) {
    const char* name = OBJ_nid2sn(type);
    cert_error::raise("unable to use certificate with pkey type %s", name != nullptr ? name : "UNDEF");
  }
  // The EC_KEY is looked up for the parameters the engine keeps as ex data at
  // kst_gost2001_params_index(); a missing key or missing data both end in fail.
  const auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey));
  const auto* params =
      ec != nullptr ? static_cast<const kst_gost2001_params*>(EC_KEY_get_ex_data(ec, kst_gost2001_params_index()))
                    : nullptr;
  if (params == nullptr) fail("empty GOST3410 ex data");
  const auto sn = [](int nid) {
    const char* name = OBJ_nid2sn(nid);
    return name != nullptr ? name : "UNDEF";
  };
  // The hash and cipher parameter sets must both equal the single parameter set returned by
  // kst_gost_paramset_nid().
  if (params->hash_paramset != kst_gost_paramset_nid())
    cert_error::raise("invalid GOST3410-2001 hash paramset %s", sn(params->hash_paramset));
  if (params->cipher_paramset != kst_gost_paramset_nid())
    cert_error::raise("invalid GOST3410-2001 cipher paramset %s", sn(params->cipher_paramset));
}

EVP_MD_CTX* new_sign_context(EVP_PKEY* pkey) {
  runtime::gost::engine_t& engine = runtime::gost::engine_t::instance();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, engine.md(), engine.engine(), pkey) != 1) {
    // fail throws, so the half-made context is freed first; EVP_MD_CTX_free also accepts the null
    // from a failed EVP_MD_CTX_new.
    EVP_MD_CTX_free(ctx);
    fail("unable to init digest sign");
  }
  return ctx;
}

BIO* new_memory_reader(lstr_t text) {
  // A negative length would make OpenSSL measure the text up to a terminating zero.
  if (text.length > static_cast<std::uint32_t>(INT_MAX))
    cert_error::raise("unable to create membuf BIO because of %s", "too long text");
  // A null data pointer is replaced by "" so that an empty text still gets a valid reader.
  BIO* bio = BIO_new_mem_buf(text.data != nullptr ? text.data : "", static_cast<int>(text.length));
  if (bio == nullptr) fail("unable to create membuf BIO");
  return bio;
}

BIO* new_memory_writer() {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) fail("unable to create mem BIO");
  return bio;
}

std::string memory_text(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied out before the BIO
  // is freed; a size of 0 or less gives an empty string.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace cert_detail
}  // namespace runtime::security
