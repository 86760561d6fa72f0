/*
 * Supplies the callback's out-of-line destructor and a default file_progress that raises a
 * pure-virtual-call exception when a subclass does not override it.
 */
#include "internet/http/progress.h"

#include "runtime/text/format.h"

namespace network::http {

progress_cb::~progress_cb() = default;

void progress_cb::file_progress(const std::string&, std::uint64_t, std::uint32_t, std::uint32_t) {
  runtime::pure::virtual_call::exception(
      "void network::http::progress_cb::file_progress(const std::string&, uint64_t, uint32_t, uint32_t)");
}

}  // namespace network::http
