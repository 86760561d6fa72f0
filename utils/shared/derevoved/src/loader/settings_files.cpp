#include "loader/settings_files.h"

#include <sys/stat.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "loader/config.h"
#include "loader/converters.h"
#include "loader/directories.h"
#include "runtime/fs/file_ops.h"
#include "runtime/fs/memreader.h"
#include "runtime/fs/stat.h"

namespace loader {

namespace {

bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_white(text[begin])) ++begin;
  while (end > begin && is_white(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A value as the repository's readers take it back: they trim each line, so it is written
// without white space at its ends; a line end or a '#' inside (the rest of a line is a comment
// to them) would change it, and is refused.
std::string line_value(const char* file, const std::string& value) {
  std::string line = trimmed(value);
  if (line.find_first_of("\r\n#") != std::string::npos)
    throw std::runtime_error("Invalid value for settings file " + std::string(file) + " \"" + value + "\"");
  return line;
}

// The readers take the password as the rest of the file after the user's line, less the line
// ends around it and the white space at its end: a password that has them there, or that has
// no user before it, is refused. The password is never shown.
std::string auth_text(const std::string& user, const std::string& password) {
  const std::string name = line_value(".auth", user);
  const bool password_ok = password.empty() || (!name.empty() && password.front() != '\r' &&
                                                password.front() != '\n' && !is_white(password.back()));
  if (!password_ok) throw std::runtime_error("Invalid password for settings file .auth");
  return auth_file_text(name, password);
}

}  // namespace

settings_files_t::settings_files_t() {
  const config_t& c = config;
  // Every content is made before anything is written.
  std::deque<std::string> servers;
  for (const std::string& server : c.servers) {
    std::string name = line_value(".servers", server);
    if (!name.empty()) servers.push_back(std::move(name));
  }
  const std::pair<const char*, std::string> contents[] = {
      {".proto", proto_text(c.proto)},
      {".url", line_value(".url", c.update_url)},
      {".version", line_value(".version", c.update_version)},
      {".cdn-mode", c.cdn ? "on" : "off"},
      {".servers", join_lines(servers, "\n")},
      {".auth", auth_text(c.auth_user, c.auth_password)},
      {".cert-mode", cert_mode_text(c.cert_mode)},
      {".cert-file", line_value(".cert-file", c.cert_file)},
      {".cert-revoked", c.cert_revoked},
      {".ssh-mode", ssh_mode_text(c.ssh_mode)},
      {".ssh-pubkey", line_value(".ssh-pubkey", c.ssh_pubkey)},
      {".ssh-prikey", line_value(".ssh-prikey", c.ssh_prikey)},
  };
  try {
    for (const auto& [name, content] : contents) write(name, content, std::string_view(name) == ".auth");
  } catch (...) {
    remove_all();
    throw;
  }
}

settings_files_t::~settings_files_t() { remove_all(); }

void settings_files_t::write(const std::string& name, const std::string& content, bool secret) {
  std::string path = join_path(config.download_dir, name);
  // A run killed while it wrote the file left its temporary file: no other run writes here.
  runtime::file::remove_unfinished_writes(path);
  if (content.empty()) {
    // A settings file lives only as long as the run that wrote it: one that is there now was
    // left by a run that never ended, and would hand its setting to the readers of this one.
    runtime::fs::stat_t st;
    if (runtime::fs::lstat(path.c_str(), st) && (st.mode & S_IFMT) != S_IFDIR) runtime::file::remove(path, true);
    return;
  }
  // The file serves this run only and goes at its end: it need not wait for the disk.
  runtime::lstr2file(runtime::lstr_t(path), runtime::lstr_t(content),
                     runtime::L2F_TRANSIENT | (secret ? runtime::L2F_PRIVATE : 0));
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
