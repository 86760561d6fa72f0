// A private temporary directory for one test, removed with everything in it at the end.
#pragma once

#include <string>

namespace kst_testing {

class temp_dir_t {
 public:
  // Made with mkdtemp under $TMPDIR (or /tmp), mode 0700.
  explicit temp_dir_t(const std::string& prefix = "kst-test");
  ~temp_dir_t();
  temp_dir_t(const temp_dir_t&) = delete;
  temp_dir_t& operator=(const temp_dir_t&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to `path` (creating or truncating it); throws std::runtime_error on failure.
void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);
// The whole content of `path`; throws std::runtime_error when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace kst_testing
