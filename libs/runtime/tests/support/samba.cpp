/*
 * Runs smbd as a local SMB peer with all of its state under a private directory. The constructor
 * checks for root and the program, creates the state directories, and writes the password file
 * when a user is given. It then hands start_listening_peer a callback that, for each port tried,
 * rewrites smb.conf with that port, registers the user in the configured password database, and
 * returns smbd's argument vector. The destructor stops the process by id.
 */
#include "samba.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "local_peer.h"

extern char** environ;

namespace kst_testing {

namespace {

// smbpasswd -a with its input from the password file of the directory.
void add_user(const std::string& dir, const std::string& user) {
  const std::string program = find_program("smbpasswd");
  if (program.empty()) throw std::runtime_error("smbpasswd is not installed");
  const std::string config = dir + "/smb.conf";
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-c"),
                             const_cast<char*>(config.c_str()),  const_cast<char*>("-s"),
                             const_cast<char*>("-a"),            const_cast<char*>(user.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from the password file, which holds the password twice because smbpasswd
  // asks for it twice.
  posix_spawn_file_actions_addopen(&actions, 0, (dir + "/password").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir + "/smbpasswd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The dup2 runs after the open, so smbpasswd's errors land in the same log that the exception
  // quotes.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  // A failed spawn skips waitpid through the short circuit. A nonzero exit or a death by signal
  // also throws with the log.
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("smbpasswd failed: " + read_file(dir + "/smbpasswd.log"));
  }
}

}  // namespace

std::string samba_t::unavailable() {
  if (find_program("smbd").empty()) return "samba is not installed";
  // Root is checked here, so the constructor fails early with a readable reason.
  if (::geteuid() != 0) return "smbd needs root";
  return {};
}

samba_t::samba_t(samba_options_t options) {
  if (const std::string why = unavailable(); !why.empty()) throw std::runtime_error(why);
  const std::string& d = dir_.path();
  ::chmod(d.c_str(), 0755);
  ::chmod(options.path.c_str(), 0755);
  // Every directory that smb.conf names lives under the private directory. mkdir results are not
  // checked, so a directory that already exists is fine.
  for (const char* sub : {"/private", "/lock", "/state", "/cache", "/pid", "/log"}) ::mkdir((d + sub).c_str(), 0755);
  if (!options.user.empty()) {
    // smbpasswd reads the new password twice from its input.
    write_file(d + "/password", options.password + "\n" + options.password + "\n", 0600);
  }
  // The configuration is rebuilt on each call because the port is part of it. With a user, that
  // user is added again each time, matching the password database the new file names.
  const auto argv_for = [&](unsigned short port) -> std::vector<std::string> {
    // NT1 as the minimum protocol together with NTLM auth lets SMB1 clients log in. An empty user
    // makes the share guest-only, otherwise only that user may use it.
    const std::string config =
        "[global]\n"
        "  server role = standalone server\n"
        "  smb ports = " + std::to_string(port) + "\n"
        "  interfaces = 127.0.0.1\n"
        "  bind interfaces only = yes\n"
        "  server min protocol = NT1\n"
        "  ntlm auth = yes\n"
        "  private dir = " + d + "/private\n"
        "  lock directory = " + d + "/lock\n"
        "  state directory = " + d + "/state\n"
        "  cache directory = " + d + "/cache\n"
        "  pid directory = " + d + "/pid\n"
        "  ncalrpc dir = " + d + "/state/ncalrpc\n"
        "  log file = " + d + "/log/smbd.log\n"
        "  passdb backend = tdbsam:" + d + "/private/passdb.tdb\n"
        "  map to guest = Bad User\n"
        "  guest account = nobody\n"
        "  disable spoolss = yes\n"
        "  load printers = no\n"
        "  printcap name = /dev/null\n"
        "[" + options.share + "]\n"
        "  path = " + options.path + "\n"
        "  read only = yes\n" +
        (options.user.empty() ? "  guest ok = yes\n" : "  valid users = " + options.user + "\n");
    write_file(d + "/smb.conf", config);
    // The user goes into the password database the configuration names, again with each try.
    if (!options.user.empty()) add_user(d, options.user);
    // -F keeps smbd in the foreground and --no-process-group keeps it in the group it was started
    // in. --debug-stdout sends its log to the output file at debug level 1.
    return {"smbd", "-F", "--no-process-group", "--debug-stdout", "-d", "1", "-s", d + "/smb.conf"};
  };
  listening_peer_t started = start_listening_peer("smbd", argv_for, d + "/output.log");
  port_ = started.port;
  process_ = std::move(started.process);
}

// dir_ is declared first, so the directory still exists while the process is stopped.
samba_t::~samba_t() { process_.stop(); }

std::string samba_t::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string samba_t::log() const { return read_log(dir_ / "output.log"); }

}  // namespace kst_testing
