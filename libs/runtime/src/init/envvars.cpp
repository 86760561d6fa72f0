/*
 * Applies KEY=VALUE lines from a variables file to the process environment at load, and reports
 * the outcome and the environment to the log. set_from_file opens the file named by
 * KSTCSD_ENVVAR_FILE, or the default one beside the program. It checks the file's type, mode and
 * owner, then splits its bytes into lines for parse_line, which calls set. The outcome is kept in
 * vars_set and in the refusal text, which report_lines later reads to say whether the file was
 * read, refused, unreadable or absent. Values are shown only for listed names and prefixes; all
 * others are masked.
 */
#include "runtime/init/envvars.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "init/envvars_internal.h"
#include "runtime/logging/log.h"
#include "runtime/path/path.h"
#include "runtime/process/locations.h"
#include "runtime/text/dumps.h"
#include "runtime/text/format.h"

extern char** environ;

namespace runtime::envvars {

// True only when the file was opened, passed its checks and was read to the end. It is set by the
// load sequence.
bool vars_set = false;

namespace detail {

// Made on first use: the load-time set-up writes it before this file's static objects are
// constructed.
std::string& refusal() {
  static std::string text;
  return text;
}

namespace {

// Names whose values are settings, never credentials.
constexpr const char* k_shown_names[] = {"PATH", "HOME",     "PWD",  "OLDPWD", "SHELL", "USER",     "LOGNAME",
                                         "LANG", "LANGUAGE", "TZ",   "TERM",   "TMPDIR", "HOSTNAME", "SHLVL"};
// Matched against the start of the entry, so "LC_ALL=C" is shown in full.
constexpr const char* k_shown_prefixes[] = {"KSTCSD_", "LC_"};

}  // namespace

bool value_is_shown(const char* entry) {
  const char* equals = std::strchr(entry, '=');
  // The name runs up to the first '='; an entry without one is all name.
  const std::size_t length = equals != nullptr ? static_cast<std::size_t>(equals - entry) : std::strlen(entry);
  for (const char* prefix : k_shown_prefixes) {
    if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) return true;
  }
  for (const char* name : k_shown_names) {
    // The lengths must be equal, so "PATHX" does not match "PATH".
    if (std::strlen(name) == length && std::strncmp(entry, name, length) == 0) return true;
  }
  return false;
}

std::vector<std::string> report_lines() {
  std::vector<std::string> lines;
  const std::string name = file_name();
  if (vars_set) {
    lines.push_back(d_format("Environment variables were read from file %s", name.c_str()));
  } else if (!refusal().empty()) {
    lines.push_back(d_format("Environment variables file %s is refused because of %s", name.c_str(), refusal().c_str()));
  } else {
    struct stat st;
    // A file that stat can see but that was not read is reported as not readable.
    lines.push_back(d_format(::stat(name.c_str(), &st) == 0 ? "Environment variables file %s is not readable"
                                                             : "Environment variables file %s does not exist",
                             name.c_str()));
  }
  unsigned count = 0;
  for (char** e = pointer(); e != nullptr && *e != nullptr; ++e) ++count;
  lines.push_back(d_format("Total %u environment variable%s found", count,
                           plural_suffix(count, grammar_n::str_s, grammar_n::str_empty)));
  for (char** e = pointer(); e != nullptr && *e != nullptr; ++e) {
    if (value_is_shown(*e)) {
      lines.push_back(d_format("  %s", *e));
    } else {
      const char* equals = std::strchr(*e, '=');
      const int length = equals != nullptr ? static_cast<int>(equals - *e) : static_cast<int>(std::strlen(*e));
      // Prints only the name, up to the first '='.
      lines.push_back(d_format("  %.*s=(not shown)", length, *e));
    }
  }
  return lines;
}

}  // namespace detail

const char* get(const char* name, const char* default_value) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : default_value;
}

void set(const char* name, const char* value) {
  // One environment serves the process and its children: an empty value removes the
  // variable, so that a presence switch set to nothing reads as not set.
  if (value == nullptr || *value == '\0') unsetenv(name);
  else setenv(name, value, 1);
}

char** pointer() { return environ; }

