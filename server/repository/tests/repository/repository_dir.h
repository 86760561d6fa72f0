// A repository directory for tests: the host's work directory with the update key in etc,
// settings files at the top and product directories with signed revisions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "revision/revision_dir.h"
#include "runtime/fs/file_ops.h"
#include "server/repository/host/server.h"
#include "server/repository/repository/repository.h"
#include "temp_dir.h"

namespace server::repository::testing {

class repository_dir_t {
 public:
  repository_dir_t() {
    runtime::file::create_path(root_ / ".server/etc", 0755);
    runtime::file::create_path(root_ / ".server/var", 0755);
    runtime::file::create_path(path(), 0755);
    key_.save_public(root_ / ".server/etc/update.upub");
    server_t::settings_t settings;
    settings.work_dir = root_ / ".server";
    host_ = std::make_unique<server_t>(settings);
  }

  server_t& host() { return *host_; }
  // The host's etc directory, where the update keys lie.
  std::string etc() const { return root_ / ".server/etc"; }
  const upn::key_t& key() const { return key_; }
  std::string path() const { return root_ / "repo"; }
  std::string product_path(const std::string& product) const { return path() + "/" + product; }

  // A file at the top of the repository, or of a product directory.
  void file(const std::string& name, const std::string& content) const {
    runtime::create_path_to_file(runtime::lstr_t(path() + "/" + name));
    kst_testing::write_file(path() + "/" + name, content);
  }
  // A revision of the product: `files` files of their own content under "bin" and a signed
  // listing, written in `dir` (the revision's own directory by default), and the marker files.
  upn::revision_t revision(const std::string& product, const std::string& number, unsigned files = 2,
                           const std::vector<std::string>& markers = {}, const std::string& dir = {}) const {
    upn::revision_t revision;
    revision.number = number;
    revision.dirs = {"bin"};
    const std::uint64_t seed = std::stoull(number.substr(9)) * 100;
    for (unsigned i = 0; i < files; ++i) {
      revision.files.push_back(upn::make_file("bin/f" + std::to_string(i) + ".dll", 64 + i, seed + i));
    }
    const std::string target = product_path(product) + "/" + (dir.empty() ? number : dir);
    write_revision(target, revision, &key_);
    for (const std::string& marker : markers) kst_testing::write_file(target + "/" + marker, "");
    return revision;
  }

  std::unique_ptr<repository_t> open(bool lazy = false, const is_interrupted& interrupted = nullptr) {
    return std::make_unique<repository_t>(*host_, path(), nullptr, interrupted, lazy);
  }

 private:
  kst_testing::temp_dir_t root_{"kst-repository"};
  upn::key_t key_;
  std::unique_ptr<server_t> host_;
};

}  // namespace server::repository::testing
