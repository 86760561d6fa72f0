// Patch application: the first two bytes give the length of the old data (little-endian), the
// old data follows, the rest is the patch. The file form must give what the memory form gives.
#include "fuzz_support.h"
#include "runtime/codecs/bsdiff.h"
#include "temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t old_size = std::min<std::size_t>(size - 2, data[0] | data[1] << 8);
  const std::string old_data = kst_fuzz::text(data + 2, old_size);
  const std::string patch = kst_fuzz::text(data + 2 + old_size, size - 2 - old_size);
  std::string out = "untouched";
  std::string refusal;
  try {
    runtime::bsdiff::apply_patch(runtime::lstr_t(old_data), runtime::lstr_t(patch), out);
  } catch (const kst_fuzz::library_error& e) {
    if (out != "untouched") __builtin_trap();  // a refused patch leaves the output as it was
    refusal = e.what();
  }

  const kst_testing::temp_dir_t dir("kst-bsdiff-fuzz");
  kst_testing::write_file(dir / "old", old_data);
  kst_testing::write_file(dir / "patch", patch);
  try {
    runtime::bsdiff::apply_patch((dir / "old").c_str(), (dir / "patch").c_str(), (dir / "new").c_str());
    if (!refusal.empty() || kst_testing::read_file(dir / "new") != out) __builtin_trap();
  } catch (const kst_fuzz::library_error& e) {
    if (refusal != e.what()) __builtin_trap();
  }
  return 0;
}
