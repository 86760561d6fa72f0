// Shared ownership of a constant standard string: copying shares the string, moving takes
// the reference over. A type of its own (not an alias of the shared pointer), so that
// interfaces can tell a shared text of the system from any shared pointer to a string.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace runtime {

class sh_string_t : public std::shared_ptr<const std::string> {
 public:
  sh_string_t() noexcept = default;
  explicit sh_string_t(std::shared_ptr<const std::string> text) noexcept
      : std::shared_ptr<const std::string>(std::move(text)) {}
  explicit sh_string_t(std::string text)
      : std::shared_ptr<const std::string>(std::make_shared<const std::string>(std::move(text))) {}
};

}  // namespace runtime
