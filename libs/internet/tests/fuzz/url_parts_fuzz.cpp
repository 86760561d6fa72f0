// Server and address texts taken apart into URL parts: any text is taken apart or refused with
// a reason, never an exception; the parts of a text that was taken apart, put together again
// (the base, the path, "?" and the arguments), give the same parts. Without a scheme the base
// goes after a bare "://", so that one in the path is not read as the scheme's.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internet/http/url_parts.h"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const network::url_parts_t parts(
      runtime::lstr_t(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size)));
  if (!parts.error.empty()) return 0;
  check(!parts.path.empty() && parts.path[0] == '/');
  const std::string rebuilt = (parts.proto.empty() ? "://" : "") + parts.base() + parts.path +
                              (parts.args.empty() ? "" : "?" + parts.args);
  const network::url_parts_t again{runtime::lstr_t(rebuilt)};
  check(again.error.empty() && again.proto == parts.proto && again.host == parts.host && again.port == parts.port &&
        again.path == parts.path && again.args == parts.args);
  return 0;
}
