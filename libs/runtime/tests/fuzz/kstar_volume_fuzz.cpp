// A volume of the archive file system made from an arbitrary file under a small decoding
// ceiling, verified and not, with every file it indexed read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kstar_fuzz_file.h"
#include "runtime/init/tunables.h"
#include "runtime/kstar/archive.h"
#include "runtime/kstar/volume.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  runtime::kstar::fs::max_data_size = 64 * 1024;
  const std::string& path = kstar_fuzz::write_input(data, size);
  for (const bool verify : {true, false}) {
    try {
      const runtime::kstar::fs::volume v(path.c_str(), verify);
      std::vector<std::string> names;
      v.list_files([&names](const std::string& name, std::uint64_t, std::uint64_t) {
        names.push_back(name);
        return true;
      });
      for (const auto& name : names)
        if (const auto handle = v.find_file(name)) handle->get_data();
    } catch (const runtime::kstar::error_t&) {
    }
  }
  return 0;
}
