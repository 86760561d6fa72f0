// Backups of a small repository: what each area and product list packs (checked with unzip and
// byte for byte), the old copies kept, and failures that leave no backup behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "log_lines.h"
#include "repository/repository_dir.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/random/random.h"

namespace server::repository {
namespace {

using testing::repository_dir_t;

// Fixed revision numbers for the fixture; the product tests take theirs from testing instead.
const std::string R1 = "12020210401000000";
const std::string R2 = "12020210402000000";
const std::string R3 = "12020210403000000";

// The regular files under `root` by their paths relative to it, with their contents.
std::map<std::string, std::string> files_under(const std::string& root) {
  std::map<std::string, std::string> out;
  runtime::directory_t::iterate_tree(
      runtime::lstr_t(root), false,
      [&](const runtime::file_t& file) {
        // substr(root.size() + 1) strips the root and its slash, and only regular files are
        // recorded. Directories go to the empty second callback.
        if (file.is_file()) out[file.full_path().substr(root.size() + 1)] = kst_testing::read_file(file.full_path());
      },
      [](const runtime::file_t&) {});
  return out;
}

// Gives the names directly inside dir, in the order the listing returns them.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  const runtime::directory_t listing{runtime::lstr_t(dir)};
  for (const runtime::file_t* item : listing.files) out.push_back(item->get_name());
  return out;
}

// Runs the command as a child process and gives its exit status; 0 means success.
int run(const std::vector<std::string>& argv) { return kst_testing::child_process_t(argv).wait(); }

class Backup : public ::testing::Test {
 protected:
  // The fixture builds three products: 20-kstcs with stable, plain and current revisions;
  // 10-kstbases with neither current nor stable; and 70-kstextra with only a current one. Stray
  // files sit at the top level and in 20-kstcs.
  Backup() {
    repo_.file(".url", "/upn");
    repo_.file(".auth", "basic\nuser\nsecret\n");
    repo_.file("notes.txt", "not a settings file");
    // A stable, a plain and a current revision, and product files of every kind.
    for (const char* name : {".description", ".rev-to-keep", ".cache", ".state-http", ".state-diff", ".state-kscp",
                             "stray.txt"}) {
      repo_.file(std::string("20-kstcs/") + name, std::string("content of ") + name);
    }
    repo_.revision("20-kstcs", R1, 2, {".stable"});
    repo_.revision("20-kstcs", R2, 2);
    repo_.revision("20-kstcs", R3, 3, {".current"});
    // A file two levels down checks that nested directories are packed.
    repo_.file("20-kstcs/" + R3 + "/bin/deep/er/file.txt", "a file two directories down");
    // Neither current nor stable.
    repo_.file("10-kstbases/.description", "Bases");
    repo_.revision("10-kstbases", R1, 1);
    repo_.revision("10-kstbases", R2, 1);
    repo_.revision("70-kstextra", R1, 1, {".current"});
    repository_ = repo_.open(true);
  }

  // The files of the repository under these paths (files or directories), relative to it.
  std::map<std::string, std::string> expected(const std::vector<std::string>& roots) const {
    // A root matches itself or anything under "root/". So "10-kstbases" takes
    // "10-kstbases/.description" but would not take "10-kstbases2/x".
    std::map<std::string, std::string> all = files_under(repo_.path());
    std::map<std::string, std::string> out;
    for (const auto& [name, content] : all) {
      for (const std::string& root : roots) {
        if (name == root || name.compare(0, root.size() + 1, root + "/") == 0) out[name] = content;
      }
    }
    return out;
  }

  // The one backup of the directory, tested and unpacked.
  std::map<std::string, std::string> unpacked(const std::string& dir) const {
    const std::vector<std::string> names = names_in(dir);
    // Exactly one backup must be present.
    EXPECT_EQ(names.size(), 1u);
    if (names.size() != 1) return {};
    // The expected length of 21 matches the dated names used below, such as
    // "20200101000000001.zip".
    EXPECT_EQ(names[0].size(), 21u) << names[0];
    const std::string zip = dir + "/" + names[0];
    // unzip -tq checks the archive's integrity before it is unpacked.
    EXPECT_EQ(run({"unzip", "-tq", zip}), 0);
    kst_testing::temp_dir_t out("kst-unpacked");
    EXPECT_EQ(run({"unzip", "-q", zip, "-d", out.path()}), 0);
    return files_under(out.path());
  }

