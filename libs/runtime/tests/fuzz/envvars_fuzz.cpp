// The variables file: the input as the file read at load. The environment is put back after
// every input.
#include <sys/stat.h>

#include <vector>

#include "fuzz_support.h"
#include "runtime/init/envvars.h"
#include "temp_dir.h"

extern char** environ;

namespace {

const kst_testing::temp_dir_t& scratch() {
  static const kst_testing::temp_dir_t dir("kst-envvars-fuzz");
  return dir;
}

// The environment the process had, kept for putenv.
std::vector<std::string>& saved_environment() {
  static std::vector<std::string> entries = [] {
    ::setenv("KSTCSD_ENVVAR_FILE", (scratch() / "envvars.conf").c_str(), 1);
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
    return all;
  }();
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string>& saved = saved_environment();
  kst_testing::write_file(scratch() / "envvars.conf", kst_fuzz::text(data, size), 0600);
  runtime::envvars::set_from_file();
  ::clearenv();
  for (std::string& entry : saved) ::putenv(entry.data());
  return 0;
}
