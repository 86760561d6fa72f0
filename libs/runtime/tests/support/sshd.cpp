#include "sshd.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "local_peer.h"

namespace kst_testing {

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

ssh_key_files_t make_ssh_key(const std::string& path) {
  child_process_t keygen({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kst-test", "-f", path});
  if (keygen.wait() != 0) throw std::runtime_error("ssh-keygen failed for " + path);
  return {path, path + ".pub"};
}

std::string sshd_t::unavailable() {
  if (find_program("sshd").empty() || find_program("ssh-keygen").empty()) return "openssh-server is not installed";
  if (::geteuid() != 0) return "sshd with privilege separation needs root";
  return {};
}

sshd_t::sshd_t(const std::string& authorized_key) {
  if (const std::string why = unavailable(); !why.empty()) throw std::runtime_error(why);
  const std::string& d = dir_.path();
  make_ssh_key(d + "/host_key");
  host_public_key_ = trimmed(read_file(d + "/host_key.pub"));
  write_file(d + "/authorized_keys", authorized_key, 0600);
  ::mkdir("/run/sshd", 0755);
  port_ = free_tcp_port();
  write_file(d + "/sshd_config",
             "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + d + "/host_key\nPidFile " + d +
                 "/sshd.pid\nAuthorizedKeysFile " + d +
                 "/authorized_keys\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                 "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\n"
                 "Subsystem sftp internal-sftp\n");
  process_ = start_peer("sshd", {"sshd", "-D", "-e", "-f", d + "/sshd_config"}, d + "/sshd.log", port_);
}

sshd_t::~sshd_t() { process_.stop(); }

std::string sshd_t::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string sshd_t::known_hosts_line() const {
  std::istringstream words(host_public_key_);
  std::string type, key;
  words >> type >> key;
  return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key;
}

std::string sshd_t::fingerprint() const {
  std::istringstream words(host_public_key_);
  std::string type, key;
  words >> type >> key;
  std::vector<unsigned char> blob(key.size());
  const int length = EVP_DecodeBlock(blob.data(), reinterpret_cast<const unsigned char*>(key.data()),
                                     static_cast<int>(key.size()));
  if (length < 0) throw std::runtime_error("bad host key " + host_public_key_);
  // The decoder counts the padding as bytes.
  const int padding = static_cast<int>(key.size() - key.find_last_not_of('=') - 1);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_Digest(blob.data(), static_cast<std::size_t>(length - padding), digest, &digest_length, EVP_sha256(), nullptr);
  std::string text(4 * ((digest_length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest,
                                      static_cast<int>(digest_length));
  text.resize(static_cast<std::size_t>(written));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string sshd_t::log() const { return read_log(dir_ / "sshd.log"); }

}  // namespace kst_testing
