// The readers of the repository's settings files on arbitrary content: every reader reads the
// same file in turn. Bad content is logged, never thrown: only a file that cannot be read
// raises (an I/O error).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>

#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "server/repository/settings/settings_files.h"

namespace {

const std::string& scratch_file() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kst-settings-fuzz-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    return pattern;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  namespace utils = server::repository::utils;
  const runtime::file_t file{runtime::lstr_t(scratch_file())};
  server::repository::connopts_t options;
  std::deque<std::string> servers;
  server::repository::auth_settings_t auth;
  std::string value;
  try {
    utils::load_setting_file(file, "URL", value);
    utils::load_connopts_proto(file, options);
    utils::load_connopts_max_retry(file, options);
    utils::load_connopts_cdn(file, options);
    utils::load_connopts_cert_mode(file, options);
    utils::load_connopts_ssh_mode(file, options);
    utils::load_servers_file(file, servers);
    utils::load_auth_file(file, auth);
  } catch (const exceptions_namespace::io_error_exception::shell&) {
  }
  return 0;
}
