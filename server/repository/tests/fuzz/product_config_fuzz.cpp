// The readers of a product directory's control files on arbitrary content: the input is the
// content of ".description", ".delay-config", ".sync-only" and ".rev-to-keep" at once, and the
// product directory (without revisions) is loaded. It loads, or is refused with the errors the
// product documents: config_exception for a list that does not compile, the number format
// error of a bad delay, and I/O errors.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/exceptions/kinds.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/product/product.h"

namespace {

const std::string& product_dir() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kst-product-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const char* name : {"/.description", "/.delay-config", "/.sync-only", "/.rev-to-keep"}) {
    std::ofstream out(product_dir() + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    server::repository::product_t product("20-kstcs", product_dir(), runtime::sh_string_t(), nullptr, false, nullptr,
                                          server::repository::utils::product_revs_t());
  } catch (const exceptions_namespace::config_exception::shell&) {
  } catch (const exceptions_namespace::number_format_exception::shell&) {
  } catch (const exceptions_namespace::io_error_exception::shell&) {
  }
  return 0;
}
