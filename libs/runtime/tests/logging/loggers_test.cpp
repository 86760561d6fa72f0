// The kinds of logger: descriptor, standard error, callback and system log, and the error
// notices of loggers that cannot write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "logging/fixture.h"
#include "logging/loggers.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/log.h"

namespace {

namespace lg = runtime::logging;
using lg::make_code;

// SS_CORE is defined in another translation unit, so during static initialisation its id may still
// read 0; 3 is the identifier subsystem_test expects for SS_CORE.
const unsigned k_info = make_code(lg::SS_CORE.id == 0 ? 3 : lg::SS_CORE.id, lg::msgclass::INFO);

// Reads until read returns 0 at end of data or -1, which on the non-blocking pipe means nothing is
// left; the write end must already be closed.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// Standard error goes into a temporary file while the object lives.
class stderr_capture {
 public:
  // Flushing first keeps earlier buffered text out of the capture; dup keeps the real descriptor 2
  // so that restore can put it back.
  stderr_capture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 2);
  }
  ~stderr_capture() {
    restore();
    std::fclose(file_);
  }
  // Restores descriptor 2 before reading, so the capture ends at the first call and later output
  // goes to the real standard error.
  std::string text() {
    restore();
    std::rewind(file_);
    std::string out;
    int c;
    while ((c = std::fgetc(file_)) != EOF) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  // Clearing saved_ makes a second call, as from the destructor after text(), do nothing.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// Records each error notice as its kind and text, in arrival order.
struct notices : lg::error::if_notify_t {
  void notify(int kind, const runtime::lstr_t& text) override { got.emplace_back(kind, text.to_string()); }
  std::vector<std::pair<int, std::string>> got;
};

using Loggers = kst_test::no_loggers;

// The pipe is non-blocking so that drain cannot hang once the pipe is empty.
TEST_F(Loggers, DescriptorLinesEndWithCarriageReturnAndLineFeed) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  lg::create::fd(nullptr, p[1], false, true);
  lg::log(k_info, "short");
  const std::string long_text(3000, 'x');
  lg::log(k_info, "%s", long_text.c_str());
  lg::drop_all_loggers();
  ::close(p[1]);
  const std::string out = drain(p[0]);
  ::close(p[0]);
  const std::size_t first_end = out.find("\r\n");
  ASSERT_NE(first_end, std::string::npos);
  // "[Runtime] short" is 15 characters, so the 17 characters ending at the first CRLF must be that
  // text and its line end.
  EXPECT_EQ(out.substr(first_end - 15, 17), "[Runtime] short\r\n");
  EXPECT_EQ(out.substr(out.size() - 3002), long_text + "\r\n");
  // The 3000-character message comes out as one line: its CRLF is the only one after the first
  // line's.
  EXPECT_EQ(out.find("\r\n", first_end + 2), out.size() - 2);
}

TEST_F(Loggers, AClosedDescriptorGivesFiveNoticesAndThenSilence) {
  auto handler = std::make_shared<notices>();
  lg::error::insert_handler(handler);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  ::close(p[1]);
  void* handle = lg::create::fd(nullptr, p[1], true, true);
  // Both pipe ends are closed, so every write to p[1] fails with EBADF; eight failing lines
  // produce only five notices, all of kind 0.
  for (int i = 0; i < 8; ++i) lg::log(k_info, "line %d", i);
  ASSERT_EQ(handler->got.size(), 5u);
  for (const auto& [kind, text] : handler->got) {
    EXPECT_EQ(kind, 0);
    EXPECT_NE(text.find("(errno=" + std::to_string(EBADF) + ")"), std::string::npos) << text;
  }
  lg::del_logger(handle);
  lg::error::remove_handler(handler);
  // This descriptor -1 logger fails after the handler was removed, so the count must stay at five.
  lg::create::fd(nullptr, -1, true, true);
  lg::log(k_info, "not noticed");
  EXPECT_EQ(handler->got.size(), 5u);
}

// Notices wait for the next message; those beyond a bound are dropped.
TEST_F(Loggers, WaitingNoticesHaveABound) {
  auto handler = std::make_shared<notices>();
  lg::error::insert_handler(handler);
  add(nullptr);
  for (int i = 0; i < 5000; ++i) lg::utils::write_error("full " + std::to_string(i));
  lg::log(k_info, "delivers");
  lg::error::remove_handler(handler);
  // Of 5000 waiting notices the first 1024 are delivered, numbers 0 to 1023, when the next message
  // is logged; the rest are dropped.
  ASSERT_EQ(handler->got.size(), 1024u);
  EXPECT_EQ(handler->got.back().second, "full 1023");
}

