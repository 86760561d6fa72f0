// Certificates made by tests: a certificate authority that issues server certificates and
// revocation lists, and self-signed certificates. Keys are P-256; everything is PEM text.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kst_testing {

struct key_pair_t {
  std::string certificate;  // PEM
  std::string key;          // PEM, unencrypted
};

struct cert_request_t {
  std::string common_name;
  std::string organisation;            // empty: no O entry in the subject
  std::vector<std::string> alt_names;  // "DNS:localhost", "IP:127.0.0.1"
  long serial = 1;
  int valid_days = 30;                 // negative: expired that many days ago
};

class test_ca_t {
 public:
  // A self-signed authority with this common name.
  explicit test_ca_t(const std::string& name);
  ~test_ca_t();
  test_ca_t(const test_ca_t&) = delete;
  test_ca_t& operator=(const test_ca_t&) = delete;

  const std::string& certificate() const;
  // A server certificate signed by this authority.
  key_pair_t issue(const cert_request_t& request) const;
  // A revocation list of this authority naming these serial numbers.
  std::string revocation_list(const std::vector<long>& serials) const;

  // A server certificate that signs itself.
  static key_pair_t self_signed(const cert_request_t& request);
  // A self-signed server certificate for localhost and 127.0.0.1.
  static key_pair_t localhost();

 private:
  struct impl_t;
  std::unique_ptr<impl_t> impl_;
};

// Writes a server's files <dir>/server.crt and <dir>/server.key (0600): the pair given, or a
// self-signed pair for localhost and 127.0.0.1 when the certificate is empty.
void write_server_files(const std::string& dir, const std::string& certificate, const std::string& key);

}  // namespace kst_testing
