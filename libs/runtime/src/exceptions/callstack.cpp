// Call-stack capture and printing. Frames are not captured yet: a stack is always empty, and
// printing says so when stack traces are switched on.
#include "runtime/exceptions/callstack.h"

#include <link.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/exceptions/exception.h"
#include "runtime/logging/log.h"

namespace exceptions {

callstack_t::~callstack_t() = default;

callstack_t::uptr callstack_t::create(int /*skip*/) { return uptr(new callstack_t()); }

void callstack_t::print(unsigned long id, unsigned code, int indentation) const {
  if (!print_stack) return;
  if (frame_count_ == 0) {
    std::string line(static_cast<std::size_t>(std::max(indentation, 0)), ' ');
    line += "Last message cought with no hardware stack information";
    print_exception(id, code, line.c_str());
  }
}

void print_loaded_modules(unsigned long id, unsigned code) {
  struct module_t {
    unsigned long base;
    unsigned long size;
    std::string path;
  };
  std::vector<module_t> modules;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        unsigned long size = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_LOAD)
            size = std::max<unsigned long>(size, info->dlpi_phdr[i].p_vaddr + info->dlpi_phdr[i].p_memsz);
        std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        static_cast<std::vector<module_t>*>(data)->push_back({static_cast<unsigned long>(info->dlpi_addr), size, path});
        return 0;
      },
      &modules);
  runtime::logging::log(id, code, "Total %lu modules loaded", static_cast<unsigned long>(modules.size()));
  for (const auto& m : modules) runtime::logging::log(id, code, "  %08lx:%06lx \"%s\"", m.base, m.size, m.path.c_str());
}

}  // namespace exceptions
