// Loading a revision of 10,000 files (scan: read and MD5 every file; check against its signed
// state listing), with the files' pages dropped from the page cache first (cold) and still
// there (warm), beside md5sum over the same files; and a clone that takes the entries with
// their digests instead of reading the files again, as an update does.
//
//   build/server/repository/kstrepository-scan-benchmark [files] [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "page_cache.h"
#include "revision_dir.h"
#include "server/repository/revision/revision.h"

namespace {

namespace upn = kst_testing::upn;
using server::repository::testing::drop_pages;
using server::repository::testing::seconds;

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so a bad argument runs no files or no rounds.
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string number = "12020210401000000";

  kst_testing::temp_dir_t product("kst-scan-bench");
  kst_testing::temp_dir_t etc("kst-scan-bench-etc");
  const upn::key_t key;
  key.save_public(etc / "update.upub");
  upn::revision_t description;
  description.number = number;
  std::vector<std::string> paths;
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    // A new directory starts every 100 files; file i goes into "d" followed by i / 100, which is
    // the directory pushed last.
    if (i % 100 == 0) description.dirs.push_back("d" + std::to_string(i / 100));
    // For example, i = 1 gives 512 + 7919 % 7680 = 512 + 239 = 751 bytes, and sizes always fall
    // between 512 and 8191.
    const std::size_t size = 512 + static_cast<std::size_t>(i * 7919) % 7680;  // 0.5 to 8 KiB
    description.files.push_back(upn::make_file(description.dirs.back() + "/f" + std::to_string(i), size, i));
    paths.push_back(product / number + "/" + description.files.back().name);
    bytes += size;
  }
  server::repository::testing::write_revision(product / number, description, &key);

  // Each call builds and then destroys a full revision. A wrong entry count exits with 1, so a
  // failed scan cannot pass as a fast one.
  const auto load = [&] {
    const server::repository::revision_t revision(
        server::repository::revnum_t(runtime::lstr_t(number), 0), product.path(), "20-kstcs", "Console",
        runtime::sh_string_t(etc.path()), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (revision.total_files() != description.files.size() + description.dirs.size()) std::exit(1);
  };
  kst_testing::child_process_t::options_t quiet;
  // md5sum's output goes to a file so that it does not mix with the report.
  quiet.output_file = etc / "md5sum.out";
  const auto md5sum = [&] {
    std::vector<std::string> argv = {"md5sum"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    if (kst_testing::child_process_t(argv, quiet).wait() != 0) std::exit(1);
  };

  double cold = 0, warm = 0, cold_ref = 0, warm_ref = 0, clone = 0;
  for (int r = 0; r < rounds; ++r) {
    // Dropping the pages before the first load makes it read from disk; the load straight after
    // finds the pages still cached.
    drop_pages(paths);
    cold += seconds(load);
    warm += seconds(load);
    drop_pages(paths);
    cold_ref += seconds(md5sum);
    warm_ref += seconds(md5sum);
  }
  // The source is loaded once, outside the timed part, so only the clones are timed.
  const server::repository::revision_t source(server::repository::revnum_t(runtime::lstr_t(number), 0), product.path(),
                                              "20-kstcs", "Console", runtime::sh_string_t(etc.path()), nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
  for (int r = 0; r < rounds; ++r) {
    // Every round clones into its own directory.
    const std::string target = product / ("clone" + std::to_string(r));
    clone += seconds([&] { source.clone(server::repository::revnum_t(runtime::lstr_t(number), 0), target, false); });
  }

  // Files per second over all rounds together: count * rounds divided by the total seconds.
  const auto rate = [&](double total) { return count * rounds / total; };
  std::printf("revision of %d files, %.1f MB, %d rounds\n", count, bytes / 1e6, rounds);
  std::printf("  load (scan and check), cold: %8.0f files/s   md5sum, cold: %8.0f files/s\n", rate(cold),
              rate(cold_ref));
  std::printf("  load (scan and check), warm: %8.0f files/s   md5sum, warm: %8.0f files/s\n", rate(warm),
              rate(warm_ref));
  std::printf("  clone with the entries' digests (hard links, no reading): %8.0f files/s\n", rate(clone));
  return 0;
}
