/*
 * Tests runtime::zip_all and the runtime::zip::file class by checking their archives with the
 * unzip and zipinfo tools and with runtime::unzip_comment. entry_names lists an archive's entries
 * in stored order through zipinfo -1. make_tree builds a small tree with files at two depths, an
 * empty nested directory and a symbolic link. zip_all_unprivileged runs zip_all in a forked child
 * whose exit status encodes the outcome. The tests cover the entries, comment, mode and entry
 * times written, log lines, empty and missing sources, cleanup after failure, and error texts.
 */
#include "runtime/codecs/zip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codec_test_util.h"
#include "logging/capture.h"
#include "runtime/codecs/unzip.h"
#include "runtime/exceptions/kinds.h"

namespace {

using codec_test::exists;
using codec_test::scratch_dir;
using codec_test::tool_output;
using codec_test::write_file;
using ::testing::HasSubstr;

const char* const k_marker = "=== KESTREL VALID REPOSITORY ZIP ===";

std::vector<std::string> entry_names(const scratch_dir& dir, const std::string& archive) {
  std::istringstream lines(tool_output(dir, {"zipinfo", "-1", archive}));
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  return names;
}

// A small tree: files at two depths, a nested empty directory, a symbolic link.
void make_tree(const std::string& root) {
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/a").c_str(), 0755);
  ::mkdir((root + "/a/b").c_str(), 0755);
  ::mkdir((root + "/c").c_str(), 0755);
  write_file(root + "/top.txt", "top level file\n");
  write_file(root + "/a/inner.bin", codec_test::sample_data(300000, 71));
  write_file(root + "/c/x.txt", "x");
  ::symlink("top.txt", (root + "/link").c_str());
}

TEST(Zip, ZipAllWritesATreeThatIndependentToolsAccept) {
  scratch_dir dir;
  make_tree(dir / "tree");
  runtime::zip_all((dir / "tree").c_str(), (dir / "out.zip").c_str(), k_marker);

  EXPECT_EQ(codec_test::run_tool({"unzip", "-t", "-q", dir / "out.zip"}), 0);
  EXPECT_THAT(tool_output(dir, {"zipinfo", "-z", dir / "out.zip"}), HasSubstr(k_marker));
  // Sorted walk; the nested empty directory gets a record, non-empty ones and links do not.
  EXPECT_THAT(entry_names(dir, dir / "out.zip"),
              ::testing::ElementsAre("a/b/", "a/inner.bin", "c/x.txt", "top.txt"));
  EXPECT_EQ(runtime::unzip_comment((dir / "out.zip").c_str()), k_marker);
  struct stat sb {};
  ASSERT_EQ(::stat((dir / "out.zip").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
}

TEST(Zip, EntryTimesAreTheFileTimesInUtc) {
  scratch_dir dir;
  ::mkdir((dir / "t").c_str(), 0755);
  write_file(dir / "t/f", "data");
  const timeval times[2] = {{1700000000, 0}, {1700000000, 0}};  // 2023-11-14 22:13:20 UTC
  ASSERT_EQ(::utimes((dir / "t/f").c_str(), times), 0);
  runtime::zip_all((dir / "t").c_str(), (dir / "t.zip").c_str(), nullptr);
  // zipinfo -T prints times as date.time; matching the UTC value shows the entry time is not
  // shifted into a local zone.
  EXPECT_THAT(tool_output(dir, {"zipinfo", "-T", dir / "t.zip", "f"}), HasSubstr("20231114.221320"));
}

// The writer's lines are written under "Zip" and the reader's under "UnZip".
TEST(Zip, LinesAreLoggedUnderTheZipSubsystems) {
  scratch_dir dir;
  ::mkdir((dir / "t").c_str(), 0755);
  write_file(dir / "t/f", "data");
  // Captures lines at CRIT by default, at TRACE1 for Zip and at DEBUG3 for UnZip.
  kst_test::captured_lines log("CRIT,Zip:TRACE1,UnZip:DEBUG3");
  runtime::zip_all((dir / "t").c_str(), (dir / "t.zip").c_str(), nullptr);
  runtime::unzip_all((dir / "t.zip").c_str(), (dir / "out").c_str());
  const std::vector<std::string> lines = log.lines();
  using ::testing::Contains;
  using ::testing::StartsWith;
  EXPECT_THAT(lines, Contains(StartsWith("Zip tr0 Create zip file \"" + (dir / "t.zip") + ".")));
  EXPECT_THAT(lines, Contains("Zip tr1 Adding file \"f\" from \"" + (dir / "t/f") + "\" (method=8, level=9)"));
  EXPECT_THAT(lines, Contains(StartsWith("UnZip db3 Extracting file \"f\" (4B, ratio ")));
  EXPECT_THAT(lines, ::testing::Not(Contains(HasSubstr("Packing archive"))));  // DEBUG2 is above the level
}

TEST(Zip, EmptyAndMissingSources) {
  scratch_dir dir;
  ::mkdir((dir / "empty").c_str(), 0755);
  runtime::zip_all((dir / "empty").c_str(), (dir / "empty.zip").c_str(), k_marker);
  // A source that is an empty directory gives one entry named "/".
  EXPECT_THAT(entry_names(dir, dir / "empty.zip"), ::testing::ElementsAre("/"));
  EXPECT_EQ(runtime::unzip_comment((dir / "empty.zip").c_str()), k_marker);

  // An archive without entries, only the comment.
  runtime::zip_all((dir / "missing").c_str(), (dir / "missing.zip").c_str(), k_marker);
  // zipinfo shows the comment, and warns (status 1) that the archive is empty.
  EXPECT_EQ(codec_test::run_tool({"zipinfo", "-z", dir / "missing.zip"}, dir / "info.txt"), 1);
  EXPECT_THAT(codec_test::read_file(dir / "info.txt"), HasSubstr(k_marker));
}

// As root every file is readable, so the packing runs in a child that drops to "nobody".
int zip_all_unprivileged(const std::string& source, const std::string& archive) {
  // Exit codes of the child: 0 for success, 1 for a zip_exception whose message starts with
  // "unable to create ZIP file", 4 for another zip_exception, 5 for any other exception, and 3
  // when dropping privileges fails. _exit keeps the child from running the parent's exit handlers.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    try {
      runtime::zip_all(source.c_str(), archive.c_str(), k_marker);
    } catch (const exceptions_namespace::zip_exception::shell& e) {
      ::_exit(std::string(e.what()).find("unable to create ZIP file") == 0 ? 1 : 4);
    } catch (...) {
      ::_exit(5);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 when the child did not exit normally, for example when it was killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Zip, AnUnreadableFileFailsTheWholeArchive) {
  scratch_dir dir;
  ::chmod(dir.path().c_str(), 0777);
  make_tree(dir / "tree");
  write_file(dir / "tree/a/secret", "cannot be read");
  ::chmod((dir / "tree/a/secret").c_str(), 0);
  // An older archive at the target does not survive a failed run either.
  write_file(dir / "out.zip", "old archive");
  ::chmod((dir / "out.zip").c_str(), 0666);

  // The unreadable file makes the whole run fail with the "unable to create ZIP file" message.
  EXPECT_EQ(zip_all_unprivileged(dir / "tree", dir / "out.zip"), 1);
  // Neither the archive nor a temporary one is left.
  EXPECT_EQ(codec_test::tool_output(dir, {"find", dir.path(), "-maxdepth", "1", "-name", "out.zip*"}), "");
}

TEST(Zip, ClassAddsEntriesAndDeletesTheArchiveOnFailure) {
  scratch_dir dir;
  const std::string path = dir / "cls.zip";
  {
    runtime::zip::file z(path.c_str(), runtime::zip::file::create);
    ASSERT_TRUE(z.is_opened());
    const std::string data = codec_test::sample_data(70000, 73);
    // Arguments after the name are the entry comment, the level and the method, as in the log line
    // "method=8, level=9".
    EXPECT_EQ(z.add_data(data.data(), static_cast<uint32_t>(data.size()), "mem/data.bin", "a comment", 9, 8), 0);
    EXPECT_EQ(z.add_data(nullptr, 0, "mem/empty", nullptr, 0, 0), 0);
    // A null buffer with a nonzero size is refused with -102, "invalid parameter", and the archive
    // stays usable.
    EXPECT_EQ(z.add_data(nullptr, 1, "bad", nullptr, 9, 8), -102);
    EXPECT_EQ(z.add_empty_dir("dir", nullptr, 9, 8), 0);
    // With or without a trailing slash, the directory entry's name ends in a slash.
    EXPECT_EQ(z.add_empty_dir("dir2/", "c", 9, 8), 0);
    // A source that cannot be opened is left out; the archive goes on.
    EXPECT_EQ(z.add_file((dir / "missing").c_str(), "missing", nullptr, 9, 8), -1);
    EXPECT_TRUE(z.is_opened());
    write_file(dir / "src.txt", "from disk");
    EXPECT_EQ(z.add_file((dir / "src.txt").c_str(), "disk/src.txt", nullptr, 9, 8), 0);
    EXPECT_EQ(z.close("global"), 0);
    // A second close reports -102.
    EXPECT_EQ(z.close("again"), -102);
  }
  EXPECT_EQ(codec_test::run_tool({"unzip", "-t", "-q", path}), 0);
  EXPECT_THAT(entry_names(dir, path),
              ::testing::ElementsAre("mem/data.bin", "mem/empty", "dir/", "dir2/", "disk/src.txt"));
  EXPECT_EQ(runtime::unzip_comment(path.c_str()), "global");

  // Reading a directory fails in the middle of an entry: the archive is closed and deleted.
  runtime::zip::file z((dir / "broken.zip").c_str(), runtime::zip::file::create);
  // A directory opens but its read fails while the entry is being written, so the archive is
  // closed and its file removed.
  EXPECT_EQ(z.add_file(dir.path().c_str(), "dir-as-file", nullptr, 9, 8), -1);
  EXPECT_FALSE(z.is_opened());
  EXPECT_FALSE(exists(dir / "broken.zip"));
  // Once closed by the failure, every further call reports -102 and nothing is recreated.
  EXPECT_EQ(z.add_data("x", 1, "x", nullptr, 9, 8), -102);
  EXPECT_EQ(z.add_empty_dir("d", nullptr, 9, 8), -102);
  EXPECT_EQ(z.close(nullptr), -102);
  EXPECT_FALSE(exists(dir / "broken.zip"));
}

TEST(Zip, ErrorTexts) {
  using runtime::zip::file;
  EXPECT_EQ(file::error(-102), "invalid parameter");
  EXPECT_EQ(file::error(-103), "invalid zip file");
  EXPECT_EQ(file::error(-104), "internal zip error");
  EXPECT_EQ(file::error(-3), "data stream error");
  EXPECT_EQ(file::zliberror(0), "OK");
  EXPECT_EQ(file::zliberror(-5), "no progress is possible");
  // Codes zlib does not know are formatted with their number.
  EXPECT_EQ(file::zliberror(-77), "unknown error -77");
}

TEST(Zip, ArchiveThatCannotBeCreated) {
  scratch_dir dir;
  make_tree(dir / "tree");
  // The parent directories do not exist, so the archive cannot be created.
  const std::string target = dir / "no/such/dir/out.zip";
  try {
    runtime::zip_all((dir / "tree").c_str(), target.c_str(), k_marker);
    ADD_FAILURE() << "no error";
  } catch (const exceptions_namespace::zip_exception::shell& e) {
    EXPECT_THAT(e.what(), HasSubstr("unable to create ZIP file \"" + target + "\" (system error is \""));
  }
}

}  // namespace