std::string file_name() {
  if (const char* configured = get("KSTCSD_ENVVAR_FILE", nullptr)) return configured;
  // "<program directory>/../etc/envvars.conf" with the ".." folded.
  return file::get_absolute_path(my_exe_dir<char>() + "/../etc/envvars.conf");
}

// Trims spaces only, cuts at the first '#' even inside a value, and splits at the first '='. For
// example, "  A = b c # x" sets A to "b c". Lines without '=' or with an empty name are ignored,
// and an empty value unsets the name.
void parse_line(lstr_t line) {
  auto trim = [](lstr_t v) {
    lstr_t::drop(v, ' ');
    lstr_t::r_drop(v, ' ');
    return v;
  };
  line = trim(line);
  if (line.length == 0) return;
  // find returns 0xFFFFFFFF when the character is absent.
  const std::uint32_t hash = line.find('#');
  if (hash != 0xFFFFFFFFu) line.length = hash;
  line = trim(line);
  if (line.length == 0) return;
  const std::uint32_t equals = line.find('=');
  if (equals == 0xFFFFFFFFu) return;
  const lstr_t name = trim(lstr_t(line.data, equals));
  const lstr_t value = trim(lstr_t(line.data + equals + 1, line.length - equals - 1));
  if (name.length == 0) return;
  set(name.to_string().c_str(), value.to_string().c_str());
}

namespace {

// What kind of file it is: only a regular file is read, and only one that no other user could
// have written (writable by group or others, or owned by somebody other than the user and
// root); `why` then says why it was refused.
enum class file_check { usable, unreadable, refused };

file_check check_file(int fd, std::string& why) {
  struct stat st;
  // fstat checks the file actually opened, so renaming the path after the open does not change the
  // verdict.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return file_check::unreadable;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = d_format("it is writable by %s (mode %04o)", (st.st_mode & S_IWOTH) != 0 ? "everybody" : "its group",
                   static_cast<unsigned>(st.st_mode & 07777));
    return file_check::refused;
  }
  // Root-owned files are accepted along with the effective user's own.
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    why = d_format("it is owned by user %u, neither by this user (%u) nor by root", static_cast<unsigned>(st.st_uid),
                   static_cast<unsigned>(geteuid()));
    return file_check::refused;
  }
  return file_check::usable;
}

}  // namespace

bool set_from_file() {
  try {
    // Cleared so that a repeated call does not report an old refusal.
    detail::refusal().clear();
    const std::string name = file_name();
    // Non-blocking, so that a FIFO named as the file cannot stall the load.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // A failed open sets no refusal; report_lines then uses stat to tell a missing file from an
    // unreadable one.
    if (fd < 0) return false;
    std::string why;
    const file_check check = check_file(fd, why);
    if (check != file_check::usable) {
      ::close(fd);
      if (check == file_check::refused) {
        detail::refusal() = why;
        // Written to standard error because the logging state is built by a later load step.
        std::fprintf(stderr, "Environment variables file %s is refused because of %s\n", name.c_str(), why.c_str());
      }
      return false;
    }
    std::string line;
    char buffer[4096];
    bool ok = true;
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ok = false;
        break;
      }
      if (got == 0) break;
      // Both '\n' and '\r' end a line. The empty line that a CRLF pair leaves is ignored by
      // parse_line.
      for (ssize_t i = 0; i < got; ++i) {
        const char c = buffer[i];
        if (c == '\n' || c == '\r') {
          parse_line(lstr_t(line));
          line.clear();
        } else {
          line.push_back(c);
        }
      }
    }
    ::close(fd);
    // The last line may lack a newline. After a read error it is dropped, but lines already parsed
    // stay set.
    if (ok) parse_line(lstr_t(line));
    return ok;
  } catch (...) {
    // Any exception, such as a failed allocation, ends the load of the file with false.
    return false;
  }
}

void print(unsigned code) {
  // Skips building the report when the code is not logged.
  if (logging::is_logged(code) == 0) return;
  for (const std::string& line : detail::report_lines()) logging::log(0, code, "%s", line.c_str());
}

}  // namespace runtime::envvars
