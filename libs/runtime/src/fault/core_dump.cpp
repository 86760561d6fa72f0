#include "runtime/fault/core_dump.h"

#include "runtime/exceptions/kinds.h"
#include "runtime/text/format.h"
#include "win32/last_error.h"

namespace win {

namespace {
constexpr std::uint32_t k_module_not_found = 126;
}  // namespace

bool core_dump(const std::string&, void*, void*, const core_dump_progress_t&) {
  // The minidump writer lives in the platform's debugging library, which this system never
  // loads by a bare name from the library search path: it is reported as missing, before
  // any file is created.
  win32::set_last_error(k_module_not_found);
  const runtime::error_saver_t saver;
  exceptions_namespace::api_exception::raise("unable to load `dbdhelp' library because of %s", get_win_error(saver).c_str());
}

}  // namespace win
