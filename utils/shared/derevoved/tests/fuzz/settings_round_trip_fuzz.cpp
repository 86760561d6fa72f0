// The repository settings files that a run writes, read back by the repository's readers: what
// is written reads back the same, that is the settings without the white space at the ends of
// their values and without empty servers. The first byte gives the protocol (modulo 9), the CDN
// flag (bit 4), the certificate mode (bits 5 and 6) and the SSH mode (bit 7); the rest, cut at
// NUL bytes, gives the update path, the version, the user, the password, the certificate file
// and the two SSH key paths, and then one server a piece. A setting that would not read back
// is refused with std::runtime_error before anything is written.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "loader/config.h"
#include "loader/settings_files.h"
#include "runtime/fs/file.h"
#include "server/repository/settings/settings_files.h"
#include "temp_dir.h"

namespace {

namespace repo = server::repository;

const kst_testing::temp_dir_t& scratch() {
  static const kst_testing::temp_dir_t dir("kst-settings-round-trip-fuzz");
  return dir;
}

void check(bool holds) {
  if (!holds) __builtin_trap();
}

std::string trimmed(const std::string& text) {
  const char* const white = " \t\n\v\f\r";
  const std::size_t begin = text.find_first_not_of(white);
  return begin == std::string::npos ? std::string() : text.substr(begin, text.find_last_not_of(white) - begin + 1);
}

// The file of the download directory, or none when the run did not write it.
bool written(const loader::settings_files_t& files, const std::string& path) {
  for (const std::string& one : files.paths())
    if (one == path) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> pieces;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = std::min(rest.find('\0', start), rest.size());
    pieces.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  pieces.resize(std::max<std::size_t>(pieces.size(), 7));

  loader::config_t& c = loader::config;
  c = loader::config_t();
  c.download_dir = scratch().path();
  c.proto = data[0] % 9;
  c.cdn = (data[0] & 0x10) != 0;
  c.cert_mode = (data[0] >> 5) & 3;
  c.ssh_mode = data[0] >> 7;
  c.update_url = pieces[0];
  c.update_version = pieces[1];
  c.auth_user = pieces[2];
  c.auth_password = pieces[3];
  c.cert_file = pieces[4];
  c.ssh_pubkey = pieces[5];
  c.ssh_prikey = pieces[6];
  c.servers.assign(pieces.begin() + 7, pieces.end());

  try {
    const loader::settings_files_t files;
    const auto file = [&](const char* name) {
      const std::string path = c.download_dir + "/" + name;
      return written(files, path) ? runtime::file_t(runtime::lstr_t(path)) : runtime::file_t(runtime::lstr_t());
    };
    const auto read = [&](const char* name, const char* label) {
      std::string value;
      if (written(files, c.download_dir + "/" + name)) repo::utils::load_setting_file(file(name), label, value);
      return value;
    };
    check(read(".url", "URL") == trimmed(c.update_url));
    check(read(".version", "version") == trimmed(c.update_version));

    repo::connopts_t options;
    repo::utils::load_connopts_proto(file(".proto"), options);
    repo::utils::load_connopts_cdn(file(".cdn-mode"), options);
    repo::utils::load_connopts_cert_mode(file(".cert-mode"), options);
    repo::utils::load_connopts_ssh_mode(file(".ssh-mode"), options);
    check(static_cast<int>(options.proto) == c.proto && options.cdn == c.cdn &&
          static_cast<int>(options.cert_mode) == c.cert_mode && static_cast<int>(options.ssh_mode) == c.ssh_mode);
    check(read(".cert-file", "certificate file") == trimmed(c.cert_file));
    check(read(".ssh-pubkey", "SSH public key") == trimmed(c.ssh_pubkey));
    check(read(".ssh-prikey", "SSH private key") == trimmed(c.ssh_prikey));

    std::deque<std::string> servers, expected;
    if (written(files, c.download_dir + "/.servers")) repo::utils::load_servers_file(file(".servers"), servers);
    for (const std::string& server : c.servers)
      if (!trimmed(server).empty()) expected.push_back(trimmed(server));
    check(servers == expected);

    repo::auth_settings_t auth;
    repo::utils::load_auth_file(file(".auth"), auth);
    check((auth.user ? *auth.user : std::string()) == trimmed(c.auth_user));
    check((auth.password ? *auth.password : std::string()) == c.auth_password);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
