/*
 * Tests loader::ipc_t and the loader's report functions: each status or progress line goes to
 * standard output only when loader::config.ipc is set, and to the log at INFO in every case.
 * stdout_capture_t points descriptor 1 at a temporary file so a test can read what was printed.
 * The Ipc fixture resets the global loader::config around each test, because tests switch the ipc
 * flag on. one_product drives one product through begin, size, progress and end, and product_lines
 * is the console text expected from it. The remaining tests check that progress lines are held
 * back and flushed in order, and that calls made outside their product throw an assertion failure.
 */
#include "loader/ipc.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "loader/config.h"
#include "logging/capture.h"
#include "temp_dir.h"

namespace {

// Standard output goes to a file while the object lives.
class stdout_capture_t {
 public:
  stdout_capture_t() {
    // Flushes first so bytes buffered before the capture reach the old output rather than the
    // file.
    std::fflush(stdout);
    saved_ = dup(1);
    // Once dup2 makes descriptor 1 refer to the file, the file's own descriptor is no longer
    // needed, and descriptor 1 keeps the file open.
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~stdout_capture_t() { restore(); }
  stdout_capture_t(const stdout_capture_t&) = delete;
  stdout_capture_t& operator=(const stdout_capture_t&) = delete;

  // What reached the file so far, without flushing standard output.
  std::string written() const { return kst_testing::read_file(path_); }

  // What was written so far; standard output is the terminal again afterwards.
  std::string text() {
    restore();
    return kst_testing::read_file(path_);
  }

 private:
  // saved_ set to -1 marks the capture as undone, so text() followed by the destructor restores
  // only once; the flush lands buffered output in the file before descriptor 1 changes back.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }

  kst_testing::temp_dir_t dir_;
  // Declared after dir_, so dir_ is already built when this initializer runs.
  std::string path_ = dir_ / "stdout";
  int saved_ = -1;
};

class Ipc : public ::testing::Test {
 protected:
  // loader::config is shared state, and resetting it on both sides keeps one test's ipc flag from
  // reaching the next.
  void SetUp() override { loader::config = loader::config_t(); }
  void TearDown() override { loader::config = loader::config_t(); }

