// A program for the process tests. It writes what it got into the file named by
// KST_CHILD_OUT (each argument after the program name, then the number of open descriptors
// above 2, every item NUL-terminated), sleeps KST_CHILD_SLEEP_MS milliseconds, raises the
// signal KST_CHILD_SIGNAL when set and exits with KST_CHILD_EXIT (default 0).
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
int env_number(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}

int open_descriptors_above_2() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int count = 0;
  while (const dirent* e = readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd > 2 && fd != dirfd(d)) ++count;
  }
  closedir(d);
  return count;
}
}  // namespace

int main(int argc, char** argv) {
  const int inherited = open_descriptors_above_2();
  if (const char* out = std::getenv("KST_CHILD_OUT")) {
    if (FILE* f = std::fopen(out, "wb")) {
      for (int i = 1; i < argc; ++i) std::fwrite(argv[i], 1, std::string(argv[i]).size() + 1, f);
      const std::string fds = std::to_string(inherited);
      std::fwrite(fds.c_str(), 1, fds.size() + 1, f);
      std::fclose(f);
    }
  }
  if (const int ms = env_number("KST_CHILD_SLEEP_MS", 0); ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
  if (const int sig = env_number("KST_CHILD_SIGNAL", 0); sig > 0) std::raise(sig);
  return env_number("KST_CHILD_EXIT", 0);
}
