// The repository settings files (".proto", ".url", ".auth" ...) that a run writes into its
// download directory from the settings record, where the repository library and the mirror
// builder read them, and removes again when the run ends.
#pragma once

#include <deque>
#include <string>
#include <vector>

namespace loader {

class settings_files_t {
 public:
  // Writes every settings file whose content is not empty, in a fixed order, so that the
  // repository's readers read back what was written: values and server names without white
  // space at their ends, no empty server. A setting they would read otherwise (a line end or a
  // '#' in a value, a password without a user, or with line ends at its start or white space
  // at its end) throws std::runtime_error "Invalid value for settings file <file> \"<value>\""
  // ("Invalid password for settings file .auth", without the value) before anything is
  // written. A failure of a write removes what was written and throws the write's error.
  settings_files_t();
  settings_files_t(const settings_files_t&) = delete;
  settings_files_t& operator=(const settings_files_t&) = delete;
  // Removes every file it wrote; failures are logged.
  ~settings_files_t();

  // Writes `content` as the file `name` of the download directory; a `secret` file is readable
  // by its owner alone. An empty content writes nothing and removes a file of that name that a
  // run which never ended left there.
  void write(const std::string& name, const std::string& content, bool secret = false);
  // Full paths of the files written, in writing order.
  const std::vector<std::string>& paths() const noexcept { return paths_; }

 private:
  void remove_all() noexcept;

  std::vector<std::string> paths_;
};

std::string join_lines(const std::deque<std::string>& lines, const std::string& separator);
// "any", the user and the password, each followed by a line feed.
std::string auth_file_text(const std::string& user, const std::string& password);

}  // namespace loader
