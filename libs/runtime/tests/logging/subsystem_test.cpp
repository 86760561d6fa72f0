/*
 * Checks the subsystem registry: the library's sixteen built-in subsystems hold identifiers 1 to
 * 16 in a fixed order, each with its name and parent chain. Registering a name again returns its
 * first identifier and keeps its first parent, while a name differing only in case is a new
 * subsystem. Lookup by name accepts any case and any prefix that matches exactly one name, and
 * leaves the output untouched on failure. Registration stops with a BUG exception once identifier
 * 511 is taken.
 */
#include "runtime/logging/subsystem.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/exceptions/kinds.h"

namespace {

namespace lg = runtime::logging;

TEST(LoggingSubsystems, LibrarySubsystemsTakeTheFirstSixteenIdentifiers) {
  const std::vector<std::pair<const lg::subsystem_supervisor_t*, const char*>> expected = {
      {&lg::SS_ALL, ""},          {&lg::SS_LOGGER, "Logger"},   {&lg::SS_CORE, "Runtime"}, {&lg::SS_DynaLIB, "DynaLIB"},
      {&lg::SS_FILESYS, "FileSys"}, {&lg::SS_CACHE, "Cache"},   {&lg::SS_REGEXP, "RegExp"}, {&lg::SS_PROC, "Process"},
      {&lg::SS_SVC, "Service"},   {&lg::SS_ZLib, "ZLib"},       {&lg::SS_ZIP, "Zip"},       {&lg::SS_UNZIP, "UnZip"},
      {&lg::SS_KstArFS, "KARFS"}, {&lg::SS_GOST, "GOST"},       {&lg::SS_BROTLI, "Brotli"}, {&lg::SS_ENVIRON, "Environ"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Identifiers start at 1, so 0 stays free; SS_ALL's name reads as "" here but "all" in
    // show_subsys.
    EXPECT_EQ(static_cast<lg::subsystem_t>(*expected[i].first), i + 1);
    EXPECT_EQ(lg::utils::subsystem(static_cast<lg::subsystem_t>(i + 1)), expected[i].second);
  }

  std::map<std::string, std::string> ancestors;
  lg::utils::show_subsys([&](lg::subsystem_t id, const runtime::lstr_t& name, const runtime::lstr_t& up) {
    // Other tests in the same process register more subsystems, so only the built-in identifiers
    // are kept.
    if (id <= 16) ancestors[name.to_string()] = up.to_string();
  });
  EXPECT_EQ(ancestors.size(), 16u);
  EXPECT_EQ(ancestors["all"], "");
  EXPECT_EQ(ancestors["Logger"], "all");
  EXPECT_EQ(ancestors["Service"], "Process -> Runtime -> all");
  EXPECT_EQ(ancestors["UnZip"], "ZLib -> Runtime -> all");
}

TEST(LoggingSubsystems, ANameRegisteredTwiceKeepsItsIdentifierAndFirstParent) {
  // "Cache" already exists, so the new parent is ignored and SS_CACHE's identifier comes back.
  const lg::subsystem_supervisor_t again(lg::SS_ZLib, "Cache");
  EXPECT_EQ(again.id, lg::SS_CACHE.id);

  const lg::subsystem_supervisor_t first(lg::SS_CORE, "TestTwice");
  // The parent here is given by identifier and differs from the first one; show_subsys below must
  // still report Runtime.
  const lg::subsystem_supervisor_t second(lg::SS_PROC.id, "TestTwice");
  EXPECT_EQ(first.id, second.id);
  EXPECT_GT(first.id, 16u);
  std::string up;
  lg::utils::show_subsys([&](lg::subsystem_t id, const runtime::lstr_t&, const runtime::lstr_t& a) {
    if (id == first.id) up = a.to_string();
  });
  EXPECT_EQ(up, "Runtime -> all");
  // Names are case-sensitive when they register.
  EXPECT_NE(lg::subsystem_supervisor_t(lg::SS_CORE, "testtwice").id, first.id);
}

TEST(LoggingSubsystems, NameLookup) {
  const std::vector<std::pair<const char*, lg::subsystem_t>> found = {
      {"all", 1}, {"ALL", 1}, {"runtime", 3}, {"Envi", 16}, {"kar", 13}, {"Zip", 11}, {"unzip", 12}, {"GOST", 14},
  };
  for (const auto& [name, id] : found) {
    lg::subsystem_t out = 0;
    EXPECT_TRUE(lg::utils::subsystem(name, out)) << name;
    EXPECT_EQ(out, id) << name;
  }
  // "Z" starts ZLib and Zip, "" starts every name, nothing starts "nosuch".
  for (const char* name : {"Z", "", "nosuch"}) {
    // The preset 99 shows that a failed lookup leaves the output unchanged.
    lg::subsystem_t out = 99;
    EXPECT_FALSE(lg::utils::subsystem(name, out)) << name;
    EXPECT_EQ(out, 99u);
  }
  EXPECT_EQ(lg::utils::subsystem(0), "");
  EXPECT_EQ(lg::utils::subsystem(lg::max_subsystems), "");
}

TEST(LoggingSubsystems, TheFiveHundredTwelfthRegistrationFails) {
  // The registrations run in a child process, so the hundreds of "Many" names never reach the
  // registry of the other tests.
  EXPECT_EXIT(
      {
        std::string last;
        lg::subsystem_t highest = 0;
        int i = 0;
        try {
          // highest ends as the last identifier granted; the failing registration must not leave
          // its name behind.
          for (; i < 600; ++i) highest = lg::subsystem_supervisor_t(lg::SS_ALL, "Many" + std::to_string(i)).id;
        } catch (const exceptions_namespace::BUG_exception::shell& e) {
          last = e.what();
        }
        lg::subsystem_t id = 0;
        const bool failed_unregistered = !lg::utils::subsystem("Many" + std::to_string(i), id);
        std::exit(last == "too many subsystems" && highest == 511 && failed_unregistered ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
