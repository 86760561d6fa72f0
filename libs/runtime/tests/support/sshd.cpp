/*
 * Runs sshd as root on loopback with a fresh ed25519 host key and the test's authorized key, with
 * the configuration rewritten for each port start_listening_peer tries. For password login, sshd
 * is started through nsenter inside a mount namespace held by a sleeping unshare process. In that
 * namespace, a copy of /etc/shadow carrying the password's hash for the current user is
 * bind-mounted over the real file. The host key accessors derive a known_hosts line, the raw key
 * blob and SHA-256 and SHA-1 fingerprints from the .pub text. The destructor stops sshd before the
 * namespace holder.
 */
#include "sshd.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "local_peer.h"

namespace kst_testing {

namespace {

// Strips trailing line breaks only; inner whitespace stays.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The mount namespace of a process, as its /proc link names it; empty when it cannot be read.
std::string mount_namespace(const std::string& pid) {
  char link[128];
  // readlink adds no terminator, so the length it returns bounds the string, text such as
  // "mnt:[<inode>]".
  const ssize_t n = ::readlink(("/proc/" + pid + "/ns/mnt").c_str(), link, sizeof(link));
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// Device and inode together identify a file, so a bind mount over /etc/shadow in this namespace
// would show a different pair.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

ssh_key_files_t make_ssh_key(const std::string& path) {
  // -N "" gives an empty passphrase; ssh-keygen writes the private key to path and the public key
  // to path.pub.
  child_process_t keygen({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kst-test", "-f", path});
  if (keygen.wait() != 0) throw std::runtime_error("ssh-keygen failed for " + path);
  return {path, path + ".pub"};
}

std::string sshd_t::unavailable() {
  if (find_program("sshd").empty() || find_program("ssh-keygen").empty()) return "openssh-server is not installed";
  if (::geteuid() != 0) return "sshd with privilege separation needs root";
  return {};
}

sshd_t::sshd_t(const sshd_options_t& options) {
  if (const std::string why = unavailable(); !why.empty()) throw std::runtime_error(why);
  const std::string& d = dir_.path();
  make_ssh_key(d + "/host_key");
  host_public_key_ = trimmed(read_file(d + "/host_key.pub"));
  write_file(d + "/authorized_keys", options.authorized_key, 0600);
  ::mkdir("/run/sshd", 0755);
  const bool password = !options.password.empty();
  // -D keeps sshd in the foreground, -e logs to standard error, and -f names the configuration
  // written by the callback below.
  std::vector<std::string> argv{"sshd", "-D", "-e", "-f", d + "/sshd_config"};
  if (password) {
    // sshd wants its absolute path to re-execute itself.
    argv.front() = find_program("sshd");
    // nsenter -t <holder pid> -m runs sshd inside the holder's mount namespace, where the
    // substituted shadow file is visible.
    argv.insert(argv.begin(), {"nsenter", "-t", private_shadow(options.password), "-m"});
  }
  // Each port tried rewrites the configuration; the argument vector stays the same, since only the
  // file depends on the port.
  const auto argv_for = [&](unsigned short port) {
    write_file(d + "/sshd_config",
               "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\n" +
                   (options.ipv6 ? "ListenAddress [::1]\n" : "") + "HostKey " + d + "/host_key\nPidFile " + d +
                   "/sshd.pid\nAuthorizedKeysFile " + d + "/authorized_keys\nPubkeyAuthentication yes\n" +
                   (password ? "PasswordAuthentication yes\nPermitRootLogin yes\n"
                             : "PasswordAuthentication no\nPermitRootLogin prohibit-password\n") +
                   "KbdInteractiveAuthentication no\nStrictModes no\nUsePAM no\nSubsystem sftp internal-sftp\n" +
                   (options.log_level.empty() ? "" : "LogLevel " + options.log_level + "\n"));
    return argv;
  };
  listening_peer_t started = start_listening_peer("sshd", argv_for, d + "/sshd.log");
  port_ = started.port;
  process_ = std::move(started.process);
}

// Returns the pid of the namespace holder as text, for use with nsenter -t. Every step that fails
// throws.
std::string sshd_t::private_shadow(const std::string& password) {
  for (const char* tool : {"unshare", "nsenter", "mount", "openssl"}) {
    if (find_program(tool).empty()) throw std::runtime_error(std::string(tool) + " is not installed");
  }
  const std::string& d = dir_.path();
  child_process_t::options_t to_file;
  to_file.output_file = d + "/password.hash";
  // -6 asks for a SHA-512 crypt hash, the format shadow entries take.
  child_process_t hasher({"openssl", "passwd", "-6", password}, to_file);
  if (hasher.wait() != 0) throw std::runtime_error("openssl passwd failed");
  const std::string hash = trimmed(read_file(d + "/password.hash"));

  const passwd* user = ::getpwuid(::geteuid());
  if (user == nullptr) throw std::runtime_error("the current user has no name");
  const std::string prefix = std::string(user->pw_name) + ":";
  std::istringstream lines(read_file("/etc/shadow"));
  std::string shadow, line;
  bool found = false;
  while (std::getline(lines, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      const std::size_t rest = line.find(':', prefix.size());
      // Only the second field is replaced: "root:*:rest" becomes "root:<hash>:rest", and the other
      // fields and lines are copied unchanged.
      line = prefix + hash + (rest == std::string::npos ? std::string() : line.substr(rest));
      found = true;
    }
    shadow += line + "\n";
  }
  if (!found) throw std::runtime_error(prefix + " is not in /etc/shadow");
  write_file(d + "/shadow", shadow, 0600);

  // Private propagation keeps mounts made inside from reaching the rest of the system. sleep
  // infinity keeps the namespace alive for as long as the holder runs.
  namespace_holder_ = child_process_t({"unshare", "--mount", "--propagation", "private", "sleep", "infinity"});
  const std::string pid = std::to_string(namespace_holder_.pid());
  const std::string ours = mount_namespace("self");
  const auto deadline = std::chrono::steady_clock::now() + k_start_limit;
  // Just after the start, the holder may not yet have unshared, or its link may be unreadable. The
  // loop waits until the link names a namespace other than ours, failing if the holder exits or
  // k_start_limit passes.
  for (std::string theirs = mount_namespace(pid); theirs.empty() || theirs == ours; theirs = mount_namespace(pid)) {
    if (!namespace_holder_.running() || std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("unshare made no mount namespace");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  struct stat before {};
  if (::stat("/etc/shadow", &before) != 0) throw std::runtime_error("/etc/shadow is missing");
  child_process_t mount({"nsenter", "-t", pid, "-m", "mount", "--bind", d + "/shadow", "/etc/shadow"});
  if (mount.wait() != 0) throw std::runtime_error("the password file could not be mounted");
  struct stat after {};
  // The stat from before the mount must still match; otherwise the mount reached this namespace,
  // and it is undone here before throwing.
  if (::stat("/etc/shadow", &after) != 0 || !same_file(before, after)) {
    child_process_t({"umount", "/etc/shadow"}).wait();
    throw std::runtime_error("the password file showed outside its mount namespace");
  }
  return pid;
}

// sshd is stopped before the holder whose namespace it runs in.
sshd_t::~sshd_t() {
  process_.stop();
  namespace_holder_.stop();
}

std::string sshd_t::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string sshd_t::address6() const { return "[::1]:" + std::to_string(port_); }

std::string sshd_t::known_hosts_line() const {
  std::istringstream words(host_public_key_);
  std::string type, key;
  words >> type >> key;
  return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key;
}

std::string sshd_t::host_key_blob() const {
  std::istringstream words(host_public_key_);
  std::string type, key;
  words >> type >> key;
  std::string blob(key.size(), '\0');
  // Base64 decoding yields at most three bytes per four characters, so a buffer of key.size()
  // bytes is enough.
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                                     reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
  if (length < 0) throw std::runtime_error("bad host key " + host_public_key_);
  // The decoder counts the padding as bytes.
  const int padding = static_cast<int>(key.size() - key.find_last_not_of('=') - 1);
  blob.resize(static_cast<std::size_t>(length - padding));
  return blob;
}

std::string sshd_t::fingerprint() const {
  const std::string blob = host_key_blob();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_Digest(blob.data(), blob.size(), digest, &digest_length, EVP_sha256(), nullptr);
  // A 32-byte SHA-256 digest takes 4 * ((32 + 2) / 3) = 44 base64 characters, plus one for the
  // terminator EncodeBlock writes.
  std::string text(4 * ((digest_length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest,
                                      static_cast<int>(digest_length));
  text.resize(static_cast<std::size_t>(written));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string sshd_t::sha1_fingerprint() const {
  const std::string blob = host_key_blob();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_Digest(blob.data(), blob.size(), digest, &digest_length, EVP_sha1(), nullptr);
  // Uppercase hex with no separators; a 20-byte SHA-1 digest gives 40 characters.
  static const char k_hex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned i = 0; i < digest_length; ++i) {
    text += k_hex[digest[i] >> 4];
    text += k_hex[digest[i] & 15];
  }
  return text;
}

std::string sshd_t::log() const { return read_log(dir_ / "sshd.log"); }

}  // namespace kst_testing
