#include "server/repository/sign/verify_sign.h"

#include <memory>

#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/hash/digest.h"
#include "server/repository/module/globals.h"
#include "utils/log_format.h"

namespace server::repository::utils {
namespace {

using exceptions_namespace::parse_exception;

constexpr std::uint32_t k_field = 64;
constexpr std::uint32_t k_trailer = 3 * k_field;

bool same_words(const unsigned a[8], const unsigned b[8]) {
  for (int i = 0; i < 8; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

void verify_sign(runtime::lstr_t& text, const gost_keys_t& keys) {
  if (text.length < k_trailer) parse_exception::raise("incorrect size of sign");
  if (keys.empty()) parse_exception::raise("no GOST keys");
  text.length -= k_trailer;
  const char* trailer = text.data + text.length;

  unsigned digest[8];
  runtime::hash::gost_t hash;
  hash.feed(text);
  hash.finalize();
  hash.copy_to(digest);
  verify_sign_digest(digest, trailer, keys);
}

void verify_sign_digest(const unsigned digest[8], const char* trailer, const gost_keys_t& keys) {
  if (keys.empty()) parse_exception::raise("no GOST keys");
  // Neither the digest nor the trailer depends on the key: both are read once. The words under
  // test live here, not in the shared key objects, so one key list serves any number of checks
  // at once.
  unsigned listed[8];
  runtime::security::gost_signature_t::unsigned_arr8_from_string(listed, trailer, k_field);
  if (!same_words(listed, digest)) parse_exception::raise("incorrect signature");
  unsigned r[8];
  unsigned s[8];
  runtime::security::gost_signature_t::unsigned_arr8_from_string(r, trailer + k_field, k_field);
  runtime::security::gost_signature_t::unsigned_arr8_from_string(s, trailer + 2 * k_field, k_field);
  for (const runtime::security::sh_gost_signature_t& key : keys) {
    try {
      if (key->check(digest, r, s) == 0) return;
    } catch (const exceptions_namespace::gost_key_exception::shell& e) {
      parse_exception::raise_because(e, "incorrect signature because of %s", e.what());
    }
  }
  parse_exception::raise("incorrect signature");
}

void verify_sign(std::string& text, const gost_keys_t& keys) {
  runtime::lstr_t view(text);
  verify_sign(view, keys);
  text.resize(view.length);
}

gost_keys_t load_gost_keys(const std::string& directory) {
  gost_keys_t keys;
  const runtime::directory_t listing{runtime::lstr_t(directory)};
  // A directory that is missing holds no keys; one that is there but cannot be listed (out of
  // descriptors, say) is said so, else the caller's "missing key" would be all that shows.
  if (!listing.error.empty() && runtime::file_t(runtime::lstr_t(directory)).exists()) {
    log_line(runtime::logging::SS_REPOSITORY, runtime::logging::msgclass::ERROR,
             "Unable to load update pub keys because of %s", listing.error.c_str());
  }
  for (const runtime::file_t* item : listing.files) {
    if (!item->is_file() || !runtime::lstr_t(item->get_name()).ends_ic(".upub")) continue;
    auto key = std::make_shared<runtime::security::gost_signature_t>();
    try {
      key->load_pub(item->full_path());
    } catch (const std::exception& e) {
      const std::string format =
          format_around("Unable to load \"", item->full_path(), "\" as update pub key because of %s");
      exceptions::impl::log(0, runtime::logging::SS_REPOSITORY, format.c_str(), &e);
      continue;
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace server::repository::utils
