// Updates one product of a repository from an update server, for tests that kill the updating
// process: with a kill point it sends itself SIGKILL when the update reaches that point.
//
//   kstrepository-update-probe WORK KEY REPOSITORY PRODUCT SERVER BASE POINT [TRIES]
//
// WORK is the host's work directory (made here), KEY the update key file copied into its etc
// directory. POINT is "none", "size" (the product's size is known), "stop:N" (the Nth file is
// in), "changes" (the downloads are done), "reload" (the new revision has its listing) or
// "revisions" (the new revision is in place). TRIES is the transfer client's number of tries (3).
// The exit status is the update's result code.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "runtime/fs/file_ops.h"
#include "server/repository/host/server.h"
#include "server/repository/product/product.h"
#include "server/repository/update/downloader.h"

namespace {

using namespace server::repository;

class killer_t : public update_cb_t {
 public:
  explicit killer_t(std::string point) : point_(std::move(point)) {}

  void file_progress(const std::string&, std::uint64_t, std::uint32_t, std::uint32_t) override {}
  void product_size(const std::string&, std::uint64_t) override { at("size"); }
  void download_stop(const std::string&, int, const std::string&) override {
    at("stop:" + std::to_string(++stops_));
  }
  void file_deleted(const std::string&) override { at("changes"); }
  void file_added(const std::string&) override { at("changes"); }
  void file_patched(const std::string&) override { at("changes"); }
  void reload_revision() override { at("reload"); }
  void new_revisions(const std::string&, const std::string&) override { at("revisions"); }

 private:
  void at(const std::string& point) const {
    if (point == point_) ::kill(::getpid(), SIGKILL);
  }

  std::string point_;
  unsigned stops_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) {
    std::fprintf(stderr, "usage: %s WORK KEY REPOSITORY PRODUCT SERVER BASE POINT [TRIES]\n", argv[0]);
    return 200;
  }
  server_t::settings_t settings;
  settings.work_dir = argv[1];
  server_t host(settings);
  runtime::file::create_path(host.etc_dir(), 0755);
  runtime::file::copy(argv[2], host.etc_dir() + "/update.upub", true, false, false, false, false);
  const std::string repository = argv[3];
  const std::string name = argv[4];
  const auto product = std::make_shared<product_t>(name, repository + "/" + name, runtime::sh_string_t(host.etc_dir()),
                                                   host.file_cache(), false, nullptr, utils::product_revs_t());
  update_req_t request(name, host, nullptr);
  request.connopts.proto = network::net_proto::http;
  if (argc == 9) request.connopts.max_retry = std::atoi(argv[8]);
  utils::downloader_t downloader(request, {argv[5], argv[6], {}}, nullptr, nullptr);
  return product->update(std::make_shared<killer_t>(argv[7]), downloader);
}
