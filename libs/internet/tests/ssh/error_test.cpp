/*
 * Tests network::ssh::error, which normalises message text and builds messages from errno values
 * and error codes, and eval, which logs while DEBUG is on and calls a connect handler.
 */
#include "internet/ssh/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "internet/module/tunables.h"
#include "log_lines.h"

namespace {

using network::ssh::error;

TEST(SshError, MessagesAreNormalised) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", ""},
      {"Connection refused.\r\n", "connection refused"},
      {"Unable to send FXP_OPEN", "unable to send FXP_OPEN"},
      {"a.b. \n", "a.b. "},
      // Normalising must not turn a failure into success.
      {".\r\n..", "unknown error"},
  };
  // Trailing dots, CRs and LFs are stripped up to a space and the first letter is lowered; text
  // left empty this way becomes "unknown error".
  for (const auto& c : cases) EXPECT_EQ(error(std::string(c.text)).message, c.message) << '"' << c.text << '"';

  EXPECT_EQ(error(0).message, "no errors detected");
  EXPECT_EQ(error(ENOENT).message, "no such file or directory (errno=2)");
  EXPECT_EQ(error(std::error_code(ECONNABORTED, std::system_category())).message, "software caused connection abort");
  EXPECT_TRUE(error().message.empty());
}

TEST(SshError, EvalCallsAConnectHandlerOnce) {
  // Saved and restored at the end, so later tests see the old value.
  const bool debug = network::ssh::DEBUG;
  network::ssh::DEBUG = true;
  kst_internet_test::log_lines_t log("Network:INFO");

  network::ssh::sh_connect_handler none;
  network::ssh::eval(none, error(std::string("x")));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ssh::eval phandler=(nil)"});

  int calls = 0;
  std::string seen;
  auto handler = std::make_shared<std::function<void(const error&)>>([&](const error& e) {
    ++calls;
    seen = e.message;
  });
  network::ssh::eval(handler, error(std::string("Refused.")));
  network::ssh::eval(handler, error());
  // Two evals call the handler only once, with the first error's normalised text.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "refused");
  network::ssh::DEBUG = debug;
}

}  // namespace
