#include "loader/directories.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>

#include "loader/config.h"
#include "loader/converters.h"
#include "loader/settings_files.h"
#include "runtime/fs/file.h"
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

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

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
    loader::config = loader::config_t();
    if (saved_temp_)
      ::setenv("TEMP", saved_temp_->c_str(), 1);
    else
      ::unsetenv("TEMP");
  }

  kst_testing::temp_dir_t dir_{"kst-derevoved-dirs"};
  std::optional<std::string> saved_temp_;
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
    loader::prepare_directories();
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
    fs::remove_all(r.work_dir);
  }

  // A listing run works in a fresh private directory and never touches the download path.
  loader::config.show_products = true;
  loader::config.archive = true;
  loader::config.download_path = dir_ / "listing";
  loader::prepare_directories();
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
  loader::prepare_directories();
  EXPECT_EQ(names_in(etc), (std::vector<std::string>{"A.UPUB", "b.upub"}));

  const std::pair<std::string, std::string> failures[] = {
      {"", "Update key is not specified"},
      {dir_ / "keys/c.txt", "Update key not found"},
      {dir_ / "none.upub", "Update key not found"},
      {dir_ / "tmp", "Update key not found"},  // a directory without a key
  };
  for (const auto& [key, message] : failures) {
    loader::config.update_key = key;
    EXPECT_EQ(what_of(loader::prepare_directories), message);
    // A failed preparation takes its work directory away again.
    EXPECT_FALSE(fs::exists(dir_ / "repo/.server")) << message;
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
    EXPECT_EQ(what_of(loader::prepare_directories), c.error);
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
  EXPECT_EQ(what_of(loader::prepare_directories).rfind("unable to open file \"" + missing + "\"", 0), 0u);
}

// Only a work directory the program made (or an empty one) is cleared away.
TEST_F(Directories, LeftoverWorkDirectories) {
  loader::config.download_path = dir_ / "repo";
  const std::string work = dir_ / "repo/.server";
  loader::prepare_directories();
  kst_testing::write_file(work + "/var/leftover", "x");
  loader::prepare_directories();
  EXPECT_FALSE(fs::exists(work + "/var/leftover"));

  fs::remove_all(work);
  fs::create_directories(work);
  loader::prepare_directories();
  EXPECT_TRUE(fs::exists(work + "/etc/update.upub"));

  fs::remove_all(work);
  fs::create_directories(work);
  kst_testing::write_file(work + "/mine", "user's");
  EXPECT_EQ(what_of(loader::prepare_directories),
            "Directory \"" + work + "\" was not made by kstderevoved: it is left as it is");
  EXPECT_EQ(names_in(work), std::vector<std::string>{"mine"});

  fs::remove_all(work);
  kst_testing::write_file(work, "a file");
  EXPECT_NE(what_of(loader::prepare_directories), "");
  EXPECT_EQ(kst_testing::read_file(work), "a file");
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
  {
    const loader::settings_files_t files;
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

  // Empty settings write nothing, but ".auth" is always there.
  c = loader::config_t();
  c.download_dir = dir_ / "repo";
  c.update_url.clear();
  c.update_version.clear();
  c.servers.clear();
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