  repository_dir_t repo_;
  std::unique_ptr<repository_t> repository_;
};

TEST_F(Backup, AreasAndProducts) {
  const std::vector<std::string> settings = {".auth", ".url"};
  const std::vector<std::string> cs_controls = {"20-kstcs/.description", "20-kstcs/.rev-to-keep"};
  const std::vector<std::string> cs_states = {"20-kstcs/.cache", "20-kstcs/.state-http", "20-kstcs/.state-diff",
                                              "20-kstcs/.state-kscp"};
  const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  struct row_t {
    const char* title;
    repository_t::backup_area_t area;
    strings_t products;
    std::vector<std::string> roots;
  };
  // "everything" packs all revisions. The current area keeps stable and current revisions, or the
  // last one where neither exists (R2 of 10-kstbases). The settings area drops state files and
  // revisions. A product name that differs only in case selects nothing beyond the settings.
  const row_t rows[] = {
      {"everything", repository_t::backup_all, {},
       join({settings, cs_controls, cs_states,
             {"10-kstbases", "20-kstcs/" + R1, "20-kstcs/" + R2, "20-kstcs/" + R3, "70-kstextra"}})},
      {"current and stable revisions, else the last", repository_t::backup_current, {},
       join({settings, cs_controls, cs_states,
             {"10-kstbases/.description", "10-kstbases/" + R2, "20-kstcs/" + R1, "20-kstcs/" + R3,
              "70-kstextra/" + R1}})},
      {"settings only", repository_t::backup_settings, {}, join({settings, cs_controls, {"10-kstbases/.description"}})},
      {"one product", repository_t::backup_all, {"10-kstbases"}, join({settings, {"10-kstbases"}})},
      {"no such product", repository_t::backup_current, {"20-kstCS"}, settings},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.title);
    kst_testing::temp_dir_t backups("kst-backups");
    // The nested "new/dir" does not exist beforehand, so the backup must create the path.
    EXPECT_TRUE(repository_->backup(backups / "new/dir", 0, row.products, row.area));
    EXPECT_EQ(unpacked(backups / "new/dir"), expected(row.roots));
  }
}

TEST_F(Backup, TheSelectionIsLoggedAndEveryFormOfTheLocationGivesTheSameNames) {
  const std::map<std::string, std::string> cs =
      expected({".auth", ".url", "20-kstcs/.description", "20-kstcs/.rev-to-keep", "20-kstcs/.cache",
                "20-kstcs/.state-http", "20-kstcs/.state-diff", "20-kstcs/.state-kscp", "20-kstcs/" + R1,
                "20-kstcs/" + R3});
  // The parent of the repository is used to build a doubled-slash form and, after chdir, a
  // relative form.
  const std::string parent = repo_.path().substr(0, repo_.path().rfind('/'));
  for (const std::string& location : {repo_.path() + "/", parent + "//repo", std::string("./repo/")}) {
    SCOPED_TRACE(location);
    kst_testing::temp_dir_t backups("kst-backups");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(parent.c_str()), 0);
    repository_t repository(repo_.host(), location, nullptr, nullptr, true);
    const bool written = repository.backup(backups.path(), 0, {"20-kstcs"}, repository_t::backup_current);
    // The working directory is restored before any EXPECT, so a failed check cannot leave later
    // tests in the parent directory.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(written);
    EXPECT_EQ(unpacked(backups.path()), cs);
  }

  kst_testing::temp_dir_t backups("kst-backups");
  testing::log_lines_t log;
  EXPECT_TRUE(repository_->backup(backups.path(), 0, {"20-kstcs"}, repository_t::backup_current));
  EXPECT_TRUE(log.has("Entry \"" + repo_.path() + "/10-kstbases\" excluded from repository backup"));
  EXPECT_TRUE(log.has("Entry \"" + repo_.path() + "/20-kstcs/stray.txt\" excluded from repository backup"));
  EXPECT_TRUE(log.has("Entry \"" + repo_.path() + "/20-kstcs/" + R2 + "\" excluded from repository backup"));
  EXPECT_TRUE(log.has("Entry \"" + repo_.path() + "/20-kstcs/" + R3 + "\" included into repository backup"));
  // notes.txt at the top level is not even mentioned in the log.
  EXPECT_FALSE(log.has("notes.txt"));
  // The settings files hold credentials: the backup is the owner's alone.
  EXPECT_EQ(runtime::file_t(runtime::lstr_t(backups / names_in(backups.path()).at(0))).mode() & 0777, 0600);
}

