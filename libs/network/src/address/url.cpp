/*
 * Percent-encodes every byte except ASCII letters, digits, "-._~" and '/', each escaped byte as
 * '%' and its hex dump.
 */
#include "network/address/url.h"

#include "runtime/text/dumps.h"

namespace network {

namespace {

bool kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

void url_encode(std::string& out, runtime::lstr_t text) {
  // Room for the case of no escapes; each escaped byte adds two more.
  out.reserve(out.size() + text.length);
  for (std::uint32_t i = 0; i < text.length; ++i) {
    const auto c = static_cast<unsigned char>(text.data[i]);
    if (kept(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out += hex_dump_just_mem(&c, 1, true);
    }
  }
}

}  // namespace network
