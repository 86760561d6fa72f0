// Helpers of the archive tests: archives written by hand around crafted records, files of
// sample content, and independent tools run with an argument vector.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "runtime/hash/digest.h"
#include "runtime/kstar/archive.h"
#include "runtime/kstar/format.h"
#include "temp_dir.h"

namespace kar_test {

inline std::string bytes(std::initializer_list<unsigned> list) {
  std::string out;
  for (unsigned b : list) out += static_cast<char>(b);
  return out;
}

inline std::string num(std::uint64_t value) {
  unsigned char buf[runtime::kstar::num_bufsize];
  return std::string(reinterpret_cast<char*>(buf), runtime::kstar::store_num(value, buf));
}

inline std::string record(unsigned type, const std::string& payload) {
  return num(payload.size()) + static_cast<char>(type) + payload;
}

inline std::string header_payload(std::uint64_t flags, std::uint64_t size, const std::string& name) {
  return num(flags) + num(size) + name;
}

inline std::string sha1(const std::string& data) {
  runtime::hash::sha1_t digest;
  digest.feed(runtime::lstr_t(data));
  return std::string(reinterpret_cast<const char*>(digest.finalize().raw_digest()), 20);
}

inline std::string frame_header() {
  return std::string(reinterpret_cast<const char*>(runtime::kstar::file_header), 20);
}
inline std::string frame_trailer() {
  return std::string(reinterpret_cast<const char*>(runtime::kstar::file_trailer), 20);
}

// A whole archive around the records of `body`; the control digest covers `headers` (the
// header payloads, concatenated).
inline std::string archive(const std::string& body, const std::string& headers = {}) {
  return frame_header() + body + record(0, sha1(headers)) + frame_trailer();
}

inline std::string random_bytes(std::size_t length, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(length, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Text that compresses well, different for each seed.
inline std::string sample_text(std::size_t length, std::uint32_t seed) {
  static const char* const words[] = {"archive ",    "volume ",    "record ", "digest ",
                                      "chain ",      "entry\n",    "mount ",  "#include <stdio.h>\n",
                                      "static int ", "return 0;\n"};
  std::mt19937 gen(seed);
  std::string out;
  while (out.size() < length) out += words[gen() % 10];
  out.resize(length);
  return out;
}

// Runs a program with an argument vector; its standard output and error, or an exception when
// it fails.
inline std::string run_tool(const std::vector<std::string>& argv, const std::string& output_file) {
  kst_testing::child_process_t::options_t options;
  options.output_file = output_file;
  ::unlink(output_file.c_str());  // the child appends
  kst_testing::child_process_t child(argv, options);
  const int status = child.wait();
  std::string out = kst_testing::read_file(output_file);
  if (status != 0) throw std::runtime_error(argv[0] + " failed: " + out);
  return out;
}

// The working directory changed for one scope: archives store names as they were given.
class cwd_guard {
 public:
  explicit cwd_guard(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) throw std::runtime_error("getcwd");
    old_ = buf;
    if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir);
  }
  ~cwd_guard() { (void)::chdir(old_.c_str()); }
  cwd_guard(const cwd_guard&) = delete;
  cwd_guard& operator=(const cwd_guard&) = delete;

 private:
  std::string old_;
};

// An entry to write: a file with its content, or a directory.
struct item_t {
  std::string name;
  std::string content;
  bool directory = false;
};

// Writes an archive of the items, named as given (relative to a staging directory beside the
// archive), and moves it into place with a rename, as a replacement on disk would be made.
inline void write_archive(const std::string& path, const std::vector<item_t>& items) {
  const std::string staging = path + ".staging";
  std::filesystem::remove_all(staging);
  std::filesystem::create_directories(staging);
  {
    cwd_guard cwd(staging);
    runtime::kstar::ar_t ar(path + ".new", false);
    if (!ar.create()) throw std::runtime_error("cannot create " + path);
    for (const auto& item : items) {
      if (item.directory) {
        ar.add_file(item.name, 0, 9, false, false, false, false, false, nullptr);
        continue;
      }
      // The runtime reads a backslash as a separator.
      std::string on_disk = item.name;
      std::replace(on_disk.begin(), on_disk.end(), '\\', '/');
      const std::filesystem::path file(on_disk);
      if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
      kst_testing::write_file(on_disk, item.content);
      ar.add_file(item.name, item.content.size(), 9, true, true, false, true, true, nullptr);
    }
  }
  std::filesystem::remove_all(staging);
  std::filesystem::rename(path + ".new", path);
}

// One entry as enumerate reports it.
struct entry_t {
  std::string name;
  std::uint32_t flags;
  std::uint64_t packed;
  std::uint64_t ulen;
  std::string hash;
  std::uint64_t pos;
  unsigned cmode;
};

// Opens the archive read-only and lists it; `ok` receives enumerate's result.
inline std::vector<entry_t> list(const std::string& path, bool check, bool* ok = nullptr) {
  runtime::kstar::ar_t ar(path, false);
  if (!ar.open(true)) throw std::runtime_error("cannot open " + path);
  std::vector<entry_t> out;
  const bool result = ar.enumerate(
      [&out](const std::string& name, runtime::kstar::flag_t flags, std::uint64_t packed, std::uint64_t ulen,
             unsigned char* hash, unsigned hash_len, std::uint64_t pos, unsigned cmode) {
        out.push_back({name, flags, packed, ulen, std::string(reinterpret_cast<char*>(hash), hash_len), pos, cmode});
      },
      check, {});
  if (ok != nullptr) *ok = result;
  return out;
}

}  // namespace kar_test
