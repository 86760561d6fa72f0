/*
 * Tests the exception framework: kinds declared through kinds.h form hierarchies that catch
 * clauses follow, messages are formatted printf-style, and raise_because chains an earlier
 * exception as the reason of a new one. Backtraces are checked through
 * exceptions::print_exception, which printed_lines swaps for a collector while it is alive. The
 * rest checks that shells share one body, that what() works for standard errors, and how
 * runtime::demangle_t produces readable names.
 */
#include "runtime/exceptions/exception.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exceptions/raiser.h"
#include "runtime/exceptions/kinds.h"

namespace {

namespace ens = exceptions_namespace;

// Collects the lines the framework prints through exceptions::print_exception.
class printed_lines {
 public:
  // The replacement is a captureless lambda turned into a plain function pointer, so it cannot
  // capture this. It reaches the vector through the static lines_ instead. Because of that, a
  // second live instance redirects every printed line to its own vector.
  printed_lines() {
    lines_ = &lines;
    saved_ = exceptions::print_exception;
    exceptions::print_exception = [](unsigned long, unsigned, const char* text) { lines_->push_back(text); };
  }
  // Restoring the saved printer keeps later tests printing the normal way.
  ~printed_lines() { exceptions::print_exception = saved_; }
  std::vector<std::string> lines;

