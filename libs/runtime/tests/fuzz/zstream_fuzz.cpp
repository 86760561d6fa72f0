// zlib streams in memory and gzip files: the first byte chooses the reader.
#include "fuzz_support.h"
#include "runtime/codecs/zstream.h"
#include "runtime/fs/file_io.h"
#include "temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  try {
    if (data[0] & 1) {
      runtime::z_stream_t::unpack(kst_fuzz::view(data + 1, size - 1));
    } else {
      const kst_testing::temp_dir_t dir("kst-gzip-fuzz");
      kst_testing::write_file(dir / "in.gz", kst_fuzz::text(data + 1, size - 1));
      std::string out;
      runtime::file_io_t::restore((dir / "in.gz").c_str(), out, true);
    }
  } catch (const kst_fuzz::library_error&) {
  }
  return 0;
}