  // A product with two files, reported as the repository library reports it.
  static void one_product(loader::ipc_t& ipc) {
    ipc.product_begin("10-kstbases", "Virus bases");
    // The expected text has no line for this call or for the 0xFFFFFFFF one.
    ipc.file_progress("http://upn/a.bin", 5, 4000, 100);  // the product's size is not known yet
    ipc.product_size("10-kstbases", 12000);
    ipc.file_progress("http://upn/a.bin", 10, 0xFFFFFFFF, 100);  // the answer's length is not known yet
    ipc.file_progress("http://upn/a.bin", 10, 4000, 1000);
    // 1010 of 4000 is still 25%, the same as the line before, so no line is printed for it.
    ipc.file_progress("http://upn/a.bin", 11, 4000, 1010);
    ipc.file_progress("http://upn/a.bin", 12, 4000, 2000);
    // Same 50% as the last a.bin line, but the file changed, so a line is printed.
    ipc.file_progress("http://upn/b.bin", 13, 8000, 4000);  // same percent, another file
    // 7999 of 8000 shows as 99%, so the percent is rounded down; 9000 of 8000 is shown as 100%,
    // and so is 0 of 0.
    ipc.file_progress("http://upn/b.bin", 14, 8000, 7999);
    ipc.file_progress("http://upn/b.bin", 15, 8000, 9000);
    ipc.file_progress("http://upn/empty", 16, 0, 0);
    ipc.product_end("10-kstbases", "Virus bases", 2);
  }
};

const char* const product_lines =
    "Downloading product '10-kstbases'...\n"
    "Total size of '10-kstbases': 12000\n"
    "10-kstbases: http://upn/a.bin 1000/4000 [25%]\n"
    "10-kstbases: http://upn/a.bin 2000/4000 [50%]\n"
    "10-kstbases: http://upn/b.bin 4000/8000 [50%]\n"
    "10-kstbases: http://upn/b.bin 7999/8000 [99%]\n"
    "10-kstbases: http://upn/b.bin 9000/8000 [100%]\n"
    "10-kstbases: http://upn/empty 0/0 [100%]\n"
    "Product '10-kstbases': updated successfully [rc:2]\n";

TEST_F(Ipc, ProgressLinesOnStandardOutputAndInTheLog) {
  loader::config.ipc = true;
  kst_test::captured_lines log("UPN-Mirror:INFO");
  stdout_capture_t out;
  loader::ipc_t ipc;
  one_product(ipc);
  // 2 is the rc passed to product_end; once a new product begins, result() reads 0 until that
  // product ends.
  EXPECT_EQ(ipc.result(), 2);
  ipc.product_begin("80-kstnews", "");
  EXPECT_EQ(ipc.result(), 0);
  ipc.product_end("80-kstnews", "", 113);
  loader::report_checking_out();
  loader::report_product_name("05-kstmeta");
  loader::report_packing();
  loader::report_checked_out("/srv/repository.zip");

  const std::string expected = std::string(product_lines) +
                               "Downloading product '80-kstnews'...\n"
                               "Product '80-kstnews': unknown error [rc:113]\n"
                               "Checking-out product's list...\n"
                               "05-kstmeta\n"
                               "Packing repository to zip archive...\n"
                               "Repository checked-out in '/srv/repository.zip'\n";
  EXPECT_EQ(out.text(), expected);
  std::string logged;
  // Drops everything up to the second space of each log line, leaving only the message text for
  // comparison.
  for (const std::string& line : log.lines()) logged += line.substr(line.find(' ', line.find(' ') + 1) + 1) + "\n";
  EXPECT_EQ(logged, expected);
}

TEST_F(Ipc, ProgressLinesAreHeldBackButNeverBehindALaterLine) {
  loader::config.ipc = true;
  struct restore_t {
    // Sets the hold time back to 100 ms however the test ends, since the setting outlives this
    // ipc_t.
    ~restore_t() { loader::hold_progress(std::chrono::milliseconds(100)); }
  } restore;
  stdout_capture_t out;
  loader::ipc_t ipc;
  // An hour-long hold means the held lines can only leave through a later line of another kind.
  loader::hold_progress(std::chrono::hours(1));
  ipc.product_begin("10-kstbases", "");
  ipc.product_size("10-kstbases", 100);
  const std::string head = "Downloading product '10-kstbases'...\nTotal size of '10-kstbases': 100\n";
  EXPECT_EQ(out.written(), head);
  ipc.file_progress("http://upn/a", 0, 100, 10);
  ipc.file_progress("http://upn/a", 0, 100, 20);
  // Held back while the hold time lasts...
  EXPECT_EQ(out.written(), head);
  // ... and written before the next line of another kind.
  loader::report_product_name("05-kstmeta");
  const std::string progress = "10-kstbases: http://upn/a 10/100 [10%]\n10-kstbases: http://upn/a 20/100 [20%]\n";
  EXPECT_EQ(out.written(), head + progress + "05-kstmeta\n");

  // Once the hold time is over a held line goes out by itself, without any further call.
  loader::hold_progress(std::chrono::milliseconds(1));
  ipc.file_progress("http://upn/a", 0, 100, 30);
  const std::string all = head + progress + "05-kstmeta\n10-kstbases: http://upn/a 30/100 [30%]\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The held line is written by a timer rather than by a call, so the test polls for up to a
  // minute.
  while (out.written() != all && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(out.written(), all);
}

TEST_F(Ipc, WithoutIpcOnlyTheLogHearsOfIt) {
  kst_test::captured_lines log("UPN-Mirror:INFO");
  stdout_capture_t out;
  loader::ipc_t ipc;
  one_product(ipc);
  loader::report_checking_out();
  EXPECT_EQ(out.text(), "");
  // The nine lines of product_lines plus the checking-out line make 10.
  EXPECT_EQ(log.lines().size(), 10u);
}

TEST_F(Ipc, CallsOutsideTheirProductAreBugs) {
  const std::pair<std::function<void(loader::ipc_t&)>, const char*> cases[] = {
      {[](loader::ipc_t& ipc) { ipc.file_progress("u", 0, 10, 1); }, "impl_->product_.size()"},
      {[](loader::ipc_t& ipc) {
         ipc.product_begin("a", "");
         ipc.product_size("b", 1);
       },
       "impl_->product_ == product"},
      {[](loader::ipc_t& ipc) {
         ipc.product_begin("a", "");
         ipc.product_end("b", "", 2);
       },
       "impl_->product_ == product"},
      {[](loader::ipc_t& ipc) {
         ipc.product_begin("a", "");
         ipc.product_end("a", "", 2);
         ipc.file_progress("u", 0, 10, 1);
       },
       "impl_->product_rc_ == server::repository::rc_progress"},
      {[](loader::ipc_t& ipc) {
         ipc.product_begin("a", "");
         ipc.product_end("a", "", 105);
         ipc.product_size("a", 1);
       },
       "impl_->product_rc_ == server::repository::rc_progress"},
  };
  // Each case runs on a fresh ipc_t; the case passes only if it throws an exception whose text is
  // "assertion failed: " followed by the expected expression.
  for (const auto& [calls, text] : cases) {
    loader::ipc_t ipc;
    try {
      calls(ipc);
      ADD_FAILURE() << text;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("assertion failed: ") + text);
    }
  }
}

}  // namespace