TEST_F(Loggers, TheStandardErrorLogger) {
  {
    stderr_capture capture;
    // With no loggers this text goes straight to standard error, as the bare text and CRLF.
    lg::crit_log_and_stderr("printed %d", 2);
    EXPECT_EQ(capture.text(), "printed 2\r\n");
  }
  // The file name "-" makes a standard error logger; the unreadable rotation text does not stop
  // its creation, and "ERROR" shows as all:ERROR.
  void* handle = lg::create::file("ERROR", "-", "garbage,rotation", nullptr);
  std::vector<std::string> described;
  lg::utils::show_logs([&](const runtime::lstr_t& d, const runtime::lstr_t& levels, unsigned, std::uint64_t) {
    described.push_back(d.to_string() + " " + levels.to_string());
  });
  EXPECT_EQ(described.back(), "stderr:// all:ERROR");
  {
    stderr_capture capture;
    lg::crit_log_and_stderr("logged %d", 3);
    lg::log(k_info, "not admitted");
    const std::string text = capture.text();
    // Time with hundredths, header, the root's text: printed once, by the logger.
    ASSERT_EQ(text.find("\r\n"), text.size() - 2) << text;
    // The dots at offsets 8 and 15 and the severity at 19 fix the layout of the time column.
    EXPECT_EQ(text[8], '.');
    EXPECT_EQ(text[15], '.');
    EXPECT_EQ(text.substr(19, 5), "FTL [");
    // 19 characters: "] noname logged 3\r\n", the root thread's name then the text.
    EXPECT_EQ(text.substr(text.size() - 19), "] noname logged 3\r\n");
  }
  EXPECT_TRUE(lg::del_logger(handle));
  // An empty file name with no level text is a second way to a standard error logger.
  lg::create::file(nullptr, "", nullptr, nullptr);
  lg::utils::show_logs([&](const runtime::lstr_t& d, const runtime::lstr_t&, unsigned, std::uint64_t) {
    described.push_back(d.to_string());
  });
  EXPECT_EQ(described.back(), "stderr://");
}

TEST_F(Loggers, DescriptorDescriptions) {
  EXPECT_EQ(lg::impl::fd(nullptr, 1, false, false).describe(), "stdout://");
  EXPECT_EQ(lg::impl::fd(nullptr, 2, false, false).describe(), "stderr://");
  EXPECT_EQ(lg::impl::fd(nullptr, 9, false, false).describe(), "handle://9");
  EXPECT_TRUE(lg::impl::fd(nullptr, 2, false, false).writes_stderr());
}

TEST_F(Loggers, CallbackGetsTheRecordFields) {
  std::vector<std::string> got;
  lg::create::callback("DEBUG", [&](unsigned code, const runtime::lstr_t& subsystem, const runtime::lstr_t& severity,
                                    const runtime::lstr_t& text, const runtime::lstr_t& thread,
                                    const runtime::localtime_t&, unsigned long tid, unsigned long extra) {
    got.push_back(std::to_string(code) + "|" + subsystem.to_string() + "|" + severity.to_string() + "|" +
                  text.to_string() + "|" + thread.to_string() + "|" + std::to_string(tid != 0) + "|" +
                  std::to_string(extra));
  });
  // The leading 12 reaches the callback as its last argument; the DEBUG1 message below is not
  // admitted by a DEBUG logger.
  lg::log(12, make_code(lg::SS_ZIP, lg::msgclass::DEBUG), "zip %s", "it");
  lg::log(make_code(lg::SS_ZIP, lg::msgclass::DEBUG1), "not admitted");
  EXPECT_EQ(got, (std::vector<std::string>{std::to_string(make_code(lg::SS_ZIP, lg::msgclass::DEBUG)) +
                                           "|Zip|db0|zip it|noname|1|12"}));

  lg::impl::callback c(nullptr, [](unsigned, const runtime::lstr_t&, const runtime::lstr_t&, const runtime::lstr_t&,
                                   const runtime::lstr_t&, const runtime::localtime_t&, unsigned long, unsigned long) {});
  const std::string description = c.describe();
  EXPECT_EQ(description.substr(0, 13), "callback://0x");
  EXPECT_EQ(description.size(), 13u + 2 * sizeof(void*));

  try {
    // An empty callback_fn trips an assertion that surfaces as a BUG exception.
    lg::create::callback(nullptr, lg::create::callback_fn());
    ADD_FAILURE();
  } catch (const exceptions_namespace::BUG_exception::shell& e) {
    EXPECT_STREQ(e.what(), "assertion failed: !!callback_");
  }
}

TEST_F(Loggers, SystemLogGetsInformationMessages) {
  char dir[] = "/tmp/kst-eventlog-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/log";
  const int server = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const char* saved = lg::impl::eventlog_socket_path;
  // The path is put back before anything is logged, yet the record still reaches this socket, so
  // the logger takes the path when it is created.
  lg::impl::eventlog_socket_path = path.c_str();
  lg::create::eventlog(nullptr, "Test");
  lg::impl::eventlog_socket_path = saved;
  lg::log(make_code(lg::SS_GOST, lg::msgclass::CRIT), "to the system log");

  char buffer[1024];
  // MSG_DONTWAIT makes recv fail rather than wait, so the record must already have been sent when
  // log returned.
  const ssize_t n = ::recv(server, buffer, sizeof buffer, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  const std::string got(buffer, static_cast<std::size_t>(n));
  // In the syslog priority, 14 is facility 1 times 8 plus severity 6, so even this CRIT record
  // goes at informational priority.
  EXPECT_EQ(got.substr(0, 4), "<14>");
  const std::string source = "KestrelQF-Test[" + std::to_string(::getpid()) + "]: FTL [";
  EXPECT_NE(got.find(source), std::string::npos) << got;
  // 24 characters: the subsystem tag "[GOST]" then the text.
  EXPECT_EQ(got.substr(got.size() - 24), "[GOST] to the system log");
  ::close(server);
  ::unlink(path.c_str());
  ::rmdir(dir);

  // Without a system log the logger stays silent.
  lg::impl::eventlog silent(nullptr, "Test");
  lg::logger::param record(std::string("x"), 0, make_code(lg::SS_GOST, lg::msgclass::CRIT), runtime::localtime_t());
  // With no socket at the default path the write must neither throw nor print anything.
  silent.write(record);
  EXPECT_EQ(silent.describe(), "eventlog://");
}

}  // namespace
