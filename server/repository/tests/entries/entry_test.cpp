/*
 * Tests how entry_t builds a repository file entry, either from listing fields or from a file on
 * disk. The entry drops a ".z0" suffix in any case, keeps a lower-case name, and reads the digest
 * and size, unpacking ".z0" data to do so. Names that could leave their directory are refused. It
 * also tests entry_set_t, a sorted, indexable set ordered by lower-case name, then size, then
 * digest text. Of equivalent entries only the first stays, and lookups by name ignore letter case.
 */
#include "server/repository/entries/entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/codecs/lzma.h"
#include "runtime/fs/file.h"
#include "server/repository/cache/content_cache.h"
#include "server/repository/errors/exceptions.h"
#include "temp_dir.h"

namespace server::repository {
namespace {

// k_md5_a sorts before k_md5_b as text because '0' < '9', and the ordering tests rely on this.
const std::string k_md5_a = "0cc175b9c0f1b6a831c399e269772661";  // "a"
const std::string k_md5_b = "92eb5ffee6ae2fec3ad71c777531578f";  // "b"

// Builds an entry from listing fields with an empty root, so full_path() is the name alone.
sh_entry_t listed(const std::string& name, std::uint32_t size, const std::string& md5,
                  entry_t::action_t action = entry_t::act_none) {
  return std::make_shared<entry_t>(runtime::sh_string_t(), std::string(name), std::string(md5), size, false, action);
}

TEST(Entry, ListingNamesLoseTheirZ0Suffix) {
  const auto root = runtime::sh_string_t(std::string("/repo/10-kstbases/12020210331000000"));
  // The upper-case ".Z0" is stripped as well. name() keeps the original case, while namelc()
  // lowers it.
  const auto e = std::make_shared<entry_t>(root, std::string("Bases/X.VDB.Z0"), k_md5_a, 1, false, entry_t::act_patch);
  EXPECT_EQ(e->name(), "Bases/X.VDB");
  EXPECT_EQ(e->namelc(), "bases/x.vdb");
  EXPECT_EQ(std::string(e->basename().data, e->basename().length), "X.VDB");
  EXPECT_TRUE(e->z0());
  EXPECT_FALSE(e->lzma());
  EXPECT_TRUE(e->in_state());
  EXPECT_EQ(e->action(), entry_t::act_patch);
  EXPECT_EQ(e->full_path(), *root + "/Bases/X.VDB");

  const auto plain = listed("top.dat", 1, k_md5_a);
  EXPECT_FALSE(plain->z0());
  EXPECT_EQ(std::string(plain->basename().data, plain->basename().length), "top.dat");
  EXPECT_EQ(plain->full_path(), "top.dat");  // no root: the name alone

  std::string meta;
  // Each call appends one line. true writes "size md5 name" and false writes "md5 size name".
  listed("n", 10, "d")->store_meta_info(meta, true);
  listed("n", 10, "d")->store_meta_info(meta, false);
  EXPECT_EQ(meta, "10 d n\nd 10 n\n");

  // A copy under another root keeps everything but the location.
  const auto other_root = runtime::sh_string_t(std::string("/elsewhere"));
  const entry_t copy(*e, other_root);
  EXPECT_EQ(copy.name(), "Bases/X.VDB");
  EXPECT_TRUE(copy.z0());
  EXPECT_EQ(copy.action(), entry_t::act_patch);
  EXPECT_EQ(copy.full_path(), "/elsewhere/Bases/X.VDB");
  EXPECT_EQ(std::string(copy.basename().data, copy.basename().length), "X.VDB");
}

TEST(Entry, NamesThatLeaveTheirDirectoryAreRefused) {
  // The refused names are empty, absolute, contain a ".." component, use a backslash, start with a
  // letter and a colon, or hold a NUL byte.
  const std::string refused[] = {"",     "/etc/passwd", "..",   "../x",   "a/../b",
                                 "a/..", "a\\b",        "C:x",  "c:/x",   std::string("a\0b", 3)};
  for (const std::string& name : refused) {
    EXPECT_FALSE(is_confined_name(name)) << name;
    EXPECT_THROW(listed(name, 1, k_md5_a), exceptions_namespace::repository_exception::shell) << name;
  }
  // Empty or escaping once the ".z0" suffix is gone.
  for (const char* name : {".z0", "...Z0", "../.Z0"}) {
    EXPECT_THROW(listed(name, 1, k_md5_a), exceptions_namespace::repository_exception::shell) << name;
  }
  // Only a single letter before the colon counts as a drive, so "ab:c" and "1:x" pass. "..." and
  // ".../" are not ".." components. ".z0" passes here as raw text, although listed() refuses it
  // above.
  for (const char* name : {"a", "a..b", "...", "x/.../y", "dir/sub/file.z0", "ab:c", "1:x", "./a", ".z0"}) {
    EXPECT_TRUE(is_confined_name(name)) << name;
  }
}

TEST(Entry, FromDiskReadsDigestSizeAndStorageSuffixes) {
  kst_testing::temp_dir_t dir;
  kst_testing::write_file(dir / "a.lzma", "lzma bytes");
  std::string packed = "packed content";
  runtime::lzma::compress(packed);
  kst_testing::write_file(dir / "a.lzma.z0", packed);
  kst_testing::write_file(dir / "b.Z0", packed);
  kst_testing::write_file(dir / "plain", "a");
  const auto root = runtime::sh_string_t(dir.path());

  // With an empty name, the name comes from the file's path under the root.
  const entry_t lzma(root, runtime::file_t(runtime::lstr_t(dir / "a.lzma")), std::string());
  EXPECT_EQ(lzma.name(), "a.lzma");
  EXPECT_TRUE(lzma.lzma());
  EXPECT_FALSE(lzma.z0());

  // The suffix test for ".lzma" looks at the name before ".z0" goes.
  const entry_t both(root, runtime::file_t(runtime::lstr_t(dir / "a.lzma.z0")), std::string());
  EXPECT_EQ(both.name(), "a.lzma");
  EXPECT_TRUE(both.z0());
  EXPECT_FALSE(both.lzma());
  EXPECT_EQ(both.md5(), "82a0ca1a447fabb1fcb1ce276a76c1a6");  // md5 of "packed content"
  // 14 is the length of the unpacked "packed content", not the size of the file on disk, so ".z0"
  // data is unpacked for both the digest and the size.
  EXPECT_EQ(both.size(), 14u);

  // A given name takes the place of the file's own name, and its ".Z0" is stripped.
  const entry_t named(root, runtime::file_t(runtime::lstr_t(dir / "b.Z0")), std::string("sub/B.Z0"));
  EXPECT_EQ(named.name(), "sub/B");
  EXPECT_EQ(named.namelc(), "sub/b");
  EXPECT_EQ(named.size(), 14u);

  const entry_t plain(root, runtime::file_t(runtime::lstr_t(dir / "plain")), std::string("plain"));
  EXPECT_EQ(plain.md5(), k_md5_a);
  EXPECT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain.action(), entry_t::act_none);

