/*
 * Exercises the path library: a probe subclass opens the protected parse, append, compare and
 * prefix operations of the path base and reads its parsed record of root, dir, name, ext and full
 * text. Table cases check normalisation of dots, spaces, drive letters and server roots, each
 * again with backslashes. Other tests cover URL style, joining, appending, comparison, copy and
 * move, the slash helpers, url::normalize and the file-name helpers. The CurrentDir fixture moves
 * into a fresh temporary directory so that canonical and absolute forms can be checked against it,
 * and moves back afterwards.
 */
#include "runtime/path/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "../../src/path/path_impl.h"  // the record, to check the root as well
#include "unicode/unicode.h"

namespace {

using runtime::lstr_t;
using runtime::path::impl::access;

// Opens the protected interface of the base for the tests.
struct probe : runtime::path::impl::base {
  // The url flag selects URL style, where a leading double slash is not a server root.
  explicit probe(const std::string& text, bool url = false) { init(url, lstr_t(text)); }
  probe(const std::string& dir, const std::string& name) { init(false, lstr_t(dir), lstr_t(name)); }
  // init with no text leaves an empty record, which unlike empty text is not relative.
  probe() { init(false); }
  void add(const probe& other) { append(other); }
  int cmp(const probe& other) const { return compare(other); }
  bool starts(const probe& other) const { return starts_by(other); }
  const runtime::path::impl::path_impl_t& rec() const { return access::record(*this); }
};

struct parse_case {
  const char* input;
  const char* root;
  const char* dir;
  const char* name;
  const char* ext;
  const char* full;
  bool relative;
};

// Spaces around components are trimmed, blank components stay as extra slashes, ".." above a
// relative start is kept but dropped at a root, and a leading dot or a trailing dot gives no
// extension.
const parse_case k_parse_cases[] = {
    {"", "", "", "", "", "", true},
    {".", "", "", ".", "", ".", true},
    {"a/..", "", "", ".", "", ".", true},
    {"../../x/..", "", "..", "..", "", "../..", true},
    {"a/b/../c", "", "a", "c", "", "a/c", true},
    {"a/./b/", "", "a", "b", "", "a/b", true},
    {" a / b ", "", "a", "b", "", "a/b", true},
    {"a/ / /b", "", "a//", "b", "", "a//b", true},
    {"/", "", "/", "", "", "/", false},
    {"/../x", "", "/", "x", "", "/x", false},
    {"C:", "C:", "C:", "", "", "C:", false},
    {"C:/", "C:", "C:/", "", "", "C:/", false},
    {"C:/dir/file.txt", "C:", "C:/dir", "file.txt", "txt", "C:/dir/file.txt", false},
    {"c:/a/../../b", "c:", "c:/", "b", "", "c:/b", false},
    {"C:dir/f", "C:", "C:dir", "f", "", "C:dir/f", false},
    {"//server", "//server", "//server", "", "", "//server", false},
    {"//server/", "//server", "//server", "", "", "//server", false},
    {"//srv/sh/f.ext", "//srv/", "//srv/sh", "f.ext", "ext", "//srv/sh/f.ext", false},
    {"///a", "//a", "//a", "", "", "//a", false},
    {".profile", "", "", ".profile", "", ".profile", true},
    {"x.tar.gz", "", "", "x.tar.gz", "gz", "x.tar.gz", true},
    {"a.", "", "", "a.", "", "a.", true},
    {"Dir/File.TXT", "", "Dir", "File.TXT", "TXT", "Dir/File.TXT", true},
};

TEST(Path, ParsesAndNormalises) {
  for (const parse_case& c : k_parse_cases) {
    // Each case runs again with every '/' turned into '\\' and must give the same forward-slash
    // results.
    for (bool backslashes : {false, true}) {
      std::string input = c.input;
      if (backslashes)
        for (char& ch : input)
          if (ch == '/') ch = '\\';
      SCOPED_TRACE(input);
      const probe p(input);
      EXPECT_EQ(p.rec().root, c.root);
      EXPECT_EQ(p.rec().dir, c.dir);
      EXPECT_EQ(p.rec().name, c.name);
      EXPECT_EQ(p.rec().ext, c.ext);
      EXPECT_EQ(p.rec().full, c.full);
      EXPECT_EQ(p.is_relative(), c.relative);
      EXPECT_EQ(p.full_path().str(), c.full);
      EXPECT_EQ(p.get_path().str(), c.dir);
      EXPECT_EQ(p.get_name().str(), c.name);
      EXPECT_EQ(p.get_ext().str(), c.ext);
    }
  }
}

TEST(Path, UrlStyleHasNoRoots) {
  // The double slash collapses to one, so "host" is only a directory component.
  const probe p("//host/a/b", true);
  EXPECT_EQ(p.rec().root, "");
  EXPECT_EQ(p.rec().dir, "/host/a");
  EXPECT_EQ(p.rec().name, "b");
  EXPECT_EQ(p.rec().full, "/host/a/b");
  EXPECT_FALSE(p.is_relative());
  EXPECT_TRUE(p.is_url_style());
  EXPECT_EQ(probe("C:/x", true).rec().root, "");
}

TEST(Path, JoinsDirectoryAndName) {
  // Exactly one slash joins the parts whatever separators they carry; an empty directory leaves
  // "/b" absolute.
  const std::pair<const char*, const char*> joins[] = {{"a", "b"}, {"a/", "b"}, {"a", "/b"}, {"a", "\\b"}};
  for (const auto& [dir, name] : joins) EXPECT_EQ(probe(std::string(dir), std::string(name)).rec().full, "a/b");
  EXPECT_EQ(probe(std::string(""), std::string("/b")).rec().full, "/b");
  EXPECT_FALSE(probe(std::string(""), std::string("/b")).is_relative());
  EXPECT_EQ(probe(std::string("a"), std::string("")).rec().full, "a");
}

TEST(Path, EmptyRecordIsNotRelativeButEmptyTextIs) {
  EXPECT_FALSE(probe().is_relative());
  EXPECT_TRUE(probe(std::string("")).is_relative());
  EXPECT_TRUE(runtime::path::is_relative(lstr_t()));
  EXPECT_FALSE(runtime::path::is_relative(lstr_t("/x")));
  EXPECT_TRUE(runtime::path::is_relative(lstr_t("x/y")));
}

TEST(Path, AppendNeverReplaces) {
  const struct {
    const char* own;
    const char* other;
    const char* full;
  } cases[] = {{"a", "/b", "a/b"},  {"C:/x", "D:/y", "C:/x/y"}, {"a", "//srv/sh/f", "a/sh/f"},
               {"/", "b", "/b"},    {"a/b", "../c", "a/c"},     {"", "x", "x"},
               {"a", "", "a"}};
  // The other path's root, whether drive, "/" or "//srv", is dropped and its rest joined, so "a"
  // plus "//srv/sh/f" gives "a/sh/f" and "../c" climbs out of own "b".
  for (const auto& c : cases) {
    probe p{std::string(c.own)};
    p.add(probe{std::string(c.other)});
    EXPECT_EQ(p.rec().full, c.full) << c.own << " + " << c.other;
  }
}

TEST(Path, CompareAndContainment) {
  const probe ab("C:/a/b");
  EXPECT_TRUE(ab.starts(probe("C:/a")));
  EXPECT_TRUE(ab.starts(probe("C:/a/b")));
  EXPECT_TRUE(ab.starts(ab));
  // Containment is by whole components and is case-sensitive, so "C:/ab" and "c:/a" are not
  // prefixes.
  EXPECT_FALSE(ab.starts(probe("C:/ab")));
  EXPECT_FALSE(ab.starts(probe("c:/a")));
  EXPECT_FALSE(probe("C:/a").starts(ab));
  EXPECT_EQ(ab.cmp(probe("C:\\a\\b")), 0);
  EXPECT_LT(probe("C:/a").cmp(ab), 0);
  EXPECT_GT(probe("D:/a").cmp(ab), 0);
  // Backslashes compare equal to slashes, and "A" sorts before "a" by byte value.
  EXPECT_LT(probe("A").cmp(probe("a")), 0);
}

TEST(Path, CopyAndMoveKeepTheText) {
  runtime::fs::path a{lstr_t("x/y.z")};
  runtime::fs::path b(a);
  EXPECT_EQ(b.full_path().str(), "x/y.z");
  runtime::fs::path c(std::move(a));
  EXPECT_EQ(c.full_path().str(), "x/y.z");
  // A moved-from path is empty and, like the empty record, not relative.
  EXPECT_EQ(a.full_path().str(), "");  // NOLINT(bugprone-use-after-move): the source stays usable
  EXPECT_FALSE(a.is_relative());
  a = c;
  EXPECT_EQ(a.get_ext().str(), "z");
  b = runtime::fs::path(lstr_t("q"));
  EXPECT_EQ(b.full_path().str(), "q");
  // Wide text becomes UTF-8 and its backslash a slash.
  EXPECT_EQ(runtime::fs::path(std::wstring(L"d\\\u00e9.t")).full_path().str(), "d/\xc3\xa9.t");
}

TEST(Path, CollapseAndRotateWorkInPlace) {
  const struct {
    const char* in;
    bool url;
    const char* out;
  } cases[] = {{"//a", false, "//a"}, {"///a", false, "//a"}, {"a//b", false, "a/b"}, {"//a", true, "/a"},
               {"a///b//", true, "a/b/"}, {"", false, ""}};
  for (const auto& c : cases) {
    std::string s = c.in;
    // collapse_slashes returns the new length; outside URL style a leading "//" survives as a
    // server root, while URL style collapses it too.
    s.resize(runtime::path::collapse_slashes(lstr_t(s), c.url));
    EXPECT_EQ(s, c.out) << c.in;
  }
  std::string s = "a\\b\\\\c";
  // Rotation changes each backslash alone, so a doubled one stays doubled.
  runtime::path::rotate_slashes_real(lstr_t(s));
  EXPECT_EQ(s, "a/b//c");
}

TEST(Path, UrlNormalize) {
  const struct {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {{"/a/b/../c", true, "/a/c"}, {"", true, "/"},          {"a/..", true, "/"},
               {"//h//p/./q", true, "/h/p/q"}, {"\\a\\b", true, "/a/b"}, {"..", false, ".."},
               {"/a/../..", false, "/a/../.."}, {"\\\\x\\..\\..", false, "/x/../.."}};
  for (const auto& c : cases) {
    std::string s = c.in;
    // normalize returns false when ".." climbs above the root, yet slashes are still rotated and
    // collapsed; empty text becomes "/".
    EXPECT_EQ(runtime::url::normalize(s), c.ok) << c.in;
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(Path, FileNameTexts) {
  const struct {
    const char* in;
    const char* out;
  } names[] = {{"abc", "abc"}, {"dir/", ""}, {"a/b", "b"}, {"a\\b", "b"}};
  for (const auto& c : names) {
    std::string s = c.in;
    // Keeps what follows the last separator of either kind, so "dir/" leaves nothing.
    runtime::file::retrieve_file_name(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
  for (std::string s : {std::string("//srv//dir//f"), std::string("\\\\srv\\\\dir\\\\f")}) {
    // Both spellings keep the leading double slash and collapse the inner ones.
    runtime::file::standartize(s);
    EXPECT_EQ(s, "//srv/dir/f");
  }
}

class CurrentDir : public ::testing::Test {
 protected:
  // An ASSERT failing here skips the test body; dir_ and old_ let TearDown return and remove the
  // directory.
  void SetUp() override {
    char tmpl[] = "/tmp/kst-path-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    old_ = old;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(old_.c_str()), 0);
    // rmdir succeeds only on an empty directory, and these tests create nothing inside it.
    rmdir(dir_.c_str());
  }
  std::string dir_, old_;
};

TEST_F(CurrentDir, CanonicalFormTakesRelativePathsAgainstIt) {
  // Relative text is resolved against the current directory, so ".." yields the parent of dir_.
  EXPECT_EQ(runtime::fs::path(lstr_t("a/../b")).canonicalize().full_path().str(), dir_ + "/b");
  EXPECT_EQ(runtime::fs::path(lstr_t("..")).canonicalize().full_path().str(),
            dir_.substr(0, dir_.rfind('/')));
  EXPECT_EQ(runtime::fs::path(lstr_t("/x/./y")).canonicalize().full_path().str(), "/x/y");
  EXPECT_EQ(runtime::fs::path(lstr_t("C:/x")).canonicalize().full_path().str(), "C:/x");
  std::string text = "q\\r";
  // The string overload works in place and also rotates backslashes.
  runtime::fs::canonicalize(text);
  EXPECT_EQ(text, dir_ + "/q/r");
}

TEST_F(CurrentDir, AbsolutePaths) {
  // Slashes are collapsed and rotated, a trailing slash is kept and empty narrow text yields the
  // current directory itself.
  EXPECT_EQ(runtime::file::get_absolute_path(std::string("a//b\\c")), dir_ + "/a/b/c");
  EXPECT_EQ(runtime::file::get_absolute_path(std::string("a/")), dir_ + "/a/");
  EXPECT_EQ(runtime::file::get_absolute_path(std::string("")), dir_);
  EXPECT_EQ(runtime::file::get_absolute_path(std::string("/x/../y")), "/y");
  EXPECT_EQ(runtime::file::get_absolute_path(std::wstring(L"w")), unicode::local_2_unicode(dir_ + "/w"));
  // Unlike the narrow overload, empty wide text stays empty.
  EXPECT_EQ(runtime::file::get_absolute_path(std::wstring()), L"");
  EXPECT_EQ(runtime::file::get_absolute_path("f", "/base/dir/"), "/base/dir/f");
  EXPECT_EQ(runtime::file::get_absolute_path("/abs/f", "/base"), "/abs/f");
  // The base is used only for relative names; a relative base gives a relative result.
  EXPECT_EQ(runtime::file::get_absolute_path("f", "rel"), "rel/f");
  EXPECT_EQ(runtime::file::get_absolute_dir("sub/file"), dir_ + "/sub/");
  EXPECT_EQ(runtime::file::get_absolute_dir("file"), dir_ + "/");
}

}  // namespace
