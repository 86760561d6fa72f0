#include "loader/directories.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>

#include "loader/config.h"
#include "loader/converters.h"
#include "loader/settings_files.h"
#include "program_runner.h"
#include "runtime/fs/file.h"
#include "runtime/fs/seams.h"
#include "server/repository/settings/settings_files.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : ~0u;
}

std::string what_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Writes a file, making the directories above it.
void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  kst_testing::write_file(path, content);
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The changes made to the entries of watched directories, in order: "+name" created,
// ">name" renamed into it, "-name" removed, "-" the directory itself removed.
class watch_t {
 public:
  watch_t() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~watch_t() { ::close(fd_); }
  void add(const std::string& dir) {
    ASSERT_GE(inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF), 0);
  }
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    alignas(inotify_event) char buffer[65536];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        const std::string name = event->len != 0 ? event->name : "";
        if (event->mask & IN_CREATE) out.push_back("+" + name);
        if (event->mask & IN_MOVED_TO) out.push_back(">" + name);
        if (event->mask & (IN_DELETE | IN_DELETE_SELF)) out.push_back("-" + name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return out;
  }

 private:
  int fd_;
};

class Directories : public ::testing::Test {
 protected:
  void SetUp() override {
    loader::config = loader::config_t();
    kst_testing::write_file(dir_ / "update.upub", "key", 0600);
    loader::config.update_key = dir_ / "update.upub";
    // Listing runs make their work directory in the system's temporary directory.
    if (const char* temp = std::getenv("TEMP")) saved_temp_ = temp;
    fs::create_directory(dir_ / "tmp");
    ::setenv("TEMP", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    held_.reset();
    loader::config = loader::config_t();
    if (saved_temp_)
      ::setenv("TEMP", saved_temp_->c_str(), 1);
    else
      ::unsetenv("TEMP");
  }

  // Prepares the directories and holds them until the next call or the end of the test; the
  // text of the failure, or "".
  std::string prepare() {
    held_.reset();
    try {
      held_.emplace(loader::prepare_directories());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  kst_testing::temp_dir_t dir_{"kst-derevoved-dirs"};
  std::optional<std::string> saved_temp_;
  std::optional<loader::run_directories_t> held_;
};

TEST_F(Directories, LayoutOfEachKindOfRun) {
  struct case_t {
    int mode;
    bool archive;
    bool show_products;
    std::string path;  // relative to the test directory
    std::string download_path, work, download, pack;  // expected; "" for pack: none
  };
  const std::string d = dir_.path();
  const case_t cases[] = {
      {loader::mode_repository, false, false, "repo", d + "/repo", d + "/repo/.server", d + "/repo", ""},
      {loader::mode_mirror, false, false, "upn", d + "/upn", d + "/upn/.server", d + "/upn/12.00", ""},
      {loader::mode_repository, true, false, "out", d + "/out/repository.zip", d + "/out/.server",
       d + "/out/.server/repository", d + "/out/.server/repository"},
      {loader::mode_mirror, true, false, "out", d + "/out/mirror.zip", d + "/out/.server",
       d + "/out/.server/repository/12.00", d + "/out/.server/repository"},
      {loader::mode_repository, true, false, "z/OUT.ZIP", d + "/z/OUT.ZIP", d + "/z/.server",
       d + "/z/.server/repository", d + "/z/.server/repository"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.path);
    loader::config.mode = c.mode;
    loader::config.archive = c.archive;
    loader::config.download_path = dir_ / c.path;
    ASSERT_EQ(prepare(), "");
    const loader::config_t& r = loader::config;
    EXPECT_EQ(r.download_path, c.download_path);
    EXPECT_EQ(r.work_dir, c.work);
    EXPECT_EQ(r.etc_dir, c.work + "/etc");
    EXPECT_EQ(r.var_dir, c.work + "/var");
    EXPECT_EQ(r.download_dir, c.download);
    EXPECT_EQ(r.pack_dir, c.pack);
    EXPECT_TRUE(fs::is_directory(r.var_dir));
    EXPECT_TRUE(fs::is_directory(r.download_dir));
    // The key keeps its mode.
    EXPECT_EQ(mode_of(r.etc_dir + "/update.upub"), 0600u);
    // The destination is locked, in archive runs the directory of the zip file. The work
    // directory and the lock live as long as their holder.
    const std::string lock = fs::path(c.work).parent_path() / ".kstderevoved.lock";
    EXPECT_TRUE(fs::exists(lock));
    held_.reset();
    EXPECT_FALSE(fs::exists(r.work_dir));
    EXPECT_FALSE(fs::exists(lock));
  }

  // A listing run works in a fresh private directory and never touches the download path.
  loader::config.show_products = true;
  loader::config.archive = true;
  loader::config.download_path = dir_ / "listing";
  ASSERT_EQ(prepare(), "");
  const loader::config_t& r = loader::config;
  EXPECT_EQ(r.download_path, dir_ / "listing");
  EXPECT_FALSE(fs::exists(dir_ / "listing"));
  EXPECT_EQ(fs::path(r.work_dir).parent_path(), dir_ / "tmp");
  EXPECT_EQ(mode_of(r.work_dir), 0700u);
  EXPECT_EQ(r.download_dir, r.work_dir + "/repository");
  EXPECT_EQ(r.pack_dir, r.download_dir);
  EXPECT_TRUE(fs::exists(r.etc_dir + "/update.upub"));
}

TEST_F(Directories, UpdateKeys) {
  loader::config.download_path = dir_ / "repo";
  const std::string etc = dir_ / "repo/.server/etc";

  fs::create_directories(dir_ / "keys");
  kst_testing::write_file(dir_ / "keys/A.UPUB", "a");
  kst_testing::write_file(dir_ / "keys/b.upub", "b");
  kst_testing::write_file(dir_ / "keys/c.txt", "c");
  loader::config.update_key = dir_ / "keys";
  ASSERT_EQ(prepare(), "");
  EXPECT_EQ(names_in(etc), (std::vector<std::string>{"A.UPUB", "b.upub"}));

  const std::pair<std::string, std::string> failures[] = {
      {"", "Update key is not specified"},
      {dir_ / "keys/c.txt", "Update key not found"},
      {dir_ / "none.upub", "Update key not found"},
      {dir_ / "tmp", "Update key not found"},  // a directory without a key
  };
  for (const auto& [key, message] : failures) {
    loader::config.update_key = key;
    EXPECT_EQ(prepare(), message);
    // A failed preparation takes its work directory and its lock away again.
    EXPECT_FALSE(fs::exists(dir_ / "repo/.server")) << message;
    EXPECT_FALSE(fs::exists(dir_ / "repo/.kstderevoved.lock")) << message;
  }
}

TEST_F(Directories, CertificateBundlesOfTlsProtocols) {
  fs::create_directories(dir_ / "bundles");
  kst_testing::write_file(dir_ / "bundles/HTTP-Root-Certs.PEM", "roots");
  kst_testing::write_file(dir_ / "bundles/http-root-certs.clr", "crl");
  kst_testing::write_file(dir_ / "own.pem", "own");
  const std::string etc = dir_ / "repo/.server/etc";
  struct case_t {
    std::string proto, cert_mode, cert_file, revoked;
    std::string error;              // expected failure, or ""
    std::string kept_cert_file;     // the certificate setting afterwards
    std::vector<std::string> etc;   // what etc holds besides the key
  };
  const std::string missing = dir_ / "missing.pem";
  const case_t cases[] = {
      // Nothing is checked or copied without TLS.
      {"http", "valid", missing, missing, "", missing, {}},
      {"https", "any", missing, "", "", "", {}},
      {"https", "valid", dir_ / "bundles", dir_ / "bundles", "", "", {"http-root-certs.clr", "http-root-certs.pem"}},
      {"ftps", "kestrel", dir_ / "own.pem", "", "", "", {"http-update-certs.pem"}},
      {"sftp", "custom", dir_ / "own.pem", "", "", dir_ / "own.pem", {}},
      {"https", "custom", dir_ / "bundles", "", "Trusted certificates file not found", "", {}},
      {"https", "kestrel", dir_ / "bundles", "", "Trusted certificates file not found", "", {}},
      {"https", "valid", dir_ / "own.pem", dir_ / "tmp", "Revoked certificates file not found", "", {}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.proto + " " + c.cert_mode + " " + c.cert_file);
    loader::config.download_path = dir_ / "repo";
    loader::config.proto = loader::to_proto(c.proto);
    loader::config.cert_mode = loader::to_cert_mode(c.cert_mode);
    loader::config.cert_file = c.cert_file;
    loader::config.cert_revoked = c.revoked;
    EXPECT_EQ(prepare(), c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(loader::config.cert_file, c.kept_cert_file);
    std::vector<std::string> expected = c.etc;
    expected.push_back("update.upub");
    EXPECT_EQ(names_in(etc), expected);
  }
  // A missing bundle named as a file is the error of its copy.
  loader::config.cert_mode = loader::to_cert_mode("valid");
  loader::config.cert_file = missing;
  loader::config.cert_revoked.clear();
  EXPECT_EQ(prepare().rfind("unable to open file \"" + missing + "\"", 0), 0u);
}

// What a run killed at any moment leaves of its work directory is taken over by the next run;
// a directory of that name that the program did not make is left as it is.
TEST_F(Directories, LeftoverWorkDirectories) {
  loader::config.download_path = dir_ / "repo";
  const std::string repo = dir_ / "repo";
  const std::string work = repo + "/.server";
  const std::string marker = "/.kstderevoved-work";
  // A run's work directory and lock file as a kill in the middle of the run leaves them.
  const auto killed_run = [&] {
    put(work + marker, "");
    put(work + "/etc/update.upub", "key");
    put(work + "/var/.cache/00/partial.http", "x");
    put(repo + "/.kstderevoved.lock", "");
  };
  const std::string not_ours = "Directory \"" + work + "\" was not made by kstderevoved: it is left as it is";
  const struct {
    const char* left;
    std::function<void()> leaving;
    std::string error;
    std::vector<std::string> kept;  // what the repository directory holds after the run
  } cases[] = {
      {"a work directory in use", killed_run, "", {}},
      // Killed while it removed its work directory: the marker goes last.
      {"a work directory half removed",
       [&] {
         killed_run();
         fs::remove_all(work + "/etc");
       },
       "", {}},
      {"an empty work directory", [&] { fs::create_directories(work); }, "", {}},
      // Killed while it made its work directory: it gets its name with the marker in it.
      {"a work directory under its temporary name",
       [&] {
         fs::create_directories(work + ".Ab3dE9");
         put(work + ".zZ09xy" + marker, "");
       },
       "", {}},
      {"the user's directories beside it",
       [&] {
         put(work + ".mine12/notes", "user's");
         fs::create_directories(work + ".notes");
       },
       "", {".server.mine12", ".server.notes"}},
      {"the user's directory", [&] { put(work + "/mine", "user's"); }, not_ours, {".server"}},
      {"the user's file", [&] { put(work, "a file"); }, not_ours, {".server"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    fs::remove_all(repo);
    c.leaving();
    const auto left = derevoved_testing::snapshot(repo);
    EXPECT_EQ(prepare(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(names_in(work), (std::vector<std::string>{".kstderevoved-work", "etc", "var"}));
      EXPECT_TRUE(fs::is_empty(work + "/var"));
    } else {
      EXPECT_EQ(derevoved_testing::snapshot(repo), left);
    }
    held_.reset();
    EXPECT_EQ(names_in(repo), c.kept);
  }
}

// A work directory is never seen under its name without its marker: it gets its name by a
// rename with the marker in it, and it is removed with the marker last.
TEST_F(Directories, WorkDirectoryCarriesItsMarkerAllItsLife) {
  const std::string repo = dir_ / "repo";
  const std::string work = repo + "/.server";
  fs::create_directories(repo);
  watch_t made;
  made.add(repo);
  loader::create_work_directory(work);
  const std::vector<std::string> creation = made.changes();
  ASSERT_EQ(creation.size(), 2u);
  EXPECT_EQ(creation[0].substr(0, 9), "+.server.");
  EXPECT_EQ(creation[0].size(), 15u);
  EXPECT_EQ(creation[1], ">.server");
  EXPECT_EQ(names_in(work), std::vector<std::string>{".kstderevoved-work"});
  EXPECT_EQ(mode_of(work), 0700u);

  // The marker itself is made at once under its name.
  const std::string marked = repo + "/marked";
  fs::create_directories(marked);
  watch_t marking;
  marking.add(marked);
  loader::mark_work_directory(marked);
  EXPECT_EQ(marking.changes(), std::vector<std::string>{"+.kstderevoved-work"});

  put(work + "/etc/update.upub", "key");
  put(work + "/var/.cache/00/file", "x");
  put(work + "/zz", "sorted after the marker");
  watch_t removed;
  removed.add(work);
  loader::discard_work_directory(work);
  EXPECT_EQ(removed.changes(), (std::vector<std::string>{"-etc", "-var", "-zz", "-.kstderevoved-work", "-"}));
  EXPECT_EQ(names_in(repo), std::vector<std::string>{"marked"});
}

// One run at a time in a destination: while a run holds it, another is refused before it
// touches anything there. The lock file goes when the run ends.
TEST_F(Directories, OneRunAtATimeInADestination) {
  const std::string repo = dir_ / "repo";
  loader::config.download_path = repo;
  ASSERT_EQ(prepare(), "");
  const auto before = derevoved_testing::snapshot(repo);
  EXPECT_EQ(before.count(".kstderevoved.lock"), 1u);
  try {
    const loader::run_directories_t second = loader::prepare_directories();
    ADD_FAILURE() << "a second run in the same destination";
  } catch (const exceptions_namespace::destination_busy_exception::shell& e) {
    EXPECT_EQ(std::string(e.what()), "Directory \"" + repo + "\" is in use by another run of kstderevoved");
  }
  EXPECT_EQ(derevoved_testing::snapshot(repo), before);
  held_.reset();
  EXPECT_TRUE(fs::is_empty(repo));
  EXPECT_EQ(prepare(), "");

  // A listing run locks nothing and works beside a download run.
  loader::config_t listing = loader::config;
  listing.show_products = true;
  std::swap(listing, loader::config);
  const loader::run_directories_t listed = loader::prepare_directories();
  std::swap(listing, loader::config);
  EXPECT_TRUE(fs::exists(listing.etc_dir + "/update.upub"));
}

TEST_F(Directories, TemporaryPaths) {
  const std::string made = loader::make_temp_path(dir_.path(), 1);
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_EQ(fs::path(made).filename().string().find_first_not_of("abcdefghijklmnopqrstuvwxy"), std::string::npos);
  EXPECT_EQ(fs::path(made).filename().string().size(), 8u);

  kst_testing::write_file(dir_ / "file", "");
  EXPECT_EQ(what_of([&] { loader::make_temp_path(dir_ / "file", 128); }),
            "Unable to create temporary path: " + (dir_ / "file") + " is not a directory");
  EXPECT_EQ(what_of([&] { loader::make_temp_path(dir_.path(), 0); }),
            "Unable to create temporary path in " + dir_.path() + " after 0 retries");
}

TEST_F(Directories, SettingsFilesLiveAsLongAsTheirObject) {
  loader::config_t& c = loader::config;
  c.download_dir = dir_ / "repo";
  fs::create_directories(c.download_dir);
  c.proto = loader::to_proto("sftp");
  c.update_url = "/upd";
  c.cdn = false;
  c.servers = {"a.example", "b.example:8080"};
  c.auth_user = "user";
  c.auth_password = "pass word";
  c.cert_revoked = "/r.clr";
  c.ssh_mode = loader::to_ssh_mode("pubkey");
  c.ssh_prikey = "/id";
  // What a run killed while it wrote them left.
  kst_testing::write_file(c.download_dir + "/.auth.tmp-AbCd1234", "any\nuser\n");
  kst_testing::write_file(c.download_dir + "/.version.tmp-9zY8xW7v", "1");
  // Files of this run alone: nothing waits for them to reach the disk.
  static int syncs;
  syncs = 0;
  const auto system_sync = runtime::fs::seams::set_sync([](int fd) {
    ++syncs;
    return ::fdatasync(fd);
  });
  {
    const loader::settings_files_t files;
    runtime::fs::seams::set_sync(system_sync);
    EXPECT_EQ(syncs, 0);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {".proto", "sftp"},           {".url", "/upd"},
        {".version", "12.00"},        {".cdn-mode", "off"},
        {".servers", "a.example\nb.example:8080"},
        {".auth", "any\nuser\npass word\n"},
        {".cert-mode", "kestrel"},    {".cert-revoked", "/r.clr"},
        {".ssh-mode", "pubkey"},      {".ssh-prikey", "/id"},
    };
    ASSERT_EQ(files.paths().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(files.paths()[i], c.download_dir + "/" + expected[i].first);
      EXPECT_EQ(kst_testing::read_file(files.paths()[i]), expected[i].second);
    }
    EXPECT_EQ(mode_of(c.download_dir + "/.auth"), 0600u);
  }
  EXPECT_TRUE(fs::is_empty(c.download_dir));

  // Empty settings write nothing, but ".auth" is always there. What a killed run left of
  // settings this run does not have goes, so that its readers never take them for this run's.
  c = loader::config_t();
  c.download_dir = dir_ / "repo";
  c.update_url.clear();
  c.update_version.clear();
  c.servers.clear();
  for (const char* left : {".url", ".version", ".servers", ".cert-file", ".cert-revoked", ".ssh-pubkey", ".ssh-prikey"})
    kst_testing::write_file(c.download_dir + "/" + left, "left by a killed run");
  const loader::settings_files_t files;
  EXPECT_EQ(names_in(c.download_dir),
            (std::vector<std::string>{".auth", ".cdn-mode", ".cert-mode", ".proto", ".ssh-mode"}));
  EXPECT_EQ(kst_testing::read_file(c.download_dir + "/.auth"), "any\n\n\n");
}

// What the settings files hold, the repository reads back as it was written: values without
// the white space at their ends that its readers would trim, no empty server. A setting that
// would not read back the same is refused before any file is written.
TEST_F(Directories, SettingsFilesReadBackAsWritten) {
  loader::config_t& c = loader::config;
  c.download_dir = dir_ / "repo";
  fs::create_directories(c.download_dir);
  c.update_url = " /upd/path?x=1\t";
  c.servers = {"\n  a.example\n  ", "", "b.example:8080"};
  c.auth_user = "user name";
  c.auth_password = " pass # word\nsecond line";
  c.cert_mode = loader::to_cert_mode("custom");
  c.cert_file = "/etc/c file.pem";
  {
    const loader::settings_files_t files;
    const auto file = [&](const char* name) { return runtime::file_t(runtime::lstr_t(c.download_dir + "/" + name)); };
    EXPECT_EQ(kst_testing::read_file(c.download_dir + "/.url"), "/upd/path?x=1");
    std::string url;
    server::repository::utils::load_setting_file(file(".url"), "URL", url);
    EXPECT_EQ(url, "/upd/path?x=1");
    EXPECT_EQ(kst_testing::read_file(c.download_dir + "/.servers"), "a.example\nb.example:8080");
    std::deque<std::string> servers;
    server::repository::utils::load_servers_file(file(".servers"), servers);
    EXPECT_EQ(servers, (std::deque<std::string>{"a.example", "b.example:8080"}));
    server::repository::auth_settings_t auth;
    server::repository::utils::load_auth_file(file(".auth"), auth);
    ASSERT_TRUE(auth.user && auth.password);
    EXPECT_EQ(*auth.user, c.auth_user);
    EXPECT_EQ(*auth.password, c.auth_password);
    server::repository::connopts_t options;
    server::repository::utils::load_connopts_cert_file(file(".cert-file"), options);
    EXPECT_EQ(options.cert_file, c.cert_file);
  }

  const std::string invalid = "Invalid value for settings file ";
  const std::string password = "Invalid password for settings file .auth";
  const std::vector<std::pair<std::function<void(loader::config_t&)>, std::string>> refused = {
      {[](loader::config_t& s) { s.update_url = "/upd#fragment"; }, invalid + ".url \"/upd#fragment\""},
      {[](loader::config_t& s) { s.update_version = "12.00\n11.00"; }, invalid + ".version \"12.00\n11.00\""},
      {[](loader::config_t& s) { s.cert_file = "/etc/a\nb"; }, invalid + ".cert-file \"/etc/a\nb\""},
      {[](loader::config_t& s) { s.ssh_prikey = "/keys#1/id"; }, invalid + ".ssh-prikey \"/keys#1/id\""},
      {[](loader::config_t& s) { s.servers = {"a.example\rb.example"}; },
       invalid + ".servers \"a.example\rb.example\""},
      {[](loader::config_t& s) { s.auth_user = "user\nname"; }, invalid + ".auth \"user\nname\""},
      {[](loader::config_t& s) {
         s.auth_user.clear();
         s.auth_password = "secret";
       },
       password},
      {[](loader::config_t& s) { s.auth_password = "\nsecret"; }, password},
      {[](loader::config_t& s) { s.auth_password = "secret\t"; }, password},
  };
  for (const auto& [change, message] : refused) {
    c = loader::config_t();
    c.download_dir = dir_ / "repo";
    c.auth_user = "user";
    change(c);
    EXPECT_EQ(what_of([] { const loader::settings_files_t files; }), message);
    EXPECT_TRUE(fs::is_empty(c.download_dir)) << message;
  }
}

}  // namespace
