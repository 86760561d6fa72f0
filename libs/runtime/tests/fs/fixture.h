// A fresh scratch directory per test, and small helpers to prepare files in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kst_test {

class scratch : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_dir("/tmp"); }
  void TearDown() override { drop(dir_); }

  static std::string make_dir(const std::string& under) {
    std::string tmpl = under + "/kst-fs-XXXXXX";
    if (!mkdtemp(tmpl.data())) return {};
    return tmpl;
  }
  static void drop(const std::string& dir) {
    if (dir.empty()) return;
    // Directories a test made read-only must not stop the clean-up.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != std::filesystem::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    std::filesystem::remove_all(dir, ec);
  }

  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  static void put(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
  }
  static std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static bool present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  static mode_t perms(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  static nlink_t links(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
  }
  // The names in the directory; temporary files that a writer left behind show among them.
  static std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  // Bytes that do not compress away.
  static std::string noise(std::size_t size) {
    std::string out(size, '\0');
    unsigned x = 2463534242u;
    for (char& c : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return out;
  }

  std::string dir_;
};

}  // namespace kst_test
