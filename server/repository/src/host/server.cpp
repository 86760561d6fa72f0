/*
 * Sets up a server host with its working directories, a file cache bound to it and, when one is
 * configured, a proxy; on destruction it may remove the working directory.
 */
#include "server/repository/host/server.h"

#include "runtime/fs/file_ops.h"
#include "server/repository/cache/file_cache.h"
#include "server/repository/module/globals.h"

server_t::server_t(const settings_t& settings)
    : user_agent("Kestrel_Server/12.00.11.202103310 "), work_dir_(settings.work_dir),
      remove_work_dir_(settings.remove_work_dir), own_work_dir_(settings.own_work_dir),
      etc_dir_(settings.work_dir + "/etc"),
      var_dir_(settings.work_dir + "/var"), file_cache_(std::make_shared<server::file_cache_t>(*this)) {
  // The cache was handed this server while it was still being built, so init runs only once every
  // member exists.
  file_cache_->init();
  // An empty proxy host leaves proxy_ as it was built.
  if (!settings.proxy_host.empty()) {
    proxy_.enabled = true;
    proxy_.host_port = make_host_port(settings.proxy_host, settings.proxy_port);
    proxy_.user = settings.proxy_user;
    proxy_.password = settings.proxy_password;
    proxy_.auth_mode = 1;
  }
}

server_t::~server_t() {
  // The empty check keeps remove from being called without a path.
  if (remove_work_dir_ && !work_dir_.empty()) runtime::file::remove(work_dir_, true);
}
