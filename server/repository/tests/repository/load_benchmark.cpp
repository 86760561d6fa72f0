// Opening a repository of 15 products with 3 revisions each (every product serving one
// revision and holding a newer actual one, both read and checked at load), with the files'
// pages dropped from the page cache first (cold) and still there (warm); then a reload with
// nothing changed on disk. md5sum over the files a load reads runs beside it.
//
//   build/server/repository/kstrepository-load-benchmark [files-per-revision] [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "../revision/page_cache.h"
#include "../revision/revision_dir.h"
#include "server/repository/host/server.h"
#include "server/repository/repository/repository.h"

namespace {

namespace upn = kst_testing::upn;
using server::repository::testing::drop_pages;
using server::repository::testing::seconds;

constexpr int k_products = 15;
const char* const k_revisions[] = {"12020210401000000", "12020210402000000", "12020210403000000"};

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  kst_testing::temp_dir_t root("kst-load-bench");
  runtime::file::create_path(root / ".server/etc", 0755);
  runtime::file::create_path(root / ".server/var", 0755);
  const upn::key_t key;
  key.save_public(root / ".server/etc/update.upub");
  const std::string location = root / "repo";

  // The files a load reads: those of the current (second) and actual (third) revisions.
  std::vector<std::string> read_at_load;
  std::size_t bytes = 0;
  for (int p = 0; p < k_products; ++p) {
    const std::string product = location + "/" + std::to_string(10 + p) + "-kstproduct" + std::to_string(p);
    for (int r = 0; r < 3; ++r) {
      upn::revision_t revision;
      revision.number = k_revisions[r];
      for (int i = 0; i < files; ++i) {
        if (i % 50 == 0) revision.dirs.push_back("d" + std::to_string(i / 50));
        const std::size_t size = 1024 + static_cast<std::size_t>((i + p * 31 + r * 7) * 7919) % 15360;  // 1-16 KiB
        revision.files.push_back(upn::make_file(revision.dirs.back() + "/f" + std::to_string(i), size,
                                                static_cast<std::uint64_t>(p * 100000 + r * 10000 + i)));
        if (r > 0) {
          read_at_load.push_back(product + "/" + k_revisions[r] + "/" + revision.files.back().name);
          bytes += size;
        }
      }
      server::repository::testing::write_revision(product + "/" + k_revisions[r], revision, &key);
    }
    kst_testing::write_file(product + "/" + k_revisions[1] + "/.current", "");
  }

  server_t::settings_t settings;
  settings.work_dir = root / ".server";
  server_t host(settings);
  const auto open = [&] {
    const server::repository::repository_t repository(host, location, nullptr, nullptr, false);
    if (repository.get_repo_products().size() != k_products + 1) std::exit(1);  // with the meta product
  };
  kst_testing::child_process_t::options_t quiet;
  quiet.output_file = root / "md5sum.out";
  const auto md5sum = [&] {
    std::vector<std::string> argv = {"md5sum"};
    argv.insert(argv.end(), read_at_load.begin(), read_at_load.end());
    if (kst_testing::child_process_t(argv, quiet).wait() != 0) std::exit(1);
  };

  double cold = 0, warm = 0, reload = 0, cold_ref = 0, warm_ref = 0;
  for (int r = 0; r < rounds; ++r) {
    drop_pages(read_at_load);
    cold += seconds(open);
    warm += seconds(open);
    drop_pages(read_at_load);
    cold_ref += seconds(md5sum);
    warm_ref += seconds(md5sum);
  }
  {
    server::repository::repository_t repository(host, location, nullptr, nullptr, false);
    for (int r = 0; r < rounds; ++r) reload += seconds([&] { repository.reload(host, std::string()); });
  }

  const auto ms = [&](double total) { return total * 1000 / rounds; };
  std::printf("repository of %d products x 3 revisions x %d files (%zu files, %.1f MB read at load), %d rounds\n",
              k_products, files, read_at_load.size(), bytes / 1e6, rounds);
  std::printf("  load, cold:                   %9.2f ms   md5sum of those files, cold: %9.2f ms\n", ms(cold),
              ms(cold_ref));
  std::printf("  load, warm:                   %9.2f ms   md5sum of those files, warm: %9.2f ms\n", ms(warm),
              ms(warm_ref));
  std::printf("  reload with nothing changed:  %9.2f ms   (%.1f%% of the warm load)\n", ms(reload),
              100 * reload / warm);
  return 0;
}
