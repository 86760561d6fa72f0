// Verifying and parsing a signed state listing of 100,000 lines, beside the GOST R 34.11-94
// digest of the same text by the OpenSSL GOST engine (the part of the work a reference tool
// can do).
//
//   build/server/repository/kstrepository-listing-benchmark [lines] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "child_process.h"
#include "runtime/hash/digest.h"
#include "server/repository/state/state_listing.h"
#include "temp_dir.h"
#include "testnet.h"

// Arguments go through atoi, so text that is not a number gives 0 lines or rounds.
int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  namespace upn = kst_testing::upn;
  using clock = std::chrono::steady_clock;

  // The header is the revision. Each line is a hex digest, a size counting up from 1000 and a path
  // spread over 300 directories. Every third name ends in .vdb.z0.
  std::string listing = "12020210331000000\n";
  for (int i = 0; i < lines; ++i) {
    runtime::hash::md5_t digest;
    digest.feed(std::to_string(i));
    listing += std::string(digest.finalize().hex_digest()) + " " + std::to_string(1000 + i) + " bases/dir" +
               std::to_string(i % 300) + "/file" + std::to_string(i) + (i % 3 == 0 ? ".vdb.z0\n" : ".vdb\n");
  }
  const upn::key_t key;
  // Signing and key loading happen before timing, so each round measures only verify and parse.
  const std::string text = key.sign(listing);
  kst_testing::temp_dir_t dir("kst-listing-bench");
  key.save_public(dir / "update.upub");
  const server::repository::gost_keys_t keys = server::repository::utils::load_gost_keys(dir.path());

  double total = 0;
  for (int r = 0; r < rounds; ++r) {
    server::repository::revnum_t revnum;
    server::repository::entry_set_t entries;
    const auto start = clock::now();
    server::repository::utils::upn_state_2_entries(text, revnum, entries, keys, false);
    total += std::chrono::duration<double>(clock::now() - start).count();
    // A round that yields a different number of entries than lines makes the program exit with
    // status 1.
    if (entries.size() != static_cast<std::size_t>(lines)) return 1;
  }
  std::printf("upn_state_2_entries: %d lines, %.1f MB: %.3f s per listing (verify and parse, %d rounds)\n", lines,
              text.size() / 1e6, total / rounds, rounds);

  kst_testing::write_file(dir / "listing", text);
  // The timer covers every process start and the output written to openssl.out.
  const auto start = clock::now();
  kst_testing::child_process_t::options_t options;
  options.output_file = dir / "openssl.out";
  for (int r = 0; r < rounds; ++r) {
    kst_testing::child_process_t openssl({"openssl", "dgst", "-engine", "gost", "-md_gost94", dir / "listing"}, options);
    // A nonzero exit prints "not available" and returns 0, so a machine without the engine still
    // finishes normally.
    if (openssl.wait() != 0) {
      std::printf("openssl dgst -md_gost94: not available\n");
      return 0;
    }
  }
  std::printf("openssl dgst -engine gost -md_gost94 of the same text: %.3f s per listing (process start included)\n",
              std::chrono::duration<double>(clock::now() - start).count() / rounds);
  return 0;
}
