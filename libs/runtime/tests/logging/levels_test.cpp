/*
 * Tests how logging decides whether a message code is admitted: the class-to-name tables, parsing
 * of level names and specifications, inheritance down the subsystem tree, and the per-code cache
 * that answers repeated queries. Decision tests use the no_loggers fixture, so each starts with an
 * empty logger list and adds memory loggers with add(). When some logger admits a code, is_logged
 * returns the composed code, and it returns zero when none does. The tests compare its result with
 * make_code values or only with zero.
 */
#include "runtime/logging/levels.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "logging/fixture.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/log.h"
#include "runtime/sync/counters.h"

namespace {

namespace lg = runtime::logging;
using lg::make_code;

// Each class value from 0 to 15 maps to a level name and a three-letter severity. Values 0, 14 and
// 15 all fall back to DISABLED and "unk".
TEST(LoggingLevels, NamesAndSeverities) {
  const std::vector<std::tuple<lg::msgclass_t, const char*, const char*>> table = {
      {0, "DISABLED", "unk"}, {1, "CRIT", "FTL"},    {2, "ERROR", "ERR"},   {3, "WARNING", "wrn"},  {4, "NOTICE", "ntc"},
      {5, "INFO", "inf"},     {6, "TRACE", "tr0"},   {7, "TRACE1", "tr1"},  {8, "TRACE2", "tr2"},   {9, "TRACE3", "tr3"},
      {10, "DEBUG", "db0"},   {11, "DEBUG1", "db1"}, {12, "DEBUG2", "db2"}, {13, "DEBUG3", "db3"},  {14, "DISABLED", "unk"},
      {15, "DISABLED", "unk"},
  };
  for (const auto& [cls, level, severity] : table) {
    EXPECT_EQ(lg::utils::level(cls).to_string(), level);
    EXPECT_EQ(lg::utils::severity(cls).to_string(), severity);
  }
}

// Names match regardless of case, and some short forms are accepted ("warn", "a", "N", "i"). "ALL"
// and "a" both give 13, the highest class.
TEST(LoggingLevels, LevelNameLookup) {
  const std::vector<std::pair<const char*, lg::msgclass_t>> found = {
      {"warn", 3}, {"a", 13}, {"ALL", 13}, {"DEBUG", 10}, {"debug3", 13}, {"Trace", 6}, {"TRACE1", 7}, {"crit", 1},
      {"N", 4},    {"i", 5},
  };
  for (const auto& [name, value] : found) {
    lg::msgclass_t out = 0;
    EXPECT_TRUE(lg::utils::level(name, out)) << name;
    EXPECT_EQ(out, value) << name;
  }
  // "D" and "TR" are refused, as are the empty string and words that merely start with a level
  // name.
  for (const char* name : {"D", "TR", "", "INFOX", "LOUD"}) {
    lg::msgclass_t out = 0;
    EXPECT_FALSE(lg::utils::level(name, out)) << name;
  }
}

using LoggingDecisions = kst_test::no_loggers;

// With the list emptied, every code sampled in steps of seven below code_limit is refused, CRIT
// included. One logger with a null specification is enough to admit CRIT.
TEST_F(LoggingDecisions, WithoutLoggersNothingIsLoggedUntilOneIsAdded) {
  for (unsigned code = 0; code < lg::code_limit; code += 7) EXPECT_EQ(lg::is_logged(code), 0u);
  EXPECT_EQ(lg::is_logged(lg::SS_CORE, lg::msgclass::CRIT), 0u);
  add(nullptr);
  EXPECT_EQ(lg::is_logged(lg::SS_CORE, lg::msgclass::CRIT), make_code(lg::SS_CORE, lg::msgclass::CRIT));
}

// An empty specification gives the default: classes 1 to 6 (CRIT up to TRACE) pass for every
// sampled subsystem, and 7 to 13 are refused.
TEST_F(LoggingDecisions, AnEmptySpecificationAdmitsUpToTrace) {
  add("");
  for (lg::subsystem_t s : {lg::SS_ALL.id, lg::SS_LOGGER.id, lg::SS_ZIP.id, lg::SS_ENVIRON.id}) {
    for (lg::msgclass_t c = 1; c <= 13; ++c) EXPECT_EQ(lg::is_logged(s, c) != 0, c <= 6) << s << " " << c;
  }
}

// An entry applies to its subsystem and all descendants unless a nearer entry overrides it, and
// others keep the default of 6. For example, "ZLib:CRIT,Runtime:DEBUG3" caps ZLib and Zip at 1
// while GOST reaches 13. With "TRACE,DEBUG" the first bare level wins; "INFO:" reads as INFO, and
// empty items in ",,warn," are skipped.
TEST_F(LoggingDecisions, LevelsPassDownTheTree) {
  struct check {
    const char* levels;
    lg::subsystem_t subsystem;
    lg::msgclass_t highest;  // the highest class admitted
  };
  const std::vector<check> checks = {
      {"Runtime:DEBUG3", lg::SS_ZLib, 13},           {"Runtime:DEBUG3", lg::SS_LOGGER, 6},
      {"Runtime:DEBUG3", lg::SS_SVC, 13},            {"ZLib:CRIT,Runtime:DEBUG3", lg::SS_ZLib, 1},
      {"ZLib:CRIT,Runtime:DEBUG3", lg::SS_ZIP, 1},   {"ZLib:CRIT,Runtime:DEBUG3", lg::SS_GOST, 13},
      {"all:INFO,Repository:DEBUG3", lg::SS_ZIP, 5}, {"DEBUG", lg::SS_CACHE, 10},
      {"TRACE,DEBUG", lg::SS_CACHE, 6},              {"INFO:", lg::SS_CACHE, 5},
      {",,warn,", lg::SS_CORE, 3},                   {"Runtime:TRACE2,ZLib:ERROR", lg::SS_LOGGER, 6},
      {"Runtime:TRACE2,ZLib:ERROR", lg::SS_FILESYS, 8},
  };
  // "Repository" is some other file's subsystem, under the root.
  const lg::subsystem_supervisor_t repository(lg::SS_ALL, "Repository");
  // Each case starts from an empty list, so only this case's logger decides.
  for (const check& c : checks) {
    lg::drop_all_loggers();
    add(c.levels);
    for (lg::msgclass_t cls = 1; cls <= 13; ++cls)
      EXPECT_EQ(lg::is_logged(c.subsystem, cls) != 0, cls <= c.highest) << c.levels << " " << c.subsystem << " " << cls;
  }
  // A subsystem created in the test under the root also takes its own entry from the
  // specification.
  lg::drop_all_loggers();
  add("all:INFO,Repository:DEBUG3");
  EXPECT_NE(lg::is_logged(repository, lg::msgclass::DEBUG3), 0u);
}

// Even with everything admitted, these are refused: a zero subsystem, a zero class, code zero,
// codes at or above code_limit, and class 14.
TEST_F(LoggingDecisions, CodesWithoutSubsystemOrClassOrOutOfRangeAreNeverLogged) {
  add("ALL");
  EXPECT_EQ(lg::is_logged(0, lg::msgclass::CRIT), 0u);
  EXPECT_EQ(lg::is_logged(lg::SS_CORE, 0), 0u);
  EXPECT_EQ(lg::is_logged(0u), 0u);
  EXPECT_EQ(lg::is_logged(lg::code_limit), 0u);
  EXPECT_EQ(lg::is_logged(0xFFFFFFFFu), 0u);
  EXPECT_EQ(lg::is_logged(lg::SS_CORE, 14), 0u);
}

// A logger constructor and check_levels reject a bad specification with the same message, naming
// the bad token, its pair and the whole text. In "INFO,Runtime:" the subsystem name is read as the
// level.
TEST_F(LoggingDecisions, FaultySpecificationsNameThePart) {
  const std::vector<std::pair<const char*, std::string>> faults = {
      {"x:INFO", "invalid subsystem 'x' in pair 'x:INFO' in specification 'x:INFO'"},
      {"Runtime:LOUD", "invalid log level 'LOUD' in pair 'Runtime:LOUD' in specification 'Runtime:LOUD'"},
      {"INFO,Runtime:", "invalid log level 'Runtime' in pair 'Runtime:' in specification 'INFO,Runtime:'"},
      {"D", "invalid log level 'D' in pair 'D' in specification 'D'"},
  };
  for (const auto& [levels, message] : faults) {
    try {
      kst_test::memory_logger l(levels);
      ADD_FAILURE() << levels;
    } catch (const exceptions_namespace::logger_create_exception::shell& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    // The same check without a logger.
    try {
      lg::check_levels(levels);
      ADD_FAILURE() << levels;
    } catch (const exceptions_namespace::logger_create_exception::shell& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // Valid and empty specifications pass without throwing.
  lg::check_levels("Runtime:DEBUG,warn");
  lg::check_levels("");
}

// A set_level call made while no logger exists leaves nothing behind: a logger added afterwards
// still refuses Core DEBUG.
TEST_F(LoggingDecisions, SetLevelActsOnExistingLoggersOnly) {
  lg::set_level(lg::SS_CORE, lg::msgclass::DEBUG3);
  auto l = add(nullptr);
  EXPECT_EQ(lg::is_logged(lg::SS_CORE, lg::msgclass::DEBUG), 0u);
  lg::set_level(lg::SS_CORE, lg::msgclass::DEBUG3);
  EXPECT_NE(lg::is_logged(lg::SS_CORE, lg::msgclass::DEBUG), 0u);
  EXPECT_NE(lg::is_logged(lg::SS_ZIP, lg::msgclass::DEBUG3), 0u);
  EXPECT_EQ(lg::is_logged(lg::SS_LOGGER, lg::msgclass::DEBUG), 0u);
  // The applied entry is appended to the default text. Zip inherits DEBUG3 from it, while Logger
  // keeps TRACE.
  EXPECT_EQ(l->levels_text(), "all:TRACE,Runtime:DEBUG3");
}

// reset_levels throws on the bogus subsystem after the first logger has already taken "Zip:INFO",
// so the second keeps its old text.
TEST_F(LoggingDecisions, ResetLevelsStopsAtTheFirstFaultyLogger) {
  auto first = add("ERROR");
  auto second = add("Cache:DEBUG");
  EXPECT_NE(lg::is_logged(lg::SS_CACHE, lg::msgclass::DEBUG), 0u);
  EXPECT_THROW(lg::reset_levels("Zip:INFO,Bogus:INFO"), exceptions_namespace::logger_create_exception::shell);
  EXPECT_EQ(first->levels_text(), "Zip:INFO");
  EXPECT_EQ(second->levels_text(), "Cache:DEBUG");
  // The caches were reset even so: the first logger's new levels decide.
  EXPECT_NE(lg::is_logged(lg::SS_ZIP, lg::msgclass::INFO), 0u);
  // A null text puts every logger back to the default "all:TRACE", so Cache DEBUG is refused
  // again.
  lg::reset_levels(nullptr);
  EXPECT_EQ(first->levels_text(), "all:TRACE");
  EXPECT_EQ(second->levels_text(), "all:TRACE");
  EXPECT_EQ(lg::is_logged(lg::SS_CACHE, lg::msgclass::DEBUG), 0u);
}

// After the first query decides a code, a thousand more take no mutex, and each one is still
// counted in stat::is_logged.
TEST_F(LoggingDecisions, ADecidedCodeCostsOneByteAndNoLock) {
  add(nullptr);
  const unsigned code = make_code(lg::SS_FILESYS, lg::msgclass::DEBUG);
  EXPECT_EQ(lg::is_logged(code), 0u);
  const std::uint64_t locks = runtime::syncers::detail::mutex::take;
  const std::uint64_t calls = lg::stat::is_logged;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(lg::is_logged(code), 0u);
  EXPECT_EQ(runtime::syncers::detail::mutex::take - locks, 0u);
  EXPECT_EQ(lg::stat::is_logged - calls, 1000u);
}

// Two queries fill the memory logger's cache. Zip has id 11; Runtime:DEBUG admits class 10 (db0)
// for Zip but not class 11 (db1).
TEST_F(LoggingDecisions, DumpsShowCachesAndLevels) {
  add("Runtime:DEBUG");
  lg::is_logged(lg::SS_ZIP, lg::msgclass::DEBUG);
  lg::is_logged(lg::SS_ZIP, lg::msgclass::DEBUG1);

  std::vector<std::string> cache;
  lg::utils::show_cache([&](const runtime::lstr_t& description, lg::subsystem_t id, const runtime::lstr_t& name,
                            lg::msgclass_t cls, const runtime::lstr_t& severity, bool admitted) {
    cache.push_back(description.to_string() + " " + std::to_string(id) + " " + name.to_string() + " " +
                    std::to_string(cls) + " " + severity.to_string() + (admitted ? " yes" : " no"));
  });
  EXPECT_EQ(cache, (std::vector<std::string>{"memory:// 11 Zip 10 db0 yes", "memory:// 11 Zip 11 db1 no"}));

  std::vector<std::string> logs;
  lg::utils::show_logs([&](const runtime::lstr_t& description, const runtime::lstr_t& levels, unsigned cached,
                           std::uint64_t lines) {
    logs.push_back(description.to_string() + " " + levels.to_string() + " " + std::to_string(cached) + " " +
                   std::to_string(lines));
  });
  EXPECT_EQ(logs, (std::vector<std::string>{"controller:// * 2 0", "memory:// Runtime:DEBUG 2 0"}));
}

}  // namespace
