// How the error framework writes errors into the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/fixture.h"
#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/kinds.h"

namespace {

namespace lg = runtime::logging;
namespace ens = exceptions_namespace;

// Fixture whose memory logger takes Runtime lines from ERROR but Zip lines only from CRIT, so the
// last test's ERROR-class Zip calls must write nothing.
class ExceptionLog : public kst_test::no_loggers {
 protected:
  void SetUp() override {
    no_loggers::SetUp();
    // Saved so TearDown puts the global stack printing back for the tests that follow.
    saved_ = exceptions::print_stack;
    exceptions::print_stack = false;
    lg::last_repeat_avail(false);
    logger_ = add("Runtime:ERROR,Zip:CRIT");
  }
  void TearDown() override {
    exceptions::print_stack = saved_;
    no_loggers::TearDown();
  }

  // The texts of the lines written, without their headers.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    // The 10 is the length of "[Runtime] "; each line is assumed to carry that header, which the
    // SS_CORE code below gives.
    for (const std::string& line : logger_->written) out.push_back(line.substr(line.find("[Runtime] ") + 10));
    return out;
  }

  const unsigned code_ = lg::make_code(lg::SS_CORE, lg::msgclass::ERROR);
  std::shared_ptr<kst_test::memory_logger> logger_;
  bool saved_ = false;
};

TEST_F(ExceptionLog, PrettyPrintSplitsTheMessageAtEachReason) {
  // The formatted text breaks after each "because of": the first line keeps the head, and each
  // following part becomes a line starting with a backslash and a space.
  exceptions::pretty_print(nullptr, 0, 0, code_, "unable to open %s", "\"a\" because of no such file because of gone",
                           nullptr);
  EXPECT_EQ(texts(), (std::vector<std::string>{"unable to open \"a\" because of ", "\\ no such file because of ",
                                               "\\ gone"}));
}

TEST_F(ExceptionLog, PrettyPrintOfAForeignErrorWithoutMessage) {
  const std::runtime_error foreign("boom");
  // Three calls make only two lines: the empty format on the next line writes nothing, while no
  // format and no error at all gives the BUG line.
  exceptions::pretty_print(nullptr, 0, 0, code_, nullptr, nullptr, &foreign);
  exceptions::pretty_print(nullptr, 0, 0, code_, "", nullptr, nullptr);
  exceptions::pretty_print(nullptr, 0, 0, code_, nullptr, nullptr, nullptr);
  EXPECT_EQ(texts(), (std::vector<std::string>{"General error \"boom\" detected",
                                               "BUG! pretty_print_exception() without any message"}));
}

TEST_F(ExceptionLog, AFrameworkErrorIsFollowedByItsChain) {
  try {
    try {
      ens::read_io_error_exception::raise("disk %d failed", 2);
    } catch (const ens::io_error_exception::shell& inner) {
      ens::api_exception::raise_because(inner, "copy failed because of %s", inner.what());
    }
  } catch (const ens::api_exception::shell& e) {
    // After the split message come the chain's lines, each error named by its type, the inner one
    // indented by one space; the second call repeats all five lines.
    exceptions::impl::log(0, lg::SS_CORE, "job 1 failed because of %s", &e);
    exceptions::impl::log(0, lg::SS_CORE, "job %u failed because of %s", 2u, &e);
  }
  const std::vector<std::string> expected = {"job 1 failed because of ",
                                             "\\ copy failed because of ",
                                             "\\ disk 2 failed",
                                             "exceptions_namespace::api_exception: copy failed because of disk 2 failed",
                                             " exceptions_namespace::read_io_error_exception: disk 2 failed"};
  std::vector<std::string> twice = expected;
  twice.insert(twice.end(), expected.begin(), expected.end());
  // Index 5 is the first line of the second block of five, the only line that differs between the
  // two calls.
  twice[5] = "job 2 failed because of ";
  EXPECT_EQ(texts(), twice);
}

TEST_F(ExceptionLog, WithoutAnErrorTheModuleListFollows) {
  // A null error reads as "general error" and is followed by a "Total N" line and N module lines,
  // so the size check below is 3 + N.
  exceptions::impl::log(0, lg::SS_CORE, "step %s failed because of %s", static_cast<const void*>("load"), nullptr);
  const std::vector<std::string> lines = texts();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "step load failed because of ");
  EXPECT_EQ(lines[1], "\\ general error");
  EXPECT_EQ(lines[2].substr(0, 6), "Total ");
  EXPECT_EQ(lines.size(), 3 + std::stoul(lines[2].substr(6)));
  EXPECT_TRUE(std::any_of(lines.begin() + 3, lines.end(), [](const std::string& line) {
    return line.find("libkstportable-runtime.so") != std::string::npos;
  }));
}

TEST_F(ExceptionLog, ASubsystemThatDoesNotLogErrorsLogsNothing) {
  const std::runtime_error foreign("boom");
  // Both a foreign error and a null one are filtered out, since Zip is logged only from CRIT.
  exceptions::impl::log(0, lg::SS_ZIP, "zip failed because of %s", &foreign);
  exceptions::impl::log(0, lg::SS_ZIP, "zip failed because of %s", nullptr);
  EXPECT_TRUE(logger_->written.empty());
}

}  // namespace
