// kstrepository-testnet: writes a test update network from a description, and serves it.
//
//   kstrepository-testnet generate DESCRIPTION OUT [PRIVATE_KEY]
//   kstrepository-testnet serve OUT
//
// generate writes the document root OUT/www (the tree under its base path, "update/12.00" by
// default) and the keys OUT/keys/update.upub (for the program's --update-key) and
// OUT/keys/update.key (private, mode 0600; give it as PRIVATE_KEY to sign another tree with
// the same key). serve starts nginx on a free port of 127.0.0.1 with OUT/www as its root,
// prints the server address ("127.0.0.1:PORT") and, on a line of its own, the path of nginx's
// access log (a line per request: "<request line> <status> <range header or ->"), and runs
// until it gets INT or TERM.
//
// Description, one statement a line, '#' starts a comment:
//   base PATH                      the base path under the document root
//   list NAME...                   further names in "products" without a directory
//   products-fault FAULT           a signature fault of "products"
//   product NAME [nodiffs] [unpublished] [fault=FAULT[@TARGET]]
//   revision NUMBER                the product's revisions, oldest first; the last is current
//   file NAME size=N [seed=S] [z0] pseudo-random content (the same name, size and seed give the
//                                  same bytes); or
//   file NAME [z0] text=TEXT       the rest of the line ('#' included) as the content
//   dir NAME                       a directory line of the listing
// FAULT: changed-byte no-trailer other-key older-revision wrong-size wrong-md5 case-duplicate
//        dotdot-name absolute-name truncated-z0
// TARGET: products current state diff-state (default state)
// A NAME ending in ".lzma" is kept LZMA-packed in the repository; z0 serves a file LZMA-packed
// under NAME.z0.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <string>

#include "runtime/fs/file_ops.h"
#include "runtime/utils/common.h"
#include "testnet.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kstrepository-testnet generate DESCRIPTION OUT [PRIVATE_KEY]\n"
               "       kstrepository-testnet serve OUT\n");
  return 2;
}

int serve(const std::string& out) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  kst_testing::nginx_options_t options;
  options.root = out + "/www";
  kst_testing::nginx_t nginx(options);
  std::printf("%s\n%s\n", nginx.address().c_str(), (nginx.dir() / "access.log").c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}

int generate(const std::string& description, const std::string& out, const std::string& private_key) {
  std::string text;
  runtime::utils::common::read_entire_file(text, description.c_str());
  const kst_testing::upn::network_t network = kst_testing::upn::parse_description(text);
  const kst_testing::upn::key_t key =
      private_key.empty() ? kst_testing::upn::key_t() : kst_testing::upn::key_t(private_key);
  runtime::file::create_path(out + "/keys", 0755);
  key.save_public(out + "/keys/update.upub");
  key.save_private(out + "/keys/update.key");
  ::chmod((out + "/keys/update.key").c_str(), 0600);
  const std::string base = kst_testing::upn::write(out + "/www", network, key);
  std::printf("%s\n", base.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 4 && std::string(argv[1]) == "generate") {
      return generate(argv[2], argv[3], argc > 4 ? argv[4] : "");
    }
    if (argc == 3 && std::string(argv[1]) == "serve") return serve(argv[2]);
    return usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kstrepository-testnet: %s\n", e.what());
    return 1;
  }
}
