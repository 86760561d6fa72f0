#include "loader/settings_files.h"

#include "loader/config.h"
#include "loader/converters.h"
#include "loader/directories.h"
#include "runtime/fs/file_ops.h"
#include "runtime/fs/memreader.h"

namespace loader {

settings_files_t::settings_files_t() {
  const config_t& c = config;
  try {
    write(".proto", proto_text(c.proto));
    write(".url", c.update_url);
    write(".version", c.update_version);
    write(".cdn-mode", c.cdn ? "on" : "off");
    write(".servers", join_lines(c.servers, "\n"));
    write(".auth", auth_file_text(c.auth_user, c.auth_password), true);
    write(".cert-mode", cert_mode_text(c.cert_mode));
    write(".cert-file", c.cert_file);
    write(".cert-revoked", c.cert_revoked);
    write(".ssh-mode", ssh_mode_text(c.ssh_mode));
    write(".ssh-pubkey", c.ssh_pubkey);
    write(".ssh-prikey", c.ssh_prikey);
  } catch (...) {
    remove_all();
    throw;
  }
}

settings_files_t::~settings_files_t() { remove_all(); }

void settings_files_t::write(const std::string& name, const std::string& content, bool secret) {
  if (content.empty()) return;
  std::string path = join_path(config.download_dir, name);
  // A run killed while it wrote the file left its temporary file: no other run writes here.
  runtime::file::remove_unfinished_writes(path);
  runtime::lstr2file(runtime::lstr_t(path), runtime::lstr_t(content), secret ? runtime::L2F_PRIVATE : 0);
  paths_.push_back(std::move(path));
}

void settings_files_t::remove_all() noexcept {
  for (const std::string& path : paths_) runtime::file::remove(path, true);
  paths_.clear();
}

std::string join_lines(const std::deque<std::string>& lines, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) text += separator;
    text += lines[i];
  }
  return text;
}

std::string auth_file_text(const std::string& user, const std::string& password) {
  return "any\n" + user + "\n" + password + "\n";
}

}  // namespace loader
