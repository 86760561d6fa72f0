/*
 * Tests the name filters for repository entries. Helpers build regexp lists and bare entries from
 * literal names, table rows check which names a filter keeps, and single matches check that the
 * lower-case name is what gets matched.
 */
#include "server/repository/utils/filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/regex/regexp.h"

namespace server::repository::utils {
namespace {

regexp_list_t patterns(std::initializer_list<const char*> texts, int options = 0) {
  regexp_list_t list;
  for (const char* text : texts) list.push_back(std::make_shared<runtime::regexp_t>(text, options));
  return list;
}

entry_list_t entries(std::initializer_list<const char*> names) {
  entry_list_t list;
  for (const char* name : names) {
    list.push_back(std::make_shared<entry_t>(runtime::sh_string_t(), std::string(name), std::string("0"), 0, false, entry_t::act_none));
  }
  return list;
}

std::vector<std::string> names(const entry_list_t& list) {
  std::vector<std::string> out;
  for (const sh_entry_t& e : list) out.push_back(e->name());
  return out;
}

TEST(Filters, ListsKeepOrDropInOrder) {
  const regexp_list_t tmp = patterns({"\\.tmp$"});
  const regexp_list_t keep = patterns({"^keep"});
  const regexp_list_t bin = patterns({"^bin/"});
  const regexp_list_t none;
  struct row_t {
    const regexp_list_t* list;
    bool exclude;
    const regexp_list_t* always;
    std::vector<std::string> kept;
  };
  // Each row gives the pattern list, whether it drops matches (true) or keeps only matches
  // (false), and an always-keep list. An empty pattern list leaves all five names, and the
  // survivors keep their input order.
  const row_t rows[] = {
      {&none, true, nullptr, {"a.tmp", "keep.tmp", "b.dat", "bin/x", "Bin/Y"}},
      {&none, false, &keep, {"a.tmp", "keep.tmp", "b.dat", "bin/x", "Bin/Y"}},
      {&tmp, true, &keep, {"keep.tmp", "b.dat", "bin/x", "Bin/Y"}},
      {&tmp, false, nullptr, {"a.tmp", "keep.tmp"}},
      {&bin, false, nullptr, {"bin/x", "Bin/Y"}},  // names are matched in lower case
      {&bin, true, &tmp, {"a.tmp", "keep.tmp", "b.dat"}},
  };
  for (const row_t& row : rows) {
    // A fresh list is built for each row, because the filter changes the list it is given and the
    // result is read from that same list.
    entry_list_t list = entries({"a.tmp", "keep.tmp", "b.dat", "bin/x", "Bin/Y"});
    regexp_filter_list(list, *row.list, ".sync-ignore", row.exclude, row.always);
    EXPECT_EQ(names(list), row.kept);
  }
}

TEST(Filters, MatchUsesTheLowerCaseName) {
  const sh_entry_t entry = entries({"Bases/AVP.VDB"}).front();
  EXPECT_FALSE(regexp_match(entry, regexp_list_t()));
  EXPECT_TRUE(regexp_match(entry, patterns({"nothing", "avp\\.vdb"})));  // anywhere in the name
  EXPECT_FALSE(regexp_match(entry, patterns({"AVP"})));                  // capitals never match ...
  EXPECT_TRUE(regexp_match(entry, patterns({"AVP"}, 2)));                // ... unless caseless
  // Matching searches anywhere in the name, but ^ anchors at its start, which here is bases/.
  EXPECT_FALSE(regexp_match(entry, patterns({"^avp"})));
}

}  // namespace
}  // namespace server::repository::utils
