// What the tests of the text protocol layer share: an io_context run by threads of its own, and
// one object that is both the command listener and a subscriber of a layer and writes down
// every event as a line, with waits that end on a deadline.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/layer/text_protocol_layer.h"

namespace kst_proto_testing {

using namespace std::chrono_literals;

// An io_context run by `threads` threads until the object goes.
class io_threads_t {
 public:
  explicit io_threads_t(int threads = 1) : work_(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~io_threads_t() {
    work_.reset();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!io.stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    io.stop();
    for (std::thread& t : threads_) t.join();
  }
  io_threads_t(const io_threads_t&) = delete;
  io_threads_t& operator=(const io_threads_t&) = delete;

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Lines: "connected <ok> '<reason>'", "disconnected", "filter error: <text>", "notify",
// "raw <bytes>", and for each command "cmd <seq> <name> [<params>]" with " <body>" when it had
// a body ("SFTP" and the names in with_descriptor carry a descriptor).
class layer_events_t : public network::proto::text_protocol_layer::events_t,
                       public network::proto::text_proto_cmd_parser_events_t {
 public:
  using range = boost::iterator_range<const char*>;

  // Subscribes and sets itself as the layer's command listener.
  void listen_to(network::proto::text_protocol_layer& layer, const std::shared_ptr<layer_events_t>& self) {
    layer.subscribe(self);
    layer.set_cmd_listener(self);
  }

  void on_disconnected(const std::string&) override { record("disconnected"); }
  void on_filter_error(const char* text) override { record("filter error: " + std::string(text)); }
  void on_connected(bool ok, const std::string& reason) override {
    record("connected " + std::string(ok ? "true" : "false") + " '" + reason + "'");
  }
  void on_notify() override {
    record("notify");
    if (on_notified) on_notified();
  }
  void on_raw_received(network::request_queue& data) override {
    std::string bytes;
    data.copy(bytes);
    change([&] { raw += bytes; });
  }

  bool cmd_name_arrived(const std::string& name) override {
    name_ = name;  // the strand's alone, like the rest of a command's events
    return with_descriptor.count(name) != 0;
  }
  void cmd_header_parsed(unsigned, boost::optional<unsigned> size, const range&) override {
    if (size && on_body_header) on_body_header(name_);
  }
  void cmd_complete(unsigned seq, boost::optional<unsigned> size, const range& params,
                    std::vector<char>& body) override {
    std::string line = "cmd " + std::to_string(seq) + " " + name_ + " [" + std::string(params.begin(), params.end()) + "]";
    if (size) line += " " + std::string(body.begin(), body.end());
    if (keep_commands) record(line);
    if (on_command) on_command(seq, name_, std::string(params.begin(), params.end()), body);
  }
  void cmd_body_piece_arrived(unsigned, unsigned) override {}

  // Waits until `done` holds (checked under the lock) or the time is up.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }
  // Until the line has been written down `count` times.
  bool wait_line(const std::string& line, std::chrono::milliseconds limit = 60s, long count = 1) {
    return wait([&] { return std::count(lines_.begin(), lines_.end(), line) >= count; }, limit);
  }
  bool wait_lines(std::size_t n, std::chrono::milliseconds limit = 60s) {
    return wait([&] { return lines_.size() >= n; }, limit);
  }
  std::vector<std::string> lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string raw_bytes() {
    const std::lock_guard lock(mutex_);
    return raw;
  }
  void record(const std::string& line) {
    change([&] { lines_.push_back(line); });
  }
  template <class F>
  void change(F&& f) {
    {
      const std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }

  std::set<std::string> with_descriptor = {"SFTP"};
  bool keep_commands = true;
  // Runs for every command on the connection's strand, after its line was written down.
  std::function<void(unsigned seq, const std::string& name, const std::string& params, std::vector<char>& body)>
      on_command;
  std::function<void()> on_notified;
  // Runs when the header of a command with a body is parsed: the time to set a body writer.
  std::function<void(const std::string& name)> on_body_header;
  std::string raw;  // under the lock

 private:
  std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace kst_proto_testing
