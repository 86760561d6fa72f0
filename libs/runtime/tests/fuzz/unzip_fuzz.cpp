// Zip reading: the input as an archive, unpacked into a fresh directory, and its comment.
#include "fuzz_support.h"
#include "runtime/codecs/unzip.h"
#include "temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kst_testing::temp_dir_t dir("kst-unzip-fuzz");
  const std::string archive = dir / "in.zip";
  kst_testing::write_file(archive, kst_fuzz::text(data, size));
  try {
    runtime::unzip_comment(archive.c_str());
    runtime::unzip_all(archive.c_str(), (dir / "out").c_str());
  } catch (const kst_fuzz::library_error&) {
  }
  return 0;
}
