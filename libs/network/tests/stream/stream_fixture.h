// What the socket tests share: an io_context run by two threads, a recorder of one socket's
// events with waits that end on a deadline, and the count of the process's descriptors.
#pragma once

#include <dirent.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/stream/data_buffer.h"
#include "network/stream/socket.h"
#include "runtime/text/lstr.h"

namespace kst_stream_testing {

using namespace std::chrono_literals;

// An io_context run by `threads` threads until the object goes. The test releases its sockets
// first; the threads then finish what is left (closes wait up to a second for their handlers).
class io_threads {
 public:
  explicit io_threads(int threads = 2) : work_(asio::make_work_guard(io)) {
    // The reactor's own descriptors exist from here on, before a test counts descriptors.
    { const asio::ip::tcp::socket warm(io); }
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~io_threads() {
    work_.reset();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!io.stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    io.stop();
    for (std::thread& t : threads_) t.join();
  }
  io_threads(const io_threads&) = delete;
  io_threads& operator=(const io_threads&) = delete;

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The bytes of a buffer.
inline std::string bytes_of(network::stream::shared_data&& data) {
  std::string out;
  for (network::stream::data_block b = data->next(); b && b->length != 0; b = data->next()) {
    out.append(b->data, b->length);
    b->written();
  }
  return out;
}

// The events of one socket, as its callbacks report them.
class recorder {
 public:
  // Waits until `done` holds (checked under the lock) or a minute passed.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }
  bool wait_received(std::size_t bytes) {
    return wait([&] { return received.size() >= bytes; });
  }
  bool wait_disconnected() {
    return wait([&] { return !disconnects.empty(); });
  }

  network::stream::on_connected_callback connected(bool answer = true) {
    return [this, answer](const network::stream::sh_data_socket& s) {
      change([&] {
        ++connects;
        socket = s;
      });
      return answer;
    };
  }
  network::stream::on_recv_callback received_into() {
    return [this](network::stream::shared_data&& data) {
      std::string bytes = bytes_of(std::move(data));
      change([&] { received += bytes; });
      return true;
    };
  }
  network::stream::on_disconnected_callback disconnected() {
    return [this](const std::string& reason) { change([&] { disconnects.push_back(reason); }); };
  }
  // Runs `update` under the lock and wakes the waits. The wake-up comes under the lock too: a
  // wait that returns may end the recorder's life at once, while a callback that notified after
  // unlocking could still be inside the condition variable.
  void change(const std::function<void()>& update) {
    const std::lock_guard lock(mutex_);
    update();
    changed_.notify_all();
  }

  // Read and written under the lock (or once the waits are over).
  int connects = 0;
  network::stream::sh_data_socket socket;  // from the on-connected callback
  std::string received;
  std::vector<std::string> disconnects;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// A loopback connection the test makes itself: `client` on a context of its own (used by the
// calling thread), `accepted` on `io`, ready to be adopted.
struct loopback_connection {
  explicit loopback_connection(asio::io_context& io) : accepted(std::make_shared<asio::ip::tcp::socket>(io)) {
    asio::ip::tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(*accepted);
  }

  asio::io_context peer_io;
  asio::ip::tcp::socket client{peer_io};
  std::shared_ptr<asio::ip::tcp::socket> accepted;
};

inline network::stream::shared_data text(const std::string& bytes) {
  return network::stream::data_buffer::create(runtime::lstr_t(bytes));
}

// The open descriptors of this process.
inline int open_descriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count - 1;  // the directory stream itself
}

// Waits until the descriptor count falls to `expected` (or a minute passed); the last count.
inline int wait_descriptors(int expected) {
  int now = open_descriptors();
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       now > expected && std::chrono::steady_clock::now() < deadline; now = open_descriptors())
    std::this_thread::sleep_for(20ms);
  return now;
}

}  // namespace kst_stream_testing
