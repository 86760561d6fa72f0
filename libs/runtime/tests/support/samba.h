// Samba's smbd as a local SMB peer: one read-only share of a directory, SMB1 (the dialect the
// transfer library speaks) on a free port of 127.0.0.1, for guests or for one user with a
// password, with every state directory private; stopped by its process id. smbd runs only as
// root.
#pragma once

#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace kst_testing {

struct samba_options_t {
  std::string path{};             // the shared directory; made readable by everybody (0755)
  std::string share = "files";
  std::string user{};             // empty: guests only; else an existing system user...
  std::string password{};         // ...with this SMB password
};

class samba_t {
 public:
  // Throws std::runtime_error when samba is missing, the process is not root, or smbd does not
  // start (the text holds its log).
  explicit samba_t(samba_options_t options);
  ~samba_t();
  samba_t(const samba_t&) = delete;
  samba_t& operator=(const samba_t&) = delete;

  unsigned short port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"
  std::string log() const;

  static std::string unavailable();

 private:
  temp_dir_t dir_{"kst-samba"};
  unsigned short port_ = 0;
  child_process_t process_;
};

}  // namespace kst_testing
