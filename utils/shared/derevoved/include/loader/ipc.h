// The progress printer: turns the update notifications of the repository library (and of the
// mirror builder) into fixed text lines for a user interface that runs the program with --ipc
// and reads its standard output. Every line is logged (INFO, "UPN-Mirror"); with --ipc it is
// also printed, followed by a line feed, and standard output is flushed at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "server/repository/update/update_cb.h"

namespace loader {

class ipc_t : public server::repository::update_cb_t {
 public:
  ipc_t();
  ~ipc_t() override;
  ipc_t(const ipc_t&) = delete;
  ipc_t& operator=(const ipc_t&) = delete;

  // "<product>: <url> <done>/<total> [<percent>%]" once the product's size is known, one line
  // per whole percent a file advances. A total of 0 counts as complete; an unknown total
  // (0xFFFFFFFF) prints nothing.
  void file_progress(const std::string& url, std::uint64_t elapsed_ms, std::uint32_t total,
                     std::uint32_t done) override;
  // "Downloading product '<product>'..."
  void product_begin(const std::string& product, const std::string& description) override;
  // "Total size of '<product>': <size>"
  void product_size(const std::string& product, std::uint64_t total) override;
  // "Product '<product>': <text of the code> [rc:<code>]"
  void product_end(const std::string& product, const std::string& description, int result) override;

  // The result code of the last product; 0 while it is in progress.
  int result() const;

 private:
  struct impl_t;
  std::unique_ptr<impl_t> impl_;
};

// Writes out the file progress lines still held back.
void flush_progress();
// How long file progress lines may be held back (a tenth of a second unless set).
void hold_progress(std::chrono::milliseconds time);

// Lines of the run rather than of a product.
void report_checking_out();                         // "Checking-out product's list..."
void report_product_name(const std::string& name);  // the name alone
void report_packing();                              // "Packing repository to zip archive..."
void report_checked_out(const std::string& path);   // "Repository checked-out in '<path>'"

}  // namespace loader
