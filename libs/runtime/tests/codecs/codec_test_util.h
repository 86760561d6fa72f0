// Helpers of the codec tests: a scratch directory, whole-file reads and writes, sample data,
// and independent tools (xz, brotli, unzip, zipinfo) run with an argument vector.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace codec_test {

class scratch_dir {
 public:
  scratch_dir() {
    std::string templ = std::string(KST_TEST_BINARY_DIR) + "/codecs-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~scratch_dir() {
    ::nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int type, FTW*) {
          if (type == FTW_DP)
            ::rmdir(p);
          else
            ::unlink(p);  // never chmod here: the entry may be a link to anything
          return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string data(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return data;
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline bool exists(const std::string& path) {
  struct stat sb {};
  return ::lstat(path.c_str(), &sb) == 0;
}

// Runs a program found on PATH with stdin from /dev/null, stdout into `out_file` (or
// /dev/null) and stderr into /dev/null, in `cwd` when given; returns its exit status, -1 when
// it did not run.
inline int run_tool(const std::vector<std::string>& args, const std::string& out_file = "",
                    const std::string& cwd = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.empty() ? "/dev/null" : out_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a tool and returns what it wrote to stdout; throws when it fails.
inline std::string tool_output(const scratch_dir& dir, const std::vector<std::string>& args) {
  const std::string out = dir / "tool.out";
  const int rc = run_tool(args, out);
  if (rc != 0) throw std::runtime_error(args[0] + " failed with " + std::to_string(rc));
  return read_file(out);
}

// A file of the benchmarks' data folder: $KST_BENCH_DIR, by default /tmp/kst-codecs-bench.
inline std::string bench_path(const std::string& name) {
  const char* dir = std::getenv("KST_BENCH_DIR");
  return std::string(dir != nullptr ? dir : "/tmp/kst-codecs-bench") + (name.empty() ? "" : "/" + name);
}

// Deterministic text lines mixed with binary runs, repetitive enough to compress.
inline std::string sample_data(size_t size, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  static const char* const words[] = {"update", "repository", "index", "signature", "mirror", "file",
                                      "bases",  "kestrel",    "0001",  "checksum",  "patch",  "lzma"};
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    if (rng() % 4 != 0) {
      const unsigned n = 3 + rng() % 10;
      for (unsigned i = 0; i < n; ++i) {
        out += words[rng() % 12];
        out += ' ';
      }
      out += "value=" + std::to_string(rng() % 100000) + "\n";
    } else {
      const unsigned n = 16 + rng() % 200;
      for (unsigned i = 0; i < n; ++i) out += static_cast<char>(rng() % 7 == 0 ? rng() : rng() % 16);
    }
  }
  out.resize(size);
  return out;
}

}  // namespace codec_test
