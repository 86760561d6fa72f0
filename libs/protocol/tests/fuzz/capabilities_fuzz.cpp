// Arbitrary text as the text form of capabilities: the set it gives must survive its own text
// form unchanged, and hold no empty flag and no comma.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/layer/capabilities.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  network::proto::capabilities caps;
  caps.reset(text);
  const std::string form = caps.to_string();
  if (form.find(",,") != std::string::npos || (!form.empty() && (form.front() == ',' || form.back() == ',')))
    std::abort();
  network::proto::capabilities again;
  again.reset(form);
  if (again.to_string().size() != form.size()) std::abort();
  for (std::size_t begin = 0; begin < form.size();) {
    std::size_t end = form.find(',', begin);
    if (end == std::string::npos) end = form.size();
    const std::string flag = form.substr(begin, end - begin);
    if (!again.has(flag) || !caps.remove(flag) || caps.has(flag)) std::abort();
    begin = end + 1;
  }
  if (!caps.to_string().empty()) std::abort();
  return 0;
}
