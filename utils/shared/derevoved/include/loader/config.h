// The settings of a run: one process-wide record, built with its defaults before main, then
// overlaid by the XML configuration file and by the command line.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace loader {

// One job of the schedule: read and checked, acted on by nothing.
struct job_t {
  bool enabled = false;
  std::int32_t period = 0;  // 0 every_n_min, 1 hourly, 2 daily, 3 weekly
  std::int32_t day = 0;     // 0 Monday ... 6 Sunday
  std::int32_t hour = 0;
  std::int32_t minute = 0;
};

struct schedule_t {
  // The id starts as the local time of construction, "%Y%m%d%H%M%S".
  schedule_t();

  std::vector<job_t> jobs;
  std::string id;
};

struct config_t {
  config_t();
  ~config_t();

  // Overlays the settings of an XML configuration file (root element "derevoved", version 10).
  // Throws std::runtime_error "Unable to load XML from `<path>`" for a file that is missing or
  // not well-formed, "Unsupported XML configation version", or a converter's error; what was
  // stored before a failure stays.
  void load_xml(const std::string& path);

  std::int32_t mode;  // mode_repository, mode_mirror
  std::string download_path;
  bool archive;
  std::string log_path;
  std::string verbosity;
  std::string rotation;
  std::int32_t proto;  // to_proto's numbering
  std::string update_url;
  std::string update_version;
  bool cdn;
  std::string update_key;
  std::deque<std::string> servers;
  std::string auth_user;
  std::string auth_password;
  std::string proxy_host;
  std::int32_t proxy_port;
  std::string proxy_user;
  std::string proxy_password;
  std::int32_t cert_mode;  // to_cert_mode's numbering
  std::string cert_file;
  std::string cert_revoked;
  std::int32_t ssh_mode;  // to_ssh_mode's numbering
  std::string ssh_prikey;
  std::string ssh_pubkey;
  std::map<std::string, bool> products;  // product id -> update flag
  schedule_t schedule;
  bool strict;
  bool show_products;
  std::int32_t codepage;
  bool ipc;
  // Set by the preparation of the working directories.
  std::string work_dir;
  std::string etc_dir;
  std::string var_dir;
  std::string pack_dir;
  std::string download_dir;
};

// The update-network server of the default server list (a setting of the build).
extern const char* const default_server;
// The proxy port used when none is given.
inline constexpr std::int32_t default_proxy_port = 3128;

extern config_t config;

}  // namespace loader