  // A directory gives the digest text "0" and size 0.
  const entry_t directory(root, runtime::file_t(runtime::lstr_t(dir.path())), std::string("d"));
  EXPECT_EQ(directory.md5(), "0");
  EXPECT_EQ(directory.size(), 0u);

  // A missing file does not throw. It gives an empty digest and size 0.
  const entry_t missing(root, runtime::file_t(runtime::lstr_t(dir / "nothing")), std::string());
  EXPECT_EQ(missing.md5(), "");
  EXPECT_EQ(missing.size(), 0u);

  // A ".z0" file that is not LZMA data is not an entry.
  kst_testing::write_file(dir / "broken.z0", "not lzma");
  EXPECT_ANY_THROW(entry_t(root, runtime::file_t(runtime::lstr_t(dir / "broken.z0")), std::string()));
}

TEST(EntrySet, OrderAndEquivalence) {
  entry_set_t set;
  set.insert(listed("A.txt", 1, k_md5_b));
  // The lower-case names match and so do size and digest, so the entries are equivalent and the
  // insert is refused.
  EXPECT_FALSE(set.insert(listed("a.txt", 1, k_md5_b)).second);  // same lower-case name, size and digest
  EXPECT_TRUE(set.insert(listed("a.txt", 1, k_md5_a)).second);    // smaller digest text: first
  EXPECT_TRUE(set.insert(listed("a.txt", 0, k_md5_b)).second);    // smaller size: before both
  EXPECT_TRUE(set.insert(listed("a.tx", 9, k_md5_b)).second);     // a proper prefix: first of all
  EXPECT_TRUE(set.insert(listed("\xC3\xA9.txt", 1, k_md5_a)).second);  // bytes compare unsigned: last
  std::vector<std::tuple<std::string, std::uint32_t, std::string>> order;
  for (const sh_entry_t& e : set) order.emplace_back(e->namelc(), e->size(), e->md5());
  const std::vector<std::tuple<std::string, std::uint32_t, std::string>> expected = {
      {"a.tx", 9, k_md5_b}, {"a.txt", 0, k_md5_b}, {"a.txt", 1, k_md5_a}, {"a.txt", 1, k_md5_b},
      {"\xC3\xA9.txt", 1, k_md5_a}};
  EXPECT_EQ(order, expected);
  const sh_entry_t any = *set.begin();
  EXPECT_FALSE(sh_entry_cmp_t()(any, any));

  // Made at once from entries in any order: of equivalent ones the first stays.
  const sh_entry_t first = listed("B.txt", 1, k_md5_a);
  const sh_entry_t second = listed("b.TXT", 1, k_md5_a);
  // The range constructor sorts. first comes before second in the input, so first is the one kept.
  const entry_set_t made({listed("c", 1, k_md5_a), first, listed("a", 1, k_md5_a), second});
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[1], first);
  // find matches by equivalence, so second finds the slot that first holds.
  EXPECT_EQ(made.find(second), made.begin() + 1);
  // A hint that is wrong does no harm.
  entry_set_t hinted = made;
  // A hint pointing to the wrong place still inserts in order and returns an iterator to the new
  // element.
  EXPECT_EQ((*hinted.insert(hinted.end(), listed("b", 0, k_md5_a)))->namelc(), "b");
  EXPECT_EQ((*hinted.insert(hinted.begin(), listed("d", 0, k_md5_a)))->namelc(), "d");
  // Inserting an entry equivalent to one present returns the existing element's position: index 2,
  // after "a" and "b".
  EXPECT_EQ(hinted.insert(hinted.end(), second), hinted.begin() + 2);
  std::vector<std::string> names;
  for (const sh_entry_t& e : hinted) names.push_back(e->namelc());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "b.txt", "c", "d"}));
  // erase matches by equivalence and returns how many it removed, so a second call removes
  // nothing.
  EXPECT_EQ(hinted.erase(first), 1u);
  EXPECT_EQ(hinted.erase(first), 0u);
  EXPECT_EQ(hinted.size(), 4u);
}

