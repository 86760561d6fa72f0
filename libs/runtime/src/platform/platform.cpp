// The platform description from uname(2) and /etc/os-release, and the machine's identity and
// resources for the log from sysinfo(2) and /proc.
#include "runtime/platform/platform.h"

#include <dirent.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "platform/executable.h"
#include "platform/figures.h"
#include "runtime/logging/log.h"
#include "runtime/process/locations.h"
#include "runtime/security/win_security.h"
#include "runtime/text/format.h"
#include "runtime/thread/runnable.h"
#include "runtime/time/time_texts.h"
#include "runtime/time/timegap.h"

namespace runtime {

namespace {

// Values for code: read through sys2str, k_linux gives "Linux" and k_posix_unknown gives
// "Posix/unknown".
constexpr std::uint32_t k_linux = 0x01010000;
constexpr std::uint32_t k_posix_unknown = 0x01000000;

// KEY=value lines; values may be quoted with " or ', with backslash escapes inside "".
std::map<std::string, std::string> read_os_release() {
  std::map<std::string, std::string> out;
  std::ifstream in("/etc/os-release");
  // /usr/lib/os-release is read only when /etc/os-release cannot be opened; with neither, the map
  // stays empty. A later key replaces an earlier one.
  if (!in) in.open("/usr/lib/os-release");
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string value;
    const std::string raw = line.substr(eq + 1);
    const char quote = !raw.empty() && (raw[0] == '"' || raw[0] == '\'') ? raw[0] : '\0';
    // A quoted value ends at its closing quote, and inside double quotes a backslash takes the
    // next byte as is: NAME="A \"B\"" gives A "B". An unquoted value is kept whole, blanks
    // included.
    for (std::size_t i = quote != '\0' ? 1 : 0; i < raw.size(); ++i) {
      if (quote != '\0' && raw[i] == quote) break;
      if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value += raw[i];
    }
    out[line.substr(0, eq)] = value;
  }
  return out;
}

void copy_text(char* field, std::size_t size, const std::string& text) { str_cpy_n(field, text.c_str(), size); }

std::string architecture_of(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  // Any four-byte name shaped like "i386" or "i686" counts as x86; other names such as "aarch64"
  // pass through unchanged.
  if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) return "x86";
  if (machine == "ia64") return "IA64";
  return machine;
}

// Figures of /proc/meminfo in KiB.
bool read_meminfo(std::map<std::string, unsigned long long>& out) {
  std::ifstream in("/proc/meminfo");
  // Each line is a name, a number and an optional unit, and ignore drops the rest of the line.
  // Reading stops at the first line whose second field is not a number. Only a found MemTotal
  // counts as success.
  for (std::string key; in >> key;) {
    unsigned long long value = 0;
    if (!(in >> value)) break;
    in.ignore(1 << 10, '\n');
    if (!key.empty() && key.back() == ':') key.pop_back();
    out[key] = value;
  }
  return out.count("MemTotal") != 0;
}

unsigned count_processes() {
  unsigned count = 0;
  if (DIR* dir = opendir("/proc")) {
    while (const dirent* e = readdir(dir))
      if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) ++count;
    closedir(dir);
  }
  return count;
}

// The number of threads (scheduling entities) of the system: the total of /proc/loadavg.
unsigned count_threads() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c, running;
  // The fourth field has the form running/total: "2/817" gives 817. Any read or format failure
  // gives 0.
  if (!(in >> a >> b >> c >> running)) return 0;
  const std::size_t slash = running.find('/');
  return slash == std::string::npos ? 0 : static_cast<unsigned>(std::strtoul(running.c_str() + slash + 1, nullptr, 10));
}

unsigned count_open_files() {
  std::ifstream in("/proc/sys/fs/file-nr");
  unsigned long long allocated = 0;
  // The first number in file-nr, the count of allocated file handles; 0 when unreadable.
  return in >> allocated ? static_cast<unsigned>(allocated) : 0;
}

}  // namespace

namespace platform_impl {

std::vector<std::string> system_figures() {
  std::vector<std::string> out;
  timespec boot{};
  if (clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
    std::string uptime;
    // Boot time is converted to milliseconds: 90 s and 500000000 ns give 90500.
    utils::common::format_uptime(timegap_t(static_cast<std::int64_t>(boot.tv_sec) * 1000 + boot.tv_nsec / 1000000, -3),
                                 uptime);
    out.push_back("System uptime is " + uptime);
  }
  std::map<std::string, unsigned long long> kb;
  if (read_meminfo(kb)) {
    // operator[] inserts 0 for a key that /proc/meminfo lacks, so a missing figure logs as 0MB.
    auto mb = [&](const char* key) { return kb[key] / 1024; };
    out.push_back(d_format("Now there are %u processes and %u threads using %u handles", count_processes(),
                           count_threads(), count_open_files()));
    out.push_back(d_format("Committed memory: %lluMB total, %lluMB maximum", mb("Committed_AS"), mb("CommitLimit")));
    const unsigned long long total = kb["MemTotal"], available = kb["MemAvailable"];
    // The share in use is (total - available) * 100 / total; 8000000 KiB total with 2000000
    // available gives 75. It is 0 when total is 0 or available exceeds it.
    out.push_back(d_format("Physical memory: %lluMB total, %lluMB available, %lluMB cache, %u%% in use", total / 1024,
                           available / 1024, mb("Cached"),
                           total != 0 && available <= total ? static_cast<unsigned>((total - available) * 100 / total) : 0u));
    const unsigned long long paged = kb["SReclaimable"], non_paged = kb["SUnreclaim"] + kb["KernelStack"] + kb["PageTables"];
    out.push_back(d_format("Kernel memory: %lluMB total, %lluMB paged, %lluMB non-paged", (paged + non_paged) / 1024,
                           paged / 1024, non_paged / 1024));
    // The sysinfo figures below are used only when /proc/meminfo yields no MemTotal.
    return out;
  }
  struct sysinfo s {};
  if (sysinfo(&s) == 0) {
    // sysinfo counts in mem_unit bytes, and a unit of 0 is taken as 1. Free RAM is reported as the
    // available figure here.
    const unsigned long long unit = s.mem_unit != 0 ? s.mem_unit : 1, mib = 1024ull * 1024;
    const unsigned long long total = s.totalram * unit, free = s.freeram * unit;
    out.push_back(d_format("Memory: %lluMB total, %lluMB available, %u%% used", total / mib, free / mib,
                           total != 0 ? static_cast<unsigned>((total - free) * 100 / total) : 0u));
    out.push_back(d_format("Swap: %lluMB total, %lluMB available", s.totalswap * unit / mib, s.freeswap * unit / mib));
  }
  return out;
}

}  // namespace platform_impl