 private:
  // This is static only so that the captureless printer lambda can reach it.
  static inline std::vector<std::string>* lines_ = nullptr;
  void (*saved_)(unsigned long, unsigned, const char*);
};

// Reports true only when raise throws something that matches Catch. Any other exception gives
// false, and a raise that returns without throwing also gives false.
template <class Catch, class Raise>
bool caught_as(Raise&& raise) {
  try {
    raise();
  } catch (const Catch&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

TEST(Exceptions, KindsAreCaughtByTheirAncestors) {
  auto io = [] { ens::io_error_exception::raise("unable to open \"%s\"", "x"); };
  auto eof = [] { ens::eof_io_exception::raise("eof"); };
  auto creat = [] { ens::creat_io_error_exception::raise("creat"); };
  auto brotli = [] { ens::brotli_exception::raise("brotli"); };
  auto mutex = [] { ens::mutex_exception::raise("mutex"); };
  auto bug = [] { ens::BUG_exception::raise("bug"); };
  auto parse = [] { ens::parse_exception::raise("parse"); };
  auto aes = [] { runtime::security::aes::exceptions_namespace::crypt_exception::raise("aes"); };

  // The eof, creat and brotli kinds all sit under io_error_exception, while the mutex kind does
  // not.
  EXPECT_TRUE(caught_as<ens::io_error_exception::shell>(eof));
  EXPECT_TRUE(caught_as<ens::io_error_exception::shell>(creat));
  EXPECT_TRUE(caught_as<ens::io_error_exception::shell>(brotli));
  EXPECT_FALSE(caught_as<ens::io_error_exception::shell>(mutex));
  // Unary plus turns each captureless lambda into a function pointer so they fit one vector. The
  // eof kind is caught here as well, so it lies under both io_error and api.
  for (auto* f : std::vector<void (*)()>{+io, +mutex, +aes, +eof})
    EXPECT_TRUE(caught_as<ens::api_exception::shell>(f));
  // The bug and parse kinds are outside api_exception, yet they are still caught by the base shell
  // and by std::exception.
  EXPECT_FALSE(caught_as<ens::api_exception::shell>(bug));
  EXPECT_FALSE(caught_as<ens::api_exception::shell>(parse));
  EXPECT_TRUE(caught_as<exceptions::impl::exception::shell>(parse));
  EXPECT_TRUE(caught_as<std::exception>(bug));

  // The message is formatted from its arguments: "%s" with "x" gives unable to open "x".
  try {
    io();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "unable to open \"x\"");
  }
}

// The raiser functions live in a separate shared library, so these catches show that kinds keep
// their identity across the library boundary.
TEST(Exceptions, KindsCrossSharedLibraries) {
  try {
    raiser::raise_io_error("file");
    FAIL();
  } catch (const ens::read_io_error_exception::shell& e) {
    EXPECT_STREQ(e.what(), "unexpected end of \"file\"");
  }
  try {
    raiser::raise_own_kind();
    FAIL();
  } catch (const ens::io_error_exception::shell& e) {
    EXPECT_STREQ(e.what(), "unable to receive because of unexpected end of \"inner\"");
    // The dynamic type is raiser's own kind, declared in raiser.h under io_error_exception. Its
    // reason() holds the earlier eof exception, and type() gives that exception's qualified name.
    EXPECT_NE(dynamic_cast<const ens::raiser_network_exception::shell*>(&e), nullptr);
    ASSERT_TRUE(e.get_sh().ptr->reason().ptr);
    EXPECT_STREQ(e.get_sh().ptr->reason().ptr->type(e.get_sh().ptr->reason().ptr.get()),
                 "exceptions_namespace::eof_io_exception");
  }
}

// Three raises are nested, each becoming the reason of the next one. The outermost has an empty
// message, so what() yields the io_error text beneath it. The backtrace prints one line per link,
// outermost first, with one more leading space at each level, and the empty message is printed as
// "(no reason)".
TEST(Exceptions, ChainBacktraceAndWhat) {
  printed_lines printed;
  try {
    try {
      try {
        ens::noent_exception::raise("no file \"%s\"", "a");
      } catch (const exceptions::impl::exception::shell& e) {
        ens::io_error_exception::raise_because(e, "unable to read because of %s", e.what());
      }
    } catch (const exceptions::impl::exception::shell& e) {
      ens::invalid_time_unit_exception::raise_because(e, "%s", "");  // empty message
    }
  } catch (const exceptions::impl::exception::shell& e) {
    EXPECT_STREQ(e.what(), "unable to read because of no file \"a\"");
    e.get_sh().ptr->backtrace(0, 1, 0);
  }
  ASSERT_EQ(printed.lines.size(), 3u);
  EXPECT_EQ(printed.lines[0], "exceptions_namespace::invalid_time_unit_exception: (no reason)");
  EXPECT_EQ(printed.lines[1], " exceptions_namespace::io_error_exception: unable to read because of no file \"a\"");
  EXPECT_EQ(printed.lines[2], "  exceptions_namespace::noent_exception: no file \"a\"");
}

// A copy shares the same body pointer as the original. The moved-from shell then answers what()
// with a fixed placeholder. A default-built exception has no reason and says "NO REASON".
TEST(Exceptions, ShellsShareOneBodyAndMovedFromShellSaysSo) {
  try {
    ens::api_exception::raise("shared %d", 1);
  } catch (const ens::api_exception::shell& e) {
    ens::api_exception::shell copy(e);
    EXPECT_EQ(copy.get_sh().ptr.get(), e.get_sh().ptr.get());
    ens::api_exception::shell moved(std::move(copy));
    EXPECT_STREQ(copy.what(), "NOTHING: I am cloned shell.");
    EXPECT_STREQ(moved.what(), "shared 1");
  }
  exceptions::impl::exception empty;
  EXPECT_STREQ(empty.what(), "NO REASON");
}

// For bad_alloc, what() reports memory use in KB instead of the standard type name. For
// bad_weak_ptr it gives a fixed hint, and any other std::exception passes its own what() through.
TEST(Exceptions, WhatOfForeignErrors) {
  const std::string text = exceptions::impl::what(std::bad_alloc());
  EXPECT_EQ(text.rfind("no enough memory (", 0), 0u) << text;
  EXPECT_NE(text.find("KB VM and "), std::string::npos);
  EXPECT_EQ(text.find("std::bad_alloc"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 12), "KB RSS used)");
  EXPECT_EQ(exceptions::impl::what(std::bad_weak_ptr()), "bad weak pointer (used in constructor?)");
  EXPECT_EQ(exceptions::impl::what(std::runtime_error("plain")), "plain");

  std::string message = "unable to x";
  // This appends " because of " followed by the text of the error code.
  exceptions::exception_push_because_and_reason(message, exceptions::EX_general_error);
  EXPECT_EQ(message, "unable to x because of general error");
}

TEST(Exceptions, StackTraceSwitchGovernsTheFramesOfAnError) {
  printed_lines printed;
  auto raise_and_print = [] {
    try {
      ens::BUG_exception::raise("x");
    } catch (const exceptions::impl::exception::shell& e) {
      e.get_sh().ptr->backtrace(0, 1, 0);
      return e.get_sh().ptr->stack()->size();
    }
    return -1;
  };
  EXPECT_EQ(raise_and_print(), 0);
  ASSERT_EQ(printed.lines.size(), 1u);

  exceptions::print_stack = true;
  const int frames = raise_and_print();
  // The switch is turned off before the ASSERTs, because a failing ASSERT leaves the test and
  // would otherwise leave the switch on for later tests.
  exceptions::print_stack = false;
  ASSERT_GT(frames, 1);
  ASSERT_EQ(printed.lines.size(), 2u + static_cast<std::size_t>(frames));
  EXPECT_EQ(printed.lines[1], "exceptions_namespace::BUG_exception: x");
  EXPECT_EQ(printed.lines[2].rfind("\\ at ", 0), 0u) << printed.lines[2];
  EXPECT_EQ(printed.lines[3].rfind("\\ by ", 0), 0u) << printed.lines[3];
}

// A copy gets its own buffer, shown by the differing pointer. assign drops a leading "class ", and
// a null argument keeps the previous name.
TEST(Demangle, ReadableNames) {
  runtime::demangle_t d(typeid(int));
  EXPECT_STREQ(d.name, "int");
  runtime::demangle_t copy(d);
  EXPECT_STREQ(copy.name, "int");
  EXPECT_NE(copy.name, d.name);
  runtime::demangle_t plain;
  plain.assign("class something");
  EXPECT_STREQ(plain.name, "something");
  plain.assign(static_cast<const char*>(nullptr));
  EXPECT_STREQ(plain.name, "something");
}

}  // namespace
