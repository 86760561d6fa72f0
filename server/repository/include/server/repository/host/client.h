// What the repository reads of a connected client of a central server: its protocol version
// and its platform word. Nothing in this program makes one; the forms of revision numbers and
// the replies for clients take it.
#pragma once

#include <cstdint>

namespace server::proto {

class client_t {
 public:
  client_t() noexcept = default;
  client_t(unsigned major, unsigned minor, std::uint32_t platform = 0) noexcept
      : major(major), minor(minor), platform(platform) {}

  unsigned major = 0;
  unsigned minor = 0;
  // Bits 24 to 30 hold the client's platform class.
  std::uint32_t platform = 0;

  // The protocol version is (major, minor) or later.
  bool at_least(unsigned want_major, unsigned want_minor) const noexcept {
    return major > want_major || (major == want_major && minor >= want_minor);
  }
  bool is_version(unsigned want_major, unsigned want_minor) const noexcept {
    return major == want_major && minor == want_minor;
  }
  unsigned platform_class() const noexcept { return (platform >> 24) & 127u; }
};

}  // namespace server::proto