// The newly written backup counts toward keep. With 5 old copies and keep 3, the 2 newest old ones
// stay; keep 1 leaves only the new one. Keep 0 and keep 9 leave all old copies.
TEST_F(Backup, OldCopiesKept) {
  struct row_t {
    unsigned keep;
    std::vector<std::string> old_left;
  };
  const std::vector<std::string> old = {"20200101000000001.zip", "20200101000000002.zip", "20200101000000003.zip",
                                        "20200101000000004.zip", "20200101000000005.zip"};
  // Names of other forms and a directory of the dated form are never touched and not counted.
  const std::vector<std::string> others = {"20200101000000000.zip", "20200101000000006.zip.part", "notes.zip"};
  const row_t rows[] = {
      {0, old},
      {3, {old[3], old[4]}},
      {1, {}},
      {9, old},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.keep);
    kst_testing::temp_dir_t backups("kst-backups");
    for (const std::string& name : old) kst_testing::write_file(backups / name, "old backup");
    // A directory carrying a dated name must survive, just like the other forms.
    runtime::file::create_path(backups / others[0], 0755);
    kst_testing::write_file(backups / others[1], "part");
    kst_testing::write_file(backups / others[2], "notes");
    EXPECT_TRUE(repository_->backup(backups.path(), row.keep, {}, repository_t::backup_settings));

    std::vector<std::string> names = names_in(backups.path());
    for (const std::string& name : others) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
      names.erase(std::remove(names.begin(), names.end(), name), names.end());
    }
    ASSERT_FALSE(names.empty());
    // Relies on the listing order putting the just-written backup last among the dated names.
    const std::string written = names.back();  // the newest
    names.pop_back();
    EXPECT_EQ(names, row.old_left);
    EXPECT_EQ(run({"unzip", "-tq", backups / written}), 0);
  }
}

// With keep 1, the copy dated far ahead is removed, and the one just written stays.
TEST_F(Backup, TheNewCopyStaysWhenAnOldOneCarriesALaterTime) {
  kst_testing::temp_dir_t backups("kst-backups");
  kst_testing::write_file(backups / "99990101000000000.zip", "a backup from a clock set too far");
  EXPECT_TRUE(repository_->backup(backups.path(), 1, {}, repository_t::backup_settings));
  const std::vector<std::string> names = names_in(backups.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0], "99990101000000000.zip");
}

TEST_F(Backup, ABackupThatFailsLeavesNoZipAndKeepsTheOldOnes) {
  testing::log_lines_t log;
  kst_testing::temp_dir_t backups("kst-backups");
  kst_testing::write_file(backups / "blocked", "a file where the backup directory would be");
  // A file standing where a directory is needed makes path creation fail; the call returns false
  // and logs FTL.
  EXPECT_FALSE(repository_->backup(backups / "blocked/dir", 1, {}, repository_t::backup_all));
  EXPECT_TRUE(log.has("FTL Unable to backup repository because of "));
  EXPECT_TRUE(log.has("unable to create path to backup file \"" + backups.path() + "/blocked/dir\" because of"));

  // A file system that takes no more than 64 KiB per file: the zip cannot be written.
  std::string noise(256 * 1024, '\0');
  // Random bytes, so compression cannot bring the zip under the 64 KiB limit.
  ASSERT_TRUE(runtime::random::cprng_rand(noise.data(), static_cast<int>(noise.size())));
  repo_.file("70-kstextra/" + R1 + "/bin/noise.bin", noise);
  kst_testing::write_file(backups / "20200101000000001.zip", "old backup");
  kst_testing::write_file(backups / "20200101000000002.zip", "old backup");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored so that going over the size limit makes the write fail rather than end the
  // process.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = repository_->backup(backups.path(), 1, {}, repository_t::backup_all);
  // The limit and the handler are restored before any expectation runs.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  // No partial zip remains, and keep 1 removed none of the old copies because the backup failed.
  EXPECT_EQ(names_in(backups.path()),
            (std::vector<std::string>{"20200101000000001.zip", "20200101000000002.zip", "blocked"}));
  EXPECT_TRUE(log.has("FTL Unable to backup repository because of "));
}

}  // namespace
}  // namespace server::repository
