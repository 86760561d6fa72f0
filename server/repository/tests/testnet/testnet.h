// The test update network: a generator that lays out, from a small description, the tree an
// update server publishes ("products", each product's "current", the state listings, the
// revision files with their ".z0" and ".lzma" forms, the differential listings and patches),
// every signed text carrying the signature trailer made with a GOST key pair generated here.
// It also makes broken variants of that tree for the tests of the failure paths.
//
// Layout under the document root (the base path is "update/12.00" unless set otherwise):
//   <base>/products
//   <base>/<dir>/current
//   <base>/<dir>/<REV>/state.z0
//   <base>/<dir>/<REV>/<name>[.z0]
//   <base>/<dir>/diffs/<FROM>-<TO>/diff-state.z0
//   <base>/<dir>/diffs/<FROM>-<TO>/<name>[.z0]
// where <dir> is the product name without everything up to its first '-'.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nginx.h"
#include "scripted_http_server.h"
#include "temp_dir.h"

namespace runtime::security {
class gost_signature_t;
}  // namespace runtime::security

namespace kst_testing::upn {

// A GOST R 34.10-2001 key pair of the update network.
class key_t {
 public:
  // A new key pair.
  key_t();
  // The key pair of a private key file written by save_private.
  explicit key_t(const std::string& private_key_file);

  // The 192-character signature trailer of the text: its GOST R 34.11-94 digest, r and s.
  std::string trailer(const std::string& text) const;
  std::string sign(const std::string& text) const { return text + trailer(text); }
  // The public key file the program reads (".upub"), and the private one (mode 0600).
  void save_public(const std::string& path) const;
  void save_private(const std::string& path) const;

