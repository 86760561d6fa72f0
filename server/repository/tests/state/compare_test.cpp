/*
 * Tests compare_entries, which turns a before set and an after set of entries into lists to add,
 * delete and replace. Entries are built from name, size and digest alone. Results become
 * "name:size" strings, so each table row can state its expected lists directly. The second test
 * passes regular-expression lists through the three pointer arguments to show how they narrow the
 * changes.
 */
#include "server/repository/state/compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/regex/regexp.h"

namespace server::repository::utils {
namespace {

// Only the fields the comparison reads; the other entry fields are fixed in set_of.
struct spec_t {
  const char* name;
  std::uint32_t size;
  const char* md5;
};

// The expected lists come out in the set's order whatever order the specs are written in. For
// example, "d" comes before "d/x".
entry_set_t set_of(std::initializer_list<spec_t> specs) {
  entry_set_t set;
  for (const spec_t& s : specs) {
    set.insert(std::make_shared<entry_t>(runtime::sh_string_t(), std::string(s.name), std::string(s.md5), s.size, false,
                                         entry_t::act_none));
  }
  return set;
}

// Name with size, not digest, so a row can tell by the size which side a replaced entry came from.
std::vector<std::string> described(const entry_list_t& list) {
  std::vector<std::string> out;
  for (const sh_entry_t& e : list) out.push_back(e->name() + ":" + std::to_string(e->size()));
  return out;
}

regexp_list_t patterns(std::initializer_list<const char*> texts) {
  regexp_list_t list;
  // Every pattern is compiled with flags 0.
  for (const char* text : texts) list.push_back(std::make_shared<runtime::regexp_t>(text, 0));
  return list;
}

TEST(Compare, AddDeleteReplaceOnBeforeAfterPairs) {
  using names = std::vector<std::string>;
  struct row_t {
    entry_set_t before, after;
    names add, del, replace;
  };
  // A changed size is a replace that reports the new size. A name differing only in case is no
  // change. Equal size with another digest is still a replace. An empty side makes every entry of
  // the other side an add or a delete.
  const row_t rows[] = {
      {set_of({{"a", 1, "X"}}), set_of({{"a", 2, "Y"}, {"b", 1, "X"}}), {"b:1"}, {}, {"a:2"}},
      {set_of({{"a", 1, "X"}}), set_of({{"A", 1, "X"}}), {}, {}, {}},  // names compare in lower case
      {set_of({{"a", 1, "X"}}), set_of({{"a", 1, "Y"}}), {}, {}, {"a:1"}},  // same size, other digest
      {set_of({{"a", 1, "X"}, {"c", 3, "Z"}}), set_of({{"a", 1, "X"}}), {}, {"c:3"}, {}},
      {set_of({}), set_of({{"d/x", 1, "X"}, {"d", 0, "0"}}), {"d:0", "d/x:1"}, {}, {}},
      {set_of({{"x", 1, "X"}, {"y", 2, "Y"}}), set_of({}), {}, {"x:1", "y:2"}, {}},
      {set_of({{"a", 1, "X"}, {"b", 1, "X"}, {"c", 1, "X"}}), set_of({{"b", 9, "Q"}, {"c", 1, "X"}, {"e", 1, "X"}}),
       {"e:1"}, {"a:1"}, {"b:9"}},
  };
  for (const row_t& row : rows) {
    // Null pointers pass no pattern lists, so every difference counts.
    const change_set_t changes = compare_entries(row.before, row.after, nullptr, nullptr, nullptr);
    EXPECT_EQ(described(changes.to_add), row.add);
    EXPECT_EQ(described(changes.to_delete), row.del);
    EXPECT_EQ(described(changes.to_replace), row.replace);
    // empty() is true exactly when all three lists are empty.
    EXPECT_EQ(changes.empty(), row.add.empty() && row.del.empty() && row.replace.empty());
  }
  // The entries to replace are the new ones.
  const entry_set_t after = set_of({{"a", 2, "Y"}});
  // The replaced entry is the same shared pointer held in the after set.
  EXPECT_EQ(compare_entries(set_of({{"a", 1, "X"}}), after, nullptr, nullptr, nullptr).to_replace.front(),
            *after.begin());
}

TEST(Compare, ProductListsThinTheChanges) {
  const entry_set_t before = set_of({{"keep.tmp", 1, "X"}, {"old.tmp", 1, "X"}, {"bin/x", 1, "X"}});
  const entry_set_t after = set_of({{"b.tmp", 1, "X"}, {"keep.tmp", 2, "Y"}, {"bin/y", 1, "X"}, {"doc", 1, "X"}});
  const regexp_list_t ignore = patterns({"\\.tmp$"});
  const regexp_list_t always = patterns({"^keep", "^b\\."});
  const regexp_list_t only = patterns({"^bin/"});

  // old.tmp is ignored and drops out of the deletes. b.tmp and keep.tmp also end in .tmp but match
  // the always list, so b.tmp is still added and keep.tmp still replaced.
  change_set_t changes = compare_entries(before, after, &always, nullptr, &ignore);
  EXPECT_EQ(described(changes.to_add), (std::vector<std::string>{"b.tmp:1", "bin/y:1", "doc:1"}));
  EXPECT_EQ(described(changes.to_delete), (std::vector<std::string>{"bin/x:1"}));
  EXPECT_EQ(described(changes.to_replace), (std::vector<std::string>{"keep.tmp:2"}));

  // With only ^bin/, just the bin entries count: bin/y is added and bin/x deleted. keep.tmp and
  // doc fall outside.
  changes = compare_entries(before, after, nullptr, &only, &ignore);
  EXPECT_EQ(described(changes.to_add), (std::vector<std::string>{"bin/y:1"}));
  EXPECT_EQ(described(changes.to_delete), (std::vector<std::string>{"bin/x:1"}));
  EXPECT_TRUE(changes.to_replace.empty());

  const regexp_list_t empty;
  // Empty lists filter nothing: b.tmp, bin/y and doc are all added.
  changes = compare_entries(before, after, nullptr, &empty, &empty);
  EXPECT_EQ(changes.to_add.size(), 3u);
}

}  // namespace
}  // namespace server::repository::utils
