// The host context: what the repository library reads of the program that runs it. The
// identity sent to the update network, the run's working directories, the file cache that all
// products of the host share, and the proxy to go through.
//
// The program lays out the work directory (with "etc" and "var" inside) before it builds the
// context; the context removes the work directory with everything in it when it goes, unless
// the program removes it itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace server {
class file_cache_t;
class host_service_t;
}  // namespace server

class server_t {
 public:
  // What the program gives the context.
  struct settings_t {
    std::string work_dir;  // the run's work directory; "etc" and "var" lie inside
    bool remove_work_dir = true;  // false: the program removes the work directory itself
    // The work directory is the run's own: made empty for this context, and written by nothing
    // but this process while the context lives (the program makes it afresh under the
    // destination it holds locked). The file cache then knows what it holds without asking the
    // disk, and keeps the files it is given where they are.
    bool own_work_dir = false;
    std::string proxy_host;  // empty: no proxy
    int proxy_port = 3128;
    std::string proxy_user;
    std::string proxy_password;
  };

  struct proxy_t {
    bool enabled = false;
    std::string host_port;  // "host:port"
    std::string user;
    std::string password;
    std::uint32_t auth_mode = 0;  // a network::auth_mode flag word: 1 (any) with a proxy
  };

  // Sent as the User-Agent of every request.
  std::string user_agent;

  explicit server_t(const settings_t& settings);
  server_t(const server_t&) = delete;
  server_t& operator=(const server_t&) = delete;
  // Removes the work directory (unless the settings said not to); a failure is logged, never
  // thrown.
  ~server_t();

  // Update verification keys and certificate bundles.
  const std::string& etc_dir() const noexcept { return etc_dir_; }
  // The file cache lies in its ".cache" directory.
  const std::string& var_dir() const noexcept { return var_dir_; }
  std::shared_ptr<server::file_cache_t> file_cache() const { return file_cache_; }
  // The settings' own_work_dir.
  bool own_work_dir() const noexcept { return own_work_dir_; }
  // This host offers no service of its own: always empty.
  std::shared_ptr<server::host_service_t> host_service() const { return nullptr; }
  proxy_t& proxy() noexcept { return proxy_; }
  const proxy_t& proxy() const noexcept { return proxy_; }

 private:
  std::string work_dir_;
  bool remove_work_dir_;
  bool own_work_dir_;
  std::string etc_dir_;
  std::string var_dir_;
  std::shared_ptr<server::file_cache_t> file_cache_;
  proxy_t proxy_;
};
