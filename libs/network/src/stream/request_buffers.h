// The buffers over request queues, the buffers that mark a point in a socket's send order (a
// function, an event) and the TLS wrapper that encrypts another buffer block by block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "network/requests/request_queue.h"
#include "network/stream/data_buffer.h"
#include "network/stream/stat.h"

namespace network::stream {

// The requests of a queue, one block per non-empty request. A request counts as sent once the
// consumer reports its block written (basic_block::written), or at once when it is empty; the
// queue is cleared when the buffer is destroyed, which completes every request with its flag.
class request_buffer_base : public virtual data_buffer {
 public:
  data_block next() override;
  void seek_start() override;
  std::uint32_t size() const override;
  void describe(std::string& out, unsigned limit) const override;

 protected:
  explicit request_buffer_base(request_queue&& queue) noexcept;
  ~request_buffer_base() override;

  std::uint32_t queued_bytes() const noexcept { return queue_.data_size(); }

 private:
  request_queue queue_;
  request_queue::request* cursor_;
};

class request_buffer final : public request_buffer_base {
 public:
  explicit request_buffer(request_queue&& queue);
  ~request_buffer() override;
};

// A function that runs once, when next() is first asked after it was armed.
class signal_buffer_base : public virtual data_buffer {
 public:
  data_block next() override;
  void seek_start() override;
  std::uint32_t size() const override;
  bool is_signal() const override;
  void describe(std::string& out, unsigned limit) const override;

 protected:
  explicit signal_buffer_base(std::function<void()> function) noexcept;
  ~signal_buffer_base() override;

 private:
  std::function<void()> function_;
  bool fired_ = false;
};

class signal_buffer final : public signal_buffer_base {
 public:
  explicit signal_buffer(std::function<void()> function);
  ~signal_buffer() override;
};

// The requests, and the function at their end. Not a signal kind: a socket asks it for blocks
// as soon as it reaches it.
class request_buffer_and_callback final : public request_buffer_base, public signal_buffer_base {
 public:
  request_buffer_and_callback(request_queue&& queue, std::function<void()> function);
  ~request_buffer_and_callback() override;

  data_block next() override;
  void seek_start() override;
  std::uint32_t size() const override;
  bool is_signal() const override;
  void describe(std::string& out, unsigned limit) const override;
};

// Signals its event when it is destroyed, whether a socket reached it or threw it away.
class signal_event_on_destroy_buffer final : public data_buffer {
 public:
  explicit signal_event_on_destroy_buffer(std::shared_ptr<runtime::syncers::event> event);
  ~signal_event_on_destroy_buffer() override;

  data_block next() override;
  void seek_start() override;
  std::uint32_t size() const override;
  bool is_signal() const override;
  void describe(std::string& out, unsigned limit) const override;

 private:
  std::shared_ptr<runtime::syncers::event> event_;
};

// The wrappers that pass each block of another buffer through a transformation; the traits
// give the transformation and its statistics group.
template <class Traits>
class transform_wrapper_t final : public data_buffer {
 public:
  transform_wrapper_t(std::shared_ptr<typename Traits::engine_type> engine, shared_data wrapped);
  ~transform_wrapper_t() override;

  data_block next() override;
  void seek_start() override;
  std::uint32_t size() const override;
  bool is_signal() const override;
  void describe(std::string& out, unsigned limit) const override;

 private:
  std::shared_ptr<typename Traits::engine_type> engine_;
  shared_data wrapped_;
  shared_data transformed_;              // the records of the block taken last, still being handed out
  std::uint32_t transformed_count_ = 0;  // their bytes, as added to the group's size
};

// Encryption through a TLS engine, counted as TLS output.
struct wrap_traits_ssl_t {
  using engine_type = tls::engine;
  using stat_group = stat::sslout;
  static void transform(engine_type& engine, request_queue& plain, request_queue& out);
};

extern template class transform_wrapper_t<wrap_traits_ssl_t>;

}  // namespace network::stream