 private:
  std::shared_ptr<runtime::security::gost_signature_t> key_;
};

// What can be wrong with a published tree.
enum class fault_t {
  none,
  // Signed texts.
  changed_byte,    // one byte of the signed data changed after signing
  no_trailer,      // the signature trailer left out
  other_key,       // signed by a key the program does not have
  // State listings.
  older_revision,  // the listing names the revision before the one it belongs to
  wrong_size,      // the first file's listed size is one more than the file's
  wrong_md5,       // the first file's listed digest is of other content
  case_duplicate,  // a second line names the first file in capitals
  dotdot_name,     // a line names "../outside"
  absolute_name,   // a line names "/etc/outside"
  truncated_z0,    // the first ".z0" file is cut in half on the server
};

// Which published text a fault hits.
enum class target_t { products, current, state, diff_state };

struct file_t {
  std::string name;     // relative to the revision, '/' between components
  std::string content;  // the file's content; for a name ending in ".lzma" the unpacked content
  bool z0 = false;      // served LZMA-packed under name + ".z0"
  // A ".lzma" file packed by another encoder than the program's (xz): what a differential
  // update encodes again differs from it.
  bool foreign_packing = false;
};

// A file of `size` pseudo-random bytes drawn from `seed` (half of them letters, so that packing
// gains something).
file_t make_file(const std::string& name, std::size_t size, std::uint64_t seed, bool z0 = false);

struct revision_t {
  std::string number;  // text form 0: 17 digits
  std::vector<file_t> files;
  std::vector<std::string> dirs;  // listed as directories (digest "0", size 0)
};

struct product_t {
  std::string name;                   // "10-kstbases"
  std::vector<revision_t> revisions;  // oldest first; the last one is "current"
  bool diffs = true;                  // differential listings from every older revision
  bool published = true;              // false: named in "products" only
  fault_t fault = fault_t::none;
  target_t fault_target = target_t::state;
};

struct network_t {
  std::string base = "update/12.00";
  std::vector<product_t> products;
  std::vector<std::string> extra_listed;  // further names in "products"
  fault_t products_fault = fault_t::none;  // a signature fault of "products"
};

// What a listing line says of a file and what the server holds under its name.
struct published_file_t {
  std::string md5;     // of the content as the repository keeps it (".lzma" files packed)
  std::uint32_t size;
  std::string served;  // the bytes the server holds (LZMA-packed for ".z0" files)
};
published_file_t publish(const file_t& file);

// The remote directory of a product: "10-kstbases" gives "kstbases".
std::string remote_dir(const std::string& product);
// Unsigned listing texts: "REV\n" and a line per directory and file; "FROM-TO\n" and a line per
// added (0), deleted (1) and changed (2) file.
std::string state_listing(const revision_t& revision);
std::string diff_listing(const revision_t& from, const revision_t& to);
// The patch that turns a file of `from` into the file of the same name in `to` (of the
// unpacked contents of ".lzma" files), as the server holds it (LZMA-packed for ".z0" and
// ".lzma" files).
std::string served_patch(const file_t& from, const file_t& to);

// An LZMA stream of unknown size, as `xz --format=lzma` writes it, that unpacks to `size` zero
// bytes: a few KiB that a hostile server sends in place of a listing.
std::string lzma_bomb(std::uint64_t size);

// The text with its trailer, broken as the fault says (changed_byte, no_trailer, other_key;
// other faults sign it well).
std::string signed_text(const std::string& text, const key_t& key, fault_t fault);

// Writes the tree under `root`; returns the base directory (root + "/" + base).
std::string write(const std::string& root, const network_t& network, const key_t& key);

// Reads the description format of the generator program (see testnet_tool.cpp); throws
// std::runtime_error naming the line of a mistake.
network_t parse_description(const std::string& text);

// How nginx serves a network.
struct serve_options_t {
  std::string basic_auth;   // "user:password": every request needs Basic authentication
  bool tls = false;         // HTTPS with HTTP/2
  std::string certificate;  // PEM chain and key for TLS; empty: a self-signed pair for
  std::string key;          // "localhost" and 127.0.0.1
  bool ipv6 = false;        // served on [::1] as well, on the same port (ipv6_loopback_unavailable)
  std::string listen6;      // another IPv6 address to serve on in its place: "::" only in a test's
                            // own network namespace (netns.h)
};

// A network written with a new key into a private directory and served by nginx on a free
// loopback port, for as long as the object lives.
class served_network_t {
 public:
  explicit served_network_t(const network_t& network, const serve_options_t& options = {});

  const key_t& key() const { return key_; }
  // A directory that holds the public key as "update.upub" (what the program's etc holds).
  std::string key_dir() const { return dir_ / "keys"; }
  // The document root, and the base directory in it.
  std::string root() const { return dir_ / "www"; }
  const std::string& base_dir() const { return base_dir_; }
  // "/update/12.00/": the path the program asks below the server.
  std::string base_path() const { return "/" + base_ + "/"; }
  // "127.0.0.1:<port>"
  std::string server() const { return nginx_->address(); }
  // "[::1]:<port>", where it is served with ipv6.
  std::string server6() const { return nginx_->address6(); }
  kst_testing::nginx_t& nginx() { return *nginx_; }

  // A script for a front server that sends every request on to this network with the update
  // network's CDN redirect: 204 and "X-Kestrel-Location: http(s)://127.0.0.1:<port>".
  kst_testing::scripted_http_server_t::script_t cdn_front_script() const;

 private:
  kst_testing::temp_dir_t dir_{"kst-upn"};
  key_t key_;
  std::string base_;
  bool tls_;
  std::string base_dir_;
  std::unique_ptr<kst_testing::nginx_t> nginx_;
};

// A network's tree served by nginx but for the paths that match `location` (an nginx regular
// expression), whose answers are bodies that never end, from a scripted server behind it.
class endless_front_t {
 public:
  endless_front_t(const served_network_t& network, const std::string& location);

  // "127.0.0.1:<port>"
  std::string address() const { return front_.address(); }

 private:
  kst_testing::scripted_http_server_t endless_;
  kst_testing::nginx_t front_;
};

}  // namespace kst_testing::upn
