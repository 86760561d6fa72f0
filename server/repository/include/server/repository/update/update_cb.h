// The update notification interface: how the repository library tells its host what an update
// is doing. It is also the transfer client's progress callback, so one object receives both.
// Every notification but file_progress does nothing by default; file_progress keeps the
// base's pure-call error, so an implementation that is handed to transfers overrides it.
//
// The library passes the callback as sh_update_cb_t; an empty handle means nobody listens and
// every call site skips the notification. Notifications come on the thread that runs the
// update.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internet/http/progress.h"

namespace server::repository {

class update_cb_t : public network::http::progress_cb {
 public:
  update_cb_t() = default;
  ~update_cb_t() override;

  // The server that served a transfer (the configured location for the file protocol).
  virtual void download_ip(const std::string& address);
  virtual void end(int code, const std::string& text);
  // A batch that names no product is about to fetch the update network's product list.
  virtual void get_upn_products();
  virtual void product_begin(const std::string& product, const std::string& description);
  // The sum of the sizes of the files to fetch, once they are known.
  virtual void product_size(const std::string& product, std::uint64_t total);
  // Also when the update ended by an exception, with the request's result code then.
  virtual void product_end(const std::string& product, const std::string& description, int code);
  virtual void download_start(const std::string& url);
  // 2 and an empty message on success; 103, 105 or 110 and the failure's text otherwise.
  virtual void download_stop(const std::string& url, int code, const std::string& message);
  // After the files were fetched: deleted, then added, then patched entries.
  virtual void file_deleted(const std::string& name);
  virtual void file_added(const std::string& name);
  virtual void file_patched(const std::string& name);
  virtual void start_diff();
  virtual void start_full();
  // The new revision's state file was written.
  virtual void reload_revision();
  // The product moved to its new revision.
  virtual void new_revisions(const std::string& previous, const std::string& current);
  // Part of the interface; nothing in this program sends them.
  virtual void begin();
  virtual void repository_reload();
  virtual void percent(std::uint32_t value);
  virtual void execute_update_script(const std::string& text);

  // Counters for implementations. A batch adds its number of products plus one to
  // `product_count`; a product update sets `file_number` and adds its files to `file_count`
  // before its downloads.
  std::uint32_t product_count = 0;
  std::uint32_t product_number = 0;
  std::uint32_t file_number = 0;
  std::uint32_t file_count = 0;
  std::int32_t last_percent = -1;
};

using sh_update_cb_t = std::shared_ptr<update_cb_t>;

}  // namespace server::repository
