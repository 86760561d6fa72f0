/*
 * Classifies names and texts by fixed rules and builds the paths of certificate files. Product
 * words are checked one character at a time. Product kinds are decided by comparing names with the
 * identifiers in product::id. Certificate paths join a fixed file name to the host's etc directory
 * through runtime::file_t.
 */
#include "server/repository/utils/classification.h"

#include "runtime/fs/file.h"
#include "server/repository/errors/result_codes.h"
#include "server/repository/host/server.h"
#include "server/repository/module/globals.h"

namespace server::repository::utils {
namespace {

std::string etc_file(const server_t& host, const char* name) {
  return runtime::file_t(runtime::lstr_t(name), runtime::lstr_t(host.etc_dir())).full_path();
}

}  // namespace

// Accepts only non-empty names made of ASCII letters, digits, '.', '_' and '-', and rejects "."
// and ".." so that a word can never name the current or parent directory. For example, "kst-1.0"
// passes and "a/b" fails at '/'.
bool is_product_word(runtime::lstr_t name) noexcept {
  if (name.length == 0 || name.eq(".") || name.eq("..")) return false;
  for (std::uint32_t i = 0; i < name.length; ++i) {
    const char c = name.data[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// True for the agent identifier and for the two identifiers that is_lua_product_bases accepts.
bool is_lua_product(const std::string& name) { return name == product::id::id_kstagent || is_lua_product_bases(name); }

bool is_lua_product_bases(const std::string& name) {
  return name == product::id::id_kstgatedb || name == product::id::id_kstspamdb;
}

bool is_product_bases(runtime::lstr_t name) {
  return name.eq(product::id::id_kstbases) || name.eq(product::id::id_kstgatedb) ||
         name.eq(product::id::id_kstspamdb) || name.eq(product::id::id_kstandroid);
}

bool is_product_components(runtime::lstr_t name) {
  return name.eq(product::id::id_kstagent) || name.eq(product::id::id_kstproxy);
}

// The prefix test ignores case, so "WIN/x" and "win/x" both count.
bool is_lua_bases_config(const std::string& text) { return runtime::lstr_t(text).starts_ic("win/"); }

std::string cert_file(const server_t& host) { return etc_file(host, "http-root-certs.pem"); }
std::string cert_file_revoked(const server_t& host) { return etc_file(host, "http-root-certs.clr"); }
std::string kestrel_cert_file(const server_t& host) { return etc_file(host, "http-update-certs.pem"); }

// Only rc_interrupted counts as a stop.
bool is_stop_result(int code) noexcept { return code == rc_interrupted; }

}  // namespace server::repository::utils
