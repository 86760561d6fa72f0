// The archive container beside tar and brotli on a copy of a real tree (/usr/include unless
// given): writing against `tar -c | brotli -q 9`, reading everything back into files against
// `brotli -d | tar -x`, and the size of an archive of the tree copied twice against twice the
// archive of one copy (the second copy must become back references).
//
// Usage: kstportable-runtime-kstar-benchmark [source-tree] [work-directory]
// Goals: write time <= 1.5x and size <= 1.3x of tar | brotli; read time <= 1.2x of
// brotli -d | tar -x; two copies <= 0.55x twice one copy.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/kstar/archive.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using runtime::kstar::ar_t;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Starts a program with its standard input and output on the given descriptors (-1: inherited).
pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

void wait_ok(pid_t pid, const std::string& what) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(what + " failed");
}

// first | second, the second's output into `out_file` when given; the wall time.
double pipeline(const std::vector<std::string>& first, const std::vector<std::string>& second,
                const std::string& out_file) {
  const auto start = std::chrono::steady_clock::now();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int out = -1;
  if (!out_file.empty()) out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t a = spawn(first, -1, fds[1]);
  const pid_t b = spawn(second, fds[0], out);
  ::close(fds[0]);
  ::close(fds[1]);
  if (out >= 0) ::close(out);
  wait_ok(a, first[0]);
  wait_ok(b, second[0]);
  return seconds_since(start);
}

void run(const std::vector<std::string>& argv) { wait_ok(spawn(argv, -1, -1), argv[0]); }

// `root` (relative to the working directory) and the regular files and directories below it,
// sorted.
std::vector<stdfs::path> tree_entries(const stdfs::path& root) {
  std::vector<stdfs::path> out{root};
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    if (e.is_regular_file() || e.is_directory()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Archives the trees (relative to the working directory); the wall time.
double write_archive(const std::string& archive, const std::vector<stdfs::path>& entries) {
  const auto start = std::chrono::steady_clock::now();
  ar_t ar(archive, false);
  if (!ar.create()) throw std::runtime_error("cannot create " + archive);
  for (const auto& e : entries) {
    const bool directory = stdfs::is_directory(e);
    ar.add_file(e.string(), directory ? 0 : stdfs::file_size(e), 9, true, !directory, false, false, true, nullptr);
  }
  ar.close();
  return seconds_since(start);
}

// Extracts every entry below `target`; the wall time.
double read_archive(const std::string& archive, const stdfs::path& target) {
  const auto start = std::chrono::steady_clock::now();
  ar_t ar(archive, false);
  if (!ar.open(true)) throw std::runtime_error("cannot open " + archive);
  struct entry_t {
    std::string name;
    bool file;
    std::uint64_t size;
    std::uint64_t pos;
  };
  std::vector<entry_t> entries;
  ar.enumerate(
      [&entries](const std::string& name, runtime::kstar::flag_t flags, std::uint64_t, std::uint64_t ulen,
                 unsigned char*, unsigned, std::uint64_t pos, unsigned) {
        entries.push_back({name, (flags & runtime::kstar::flag_file) != 0, ulen, pos});
      },
      false, {});
  std::string buf;
  for (const auto& e : entries) {
    const stdfs::path path = target / e.name;
    if (!e.file) {
      stdfs::create_directories(path);
      continue;
    }
    buf.resize(e.size);
    ar.extract(reinterpret_cast<unsigned char*>(buf.data()), static_cast<unsigned>(e.size), e.pos);
    std::ofstream(path, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
  return seconds_since(start);
}

std::string read_all(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file of `entries` has the same bytes below `copy` as in the working directory.
void same_files(const std::vector<stdfs::path>& entries, const stdfs::path& copy) {
  for (const auto& e : entries)
    if (stdfs::is_regular_file(e) && read_all(e) != read_all(copy / e))
      throw std::runtime_error("read back differs: " + e.string());
}

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void line(const char* what, double ours, double theirs, double goal) {
  std::printf("  %-34s %10.2f %10.2f   %5.2fx (goal <= %.2fx) %s\n", what, ours, theirs, ours / theirs, goal,
              ours / theirs <= goal ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path source = argc > 1 ? argv[1] : "/usr/include";
  stdfs::path work;
  if (argc > 2) {
    work = stdfs::absolute(argv[2]);
    stdfs::create_directories(work);
  } else {
    std::string templ = (stdfs::temp_directory_path() / "kstar-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return 1;
    work = templ;
  }
  int status = 0;
  try {
    stdfs::current_path(work);
    run({"cp", "-rL", source.string(), "tree"});
    const auto entries = tree_entries("tree");
    std::uintmax_t bytes = 0;
    for (const auto& e : entries)
      if (stdfs::is_regular_file(e)) bytes += stdfs::file_size(e);
    std::printf("tree %s: %zu entries, %.1f MiB\n", source.c_str(), entries.size(), mib(bytes));

    const double write_ref = pipeline({"tar", "-cf", "-", "tree"}, {"brotli", "-q", "9", "-c"}, "ref.tar.br");
    const double write_kar = write_archive("one.kar", entries);
    const std::uintmax_t size_ref = stdfs::file_size("ref.tar.br");
    const std::uintmax_t size_kar = stdfs::file_size("one.kar");

    stdfs::create_directories("out-ref");
    stdfs::create_directories("out-kar");
    const double read_ref = pipeline({"brotli", "-d", "-c", "ref.tar.br"}, {"tar", "-xf", "-", "-C", "out-ref"}, "");
    const double read_kar = read_archive("one.kar", "out-kar");
    same_files(entries, "out-kar");

    stdfs::create_directories("twice");
    run({"cp", "-r", "tree", "twice/a"});
    run({"cp", "-r", "tree", "twice/b"});
    const auto twice = tree_entries("twice");
    write_archive("twice.kar", twice);
    const std::uintmax_t size_twice = stdfs::file_size("twice.kar");

    std::printf("  %-34s %10s %10s\n", "", "kar", "tar+brotli");
    line("write, seconds", write_kar, write_ref, 1.5);
    line("write, MiB", mib(size_kar), mib(size_ref), 1.3);
    line("read back into files, seconds", read_kar, read_ref, 1.2);
    std::printf("  %-34s %10.2f %10.2f   %5.2fx (goal <= 0.55x) %s\n", "two copies vs 2 x one copy, MiB",
                mib(size_twice), 2 * mib(size_kar), static_cast<double>(size_twice) / (2.0 * size_kar),
                size_twice <= 0.55 * 2 * size_kar ? "ok" : "MISSED");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  } catch (const runtime::kstar::error_t& e) {
    std::fprintf(stderr, "benchmark failed: %s (code %d)\n", e.message.c_str(), e.code);
    status = 1;
  }
  stdfs::current_path("/");
  if (argc <= 2) stdfs::remove_all(work);
  return status;
}