// A generated revision of 100,000 files: the set orders as the comparator says and finds
// entries by lower-case name.
TEST(EntrySet, HundredThousandEntries) {
  constexpr int k_count = 100000;
  std::mt19937 random(27);
  std::vector<sh_entry_t> entries;
  entries.reserve(k_count);
  for (int i = 0; i < k_count; ++i) {
    // The index makes every name unique even after lower-casing, so all 100,000 entries stay
    // despite repeated sizes and digests.
    std::string name = "Dir" + std::to_string(i % 97) + "/File" + std::to_string(i);
    if (i % 3 == 0) std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    entries.push_back(listed(name, static_cast<std::uint32_t>(random() % 1000), i % 2 ? k_md5_a : k_md5_b));
  }
  std::vector<sh_entry_t> shuffled = entries;
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  const entry_set_t set(shuffled.begin(), shuffled.end());
  ASSERT_EQ(set.size(), static_cast<std::size_t>(k_count));

  std::vector<std::string> names;
  for (const sh_entry_t& e : entries) names.push_back(e->namelc());
  std::sort(names.begin(), names.end());
  std::size_t i = 0;
  // With unique names, walking the set must give exactly the sorted lower-case names.
  for (const sh_entry_t& e : set) ASSERT_EQ(e->namelc(), names[i++]);

  for (int k = 0; k < k_count; k += 997) {
    // The probe's name in another letter case finds the entry all the same.
    std::string name = entries[k]->name();
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    // The probe is lower-cased, then its first letter is set to 'D', and it has size 0 and no
    // digest. sh_entry_name_cmp_t must ignore letter case, size and digest to find exactly one
    // match.
    name[0] = 'D';
    const sh_entry_t probe = listed(name, 0, "");
    const auto [first, last] = std::equal_range(set.begin(), set.end(), probe, sh_entry_name_cmp_t());
    ASSERT_EQ(std::distance(first, last), 1);
    EXPECT_EQ(*first, entries[k]);
    EXPECT_NE(set.find(entries[k]), set.end());
  }
  // "dir0/file" is a prefix of many names but equals none, so the name comparator does not match
  // on prefixes.
  const auto [first, last] = std::equal_range(set.begin(), set.end(), listed("dir0/file", 0, ""), sh_entry_name_cmp_t());
  EXPECT_EQ(first, last);
}

}  // namespace
}  // namespace server::repository
