// Product directories for tests: control files, revision directories with their signed state
// listings and marker files, and the update key in an etc directory.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "revision/revision_dir.h"
#include "runtime/fs/file_ops.h"
#include "server/repository/product/product.h"
#include "temp_dir.h"

namespace server::repository::testing {

// Revision numbers of the tests, oldest first.
inline const std::string R1 = "12020210401000000";
inline const std::string R2 = "12020210402000000";
inline const std::string R3 = "12020210403000000";
inline const std::string R4 = "12020210404000000";
inline const std::string R5 = "12020210405000000";
inline const std::string R6 = "12020210406000000";

class product_dir_t {
 public:
  explicit product_dir_t(const std::string& name) : name_(name), path_(root_ / name) {
    runtime::file::create_path(path_, 0755);
    runtime::file::create_path(root_ / "etc", 0755);
    key_.save_public(root_ / "etc/update.upub");
  }

  const std::string& path() const { return path_; }
  std::string etc() const { return root_ / "etc"; }

  // A file of the product directory (parents made).
  void control(const std::string& name, const std::string& content) const {
    runtime::create_path_to_file(runtime::lstr_t(path_ + "/" + name));
    kst_testing::write_file(path_ + "/" + name, content);
  }
  // A revision: the directory "bin" with "bin/a.dll" and "readme.txt" of its own content, its
  // signed listing, and the marker files.
  upn::revision_t revision(const std::string& number, const std::vector<std::string>& markers = {}) const {
    const std::uint64_t seed = std::stoull(number.substr(9));
    return revision_of(number, {upn::make_file("bin/a.dll", 100, seed), upn::make_file("readme.txt", 20, seed + 1)},
                       {"bin"}, markers);
  }
  // A revision of these files, the directories above them and the further directories.
  upn::revision_t revision_of(const std::string& number, std::vector<upn::file_t> files,
                              std::vector<std::string> dirs = {}, const std::vector<std::string>& markers = {}) const {
    for (const upn::file_t& file : files) {
      for (std::size_t slash = file.name.find('/'); slash != std::string::npos; slash = file.name.find('/', slash + 1)) {
        dirs.push_back(file.name.substr(0, slash));
      }
    }
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    upn::revision_t revision{number, std::move(files), std::move(dirs)};
    write_revision(path_ + "/" + number, revision, &key_);
    for (const std::string& marker : markers) kst_testing::write_file(path_ + "/" + number + "/" + marker, "");
    return revision;
  }

  sh_product_t load(bool cleanup = false, const is_interrupted& interrupted = nullptr) const {
    return std::make_shared<product_t>(name_, path_, runtime::sh_string_t(etc()), nullptr, cleanup, interrupted,
                                       utils::product_revs_t());
  }

 private:
  kst_testing::temp_dir_t root_{"kst-repository"};
  std::string name_;
  std::string path_;
  upn::key_t key_;
};

}  // namespace server::repository::testing
