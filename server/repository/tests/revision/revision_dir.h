// Revision directories for tests, laid out from the test update network's descriptions: each
// file as the repository keeps it (".lzma" files packed by the program's encoder, ".z0" files
// packed under their name with ".z0"), each listed directory, and the signed state listing.
#pragma once

#include <string>

#include "runtime/fs/file_ops.h"
#include "temp_dir.h"
#include "testnet.h"

namespace server::repository::testing {

namespace upn = kst_testing::upn;

// Writes the revision into `dir` (made with its parents); with a key also ".state-http".
inline void write_revision(const std::string& dir, const upn::revision_t& revision, const upn::key_t* key) {
  runtime::file::create_path(dir, 0755);
  for (const std::string& name : revision.dirs) runtime::file::create_path(dir + "/" + name, 0755);
  for (const upn::file_t& file : revision.files) {
    const std::string path = dir + "/" + file.name + (file.z0 ? ".z0" : "");
    runtime::create_path_to_file(runtime::lstr_t(path));
    kst_testing::write_file(path, upn::publish(file).served);
  }
  if (key != nullptr) kst_testing::write_file(dir + "/.state-http", key->sign(upn::state_listing(revision)));
}

}  // namespace server::repository::testing
