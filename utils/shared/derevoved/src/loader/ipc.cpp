#include "loader/ipc.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "loader/config.h"
#include "loader/startup.h"
#include "loader/subsystems.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/log.h"
#include "runtime/text/format.h"
#include "server/repository/errors/result_codes.h"

namespace loader {

namespace {

// The total of a transfer whose answer did not say how long it is.
constexpr std::uint32_t unknown_total = 0xFFFFFFFF;

using clock_type = std::chrono::steady_clock;

// Standard output with the file progress lines held back: they go into the stream's buffer and
// the stream is flushed once the oldest of them has waited the hold time (by the next line, or
// by a thread of its own when no line comes). Any other line flushes them with itself; all of
// them share the stream, so none is ever overtaken by a later line. Without that thread no line
// is held.
class held_output_t {
 public:
  ~held_output_t() {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::fflush(stdout);
  }

  void progress(const std::string& line) {
    // The stream keeps its own lock; the state below only says when to flush it.
    write(line);
    const clock_type::time_point now = clock_type::now();
    std::unique_lock<std::mutex> guard(lock_);
    if (!held_) {
      if (!thread_.joinable() && !threadless_) {
        try {
          thread_ = std::thread([this] { flusher(); });
        } catch (const std::system_error&) {
          // Nothing would flush a held line: every line goes out at once from now on.
          threadless_ = true;
        }
      }
      if (threadless_) {
        guard.unlock();
        std::fflush(stdout);
        return;
      }
      held_ = true;
      deadline_ = now + hold_;
      // The thread may still wait for the deadline of lines flushed since, which a change of
      // the hold time can put after this one: it takes the new deadline.
      guard.unlock();
      wake_.notify_one();
    } else if (now >= deadline_) {
      held_ = false;
      guard.unlock();
      std::fflush(stdout);
    }
  }

  void line(const std::string& line) {
    write(line);
    {
      const std::lock_guard<std::mutex> guard(lock_);
      held_ = false;
    }
    std::fflush(stdout);
  }

  void flush_held() {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      if (!held_) return;
      held_ = false;
    }
    std::fflush(stdout);
  }

  void hold(std::chrono::milliseconds time) {
    const std::lock_guard<std::mutex> guard(lock_);
    hold_ = time;
  }

 private:
  // Into the stream's buffer, which keeps the lines in their order whoever flushes it.
  static void write(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }

  void flusher() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
      if (!held_) {
        wake_.wait(guard);
      } else if (wake_.wait_until(guard, deadline_) == std::cv_status::timeout && held_ &&
                 clock_type::now() >= deadline_) {
        held_ = false;
        guard.unlock();
        std::fflush(stdout);
        guard.lock();
      }
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::chrono::milliseconds hold_{100};
  bool held_ = false;  // lines in the stream's buffer wait for the deadline
  clock_type::time_point deadline_;
  bool stopping_ = false;
  bool threadless_ = false;  // the thread could not be started
  std::thread thread_;       // started with the first held line
};

held_output_t& output() {
  static held_output_t instance;
  return instance;
}

void log_line(const std::string& line) {
  if (const unsigned code = runtime::logging::is_logged(SS_UPN_MIRROR, runtime::logging::msgclass::INFO))
    runtime::logging::log(code, "%s", line.c_str());
}

void emit(const std::string& line) {
  log_line(line);
  if (config.ipc) output().line(line);
}

// A file progress line: printed without delay only once the hold time is over.
void emit_progress(const std::string& line) {
  log_line(line);
  if (config.ipc) output().progress(line);
}

void check(bool condition, const char* text) {
  if (!condition) exceptions_namespace::BUG_exception::raise("assertion failed: %s", text);
}

}  // namespace

struct ipc_t::impl_t {
  std::string product_;
  std::int64_t total_ = 0;  // -1 while the product's size is not known
  int product_rc_ = server::repository::rc_progress;
  std::string last_file_;
  int last_percent_ = 0;  // -1 forces the next line
  std::string line_;      // the last progress line, its room kept for the next
};

ipc_t::ipc_t() : impl_(std::make_unique<impl_t>()) {}
ipc_t::~ipc_t() = default;

void ipc_t::product_begin(const std::string& product, const std::string&) {
  impl_->product_ = product;
  impl_->total_ = -1;
  impl_->product_rc_ = server::repository::rc_progress;
  impl_->last_percent_ = -1;
  emit(runtime::d_format("Downloading product '%s'...", product.c_str()));
}

void ipc_t::product_size(const std::string& product, std::uint64_t total) {
  check(impl_->product_rc_ == server::repository::rc_progress, "impl_->product_rc_ == server::repository::rc_progress");
  check(impl_->product_ == product, "impl_->product_ == product");
  impl_->total_ = static_cast<std::int64_t>(total);
  emit(runtime::d_format("Total size of '%s': %llu", product.c_str(), static_cast<unsigned long long>(total)));
}

void ipc_t::file_progress(const std::string& url, std::uint64_t, std::uint32_t total, std::uint32_t done) {
  check(!impl_->product_.empty(), "impl_->product_.size()");
  check(impl_->product_rc_ == server::repository::rc_progress, "impl_->product_rc_ == server::repository::rc_progress");
  if (impl_->total_ < 0 || total == unknown_total) return;
  if (url != impl_->last_file_) {
    impl_->last_file_ = url;
    impl_->last_percent_ = -1;
  }
  int percent = 100;
  if (total != 0) {
    const double exact = static_cast<double>(done) * 100.0 / static_cast<double>(total);
    percent = exact > 100.0 ? 100 : static_cast<int>(exact);
  }
  if (percent == impl_->last_percent_) return;
  impl_->last_percent_ = percent;
  // "%s: %s %llu/%llu [%d%%]", made in the room of the line before.
  std::string& line = impl_->line_;
  char number[24];
  const auto append_number = [&](auto value) {
    line.append(number, std::to_chars(number, number + sizeof number, value).ptr);
  };
  line.assign(impl_->product_);
  line += ": ";
  line += url;
  line += ' ';
  append_number(static_cast<unsigned long long>(done));
  line += '/';
  append_number(static_cast<unsigned long long>(total));
  line += " [";
  append_number(percent);
  line += "%]";
  emit_progress(line);
}

void ipc_t::product_end(const std::string& product, const std::string&, int result) {
  check(impl_->product_rc_ == server::repository::rc_progress, "impl_->product_rc_ == server::repository::rc_progress");
  check(impl_->product_ == product, "impl_->product_ == product");
  impl_->product_rc_ = result;
  emit(runtime::d_format("Product '%s': %s [rc:%d]", product.c_str(),
                         server::repository::utils::update_message(result), result));
}

int ipc_t::result() const { return impl_->product_rc_; }

void flush_progress() { output().flush_held(); }
void hold_progress(std::chrono::milliseconds time) { output().hold(time); }

void report_checking_out() { emit("Checking-out product's list..."); }
void report_product_name(const std::string& name) { emit(name); }
void report_packing() { emit("Packing repository to zip archive..."); }
void report_checked_out(const std::string& path) {
  emit(runtime::d_format("Repository checked-out in '%s'", path.c_str()));
}

}  // namespace loader