platform_base_t::platform_base_t() : code(0), description{}, tag{}, name{}, arch{} {
  utsname u{};
  // When uname fails, machine and architecture are empty, code is k_posix_unknown and the tag is
  // plain "linux".
  const bool known = uname(&u) == 0;
  const std::string machine = known ? u.machine : "";
  std::string architecture = architecture_of(machine);
  // A 32-bit build on an x64 kernel reports "x86/WOW", which the tag then treats as 32-bit through
  // its "x86" prefix.
  if (sizeof(void*) == 4 && architecture == "x64") architecture = "x86/WOW";
  code = known && std::strcmp(u.sysname, "Linux") == 0 ? k_linux : k_posix_unknown;

  const auto release = read_os_release();
  auto field = [&](const char* key) {
    const auto it = release.find(key);
    return it == release.end() ? std::string() : it->second;
  };
  std::string system = field("NAME");
  if (system.empty()) system = known ? u.sysname : "Linux";
  const std::string version = field("VERSION_ID");
  std::string pretty = field("PRETTY_NAME");
  if (pretty.empty()) pretty = version.empty() ? system : system + " " + version;

  // The tag suffix is "64" for x64, "32" for any architecture starting with "x86", "ia64" for
  // IA64, and otherwise the architecture itself. This gives, for example, "linux-64" or
  // "linux-aarch64".
  const std::string bits = architecture == "x64" ? "64" : architecture.rfind("x86", 0) == 0 ? "32"
                           : architecture == "IA64" ? "ia64" : architecture;
  copy_text(tag, sizeof(tag), bits.empty() ? std::string("linux") : "linux-" + bits);
  copy_text(name, sizeof(name), "Linux_" + (version.empty() ? system : system + " " + version));
  copy_text(arch, sizeof(arch), architecture);
  // The description is the pretty name, the architecture and the kernel release, as in
  // "<PRETTY_NAME> x64 (Kernel <release>)".
  std::string text = pretty;
  if (!architecture.empty()) text += " " + architecture;
  if (known) text += std::string(" (Kernel ") + u.release + ")";
  copy_text(description, sizeof(description), text);
}

const platform_base_t& platform_t::base() {
  // Built once, on the first call, and shared by every later caller.
  static const platform_base_t instance;
  return instance;
}

void platform_base_t::info(logging::subsystem_t subsystem, int, const char* const*, const char* vmx_dir) const {
  // kstvmx runs, and the machine, account, stack and statistics lines are logged, only when core
  // notices are logged; the command line has its own check against subsystem.
  if (const unsigned code = logging::is_logged(logging::SS_CORE, logging::msgclass::NOTICE); code != 0) {
    const std::string account = win::security::get_owner(win::security::current_process(), 1);
    std::string features, machine_kind;
    kstvmx(features, machine_kind, vmx_dir);
    const std::string machine = machine_name();
    // An empty second string from kstvmx means a real machine: the line says "computer" instead of
    // naming a quoted guest.
    const bool real = machine_kind.empty();
    logging::log(0, code, "Running at \"%s\" %s%s%s under \"%s\" operating system", machine.c_str(), real ? "" : "\"",
                 machine_kind.c_str(), real ? "computer" : "\" guest", description);
    if (!features.empty()) logging::log(0, code, "CPU features are \"%s\"", features.c_str());
    logging::log(0, code, "Running under \"%s\" account", account.c_str());
    runnable_t::show_stack_info(code);
    sys_statistics(code);
  }
  if (const unsigned code = logging::is_logged(subsystem, logging::msgclass::NOTICE); code != 0)
    logging::log(0, code, "Using command line: %s", platform_impl::command_line().c_str());
}

void platform_base_t::sys_statistics(unsigned code) {
  if (code == 0) return;
  for (const std::string& line : platform_impl::system_figures()) logging::log(0, code, "%s", line.c_str());
}

std::string platform_base_t::virtual_vm(const char* dir) {
  std::string features, machine;
  // Only kstvmx's second string is returned; when the program cannot be run, kstvmx puts its error
  // message there as well.
  kstvmx(features, machine, dir);
  return machine;
}

}  // namespace runtime
