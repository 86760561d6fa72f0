/*
 * Makes the data buffers and blocks. Each factory picks the buffer kind that fits its source and
 * returns it as a shared_data, so callers see only data_buffer and data_block. data_queue sums the
 * sizes of its buffers, and object_sizes reports the byte size of each kind.
 */
#include "network/stream/data_buffer.h"

#include <utility>

#include "runtime/stats/monitoring.h"
#include "stream/input.h"
#include "stream/memory_buffers.h"
#include "stream/request_buffers.h"

namespace network::stream {

// ---- blocks ----

basic_block::~basic_block() = default;

void basic_block::written() noexcept {}

// The block views `bytes` and holds `owner`, so the bytes stay valid for as long as the block
// lives.
data_block basic_block::create(shared_data&& owner, const runtime::lstr_t& bytes) {
  return std::make_shared<shared_data_data_block>(std::move(owner), bytes);
}

// A block with no bytes. The buffers hand it out once they have nothing more to give.
data_block basic_block::empty() { return std::make_shared<basic_block>(); }

// ---- buffers ----

data_buffer::data_buffer() noexcept : counted_(runtime::monitoring::stat::enabled()) {}

data_buffer::~data_buffer() = default;

bool data_buffer::is_signal() const { return false; }

shared_data data_buffer::create(const runtime::lstr_t& bytes) {
  // The bytes are copied into a new string that the buffer owns.
  return std::make_shared<string_buffer>(std::make_shared<std::string>(bytes.data, bytes.length), "ctor lstr_t&");
}

shared_data data_buffer::take(std::string&& text) {
  // The swap moves the caller's bytes in without a copy and leaves `text` empty.
  auto owned = std::make_shared<std::string>();
  owned->swap(text);
  return std::make_shared<string_buffer>(std::move(owned), "ctor string&&");
}

shared_data data_buffer::take(data_block&& block) { return std::make_shared<data_block_buffer>(std::move(block)); }

shared_data data_buffer::create(ip::sh_buffer&& buffer) { return std::make_shared<shbuffer_buffer>(std::move(buffer)); }

shared_data data_buffer::create(const ip::sh_buffer& buffer) { return std::make_shared<shbuffer_buffer>(buffer); }

// The file is opened here, and file_buffer raises open_io_error_exception when it cannot open it.
shared_data data_buffer::create_from_file(const std::string& path) { return std::make_shared<file_buffer>(path); }

shared_data data_buffer::take(request_queue&& queue) { return std::make_shared<request_buffer>(std::move(queue)); }

shared_data data_buffer::take(request_queue&& queue, std::function<void()>&& done) {
  // An empty callback falls back to the plain request buffer, so an empty function is never kept.
  if (!done) return take(std::move(queue));
  return std::make_shared<request_buffer_and_callback>(std::move(queue), std::move(done));
}

shared_data data_buffer::take(request_queue&& queue, const std::function<void()>& done) {
  if (!done) return take(std::move(queue));
  return std::make_shared<request_buffer_and_callback>(std::move(queue), done);
}

shared_data data_buffer::create(std::function<void()>&& signal) { return std::make_shared<signal_buffer>(std::move(signal)); }

shared_data data_buffer::create(const std::function<void()>& signal) {
  return std::make_shared<signal_buffer>(signal);
}

shared_data data_buffer::create(const std::shared_ptr<runtime::syncers::event>& event) {
  return std::make_shared<signal_event_on_destroy_buffer>(event);
}

shared_data data_buffer::wrap_ssl(const std::shared_ptr<tls::engine>& engine, shared_data&& data) {
  return std::make_shared<transform_wrapper_t<wrap_traits_ssl_t>>(engine, std::move(data));
}

shared_data data_buffer::wrap_ssl(const std::shared_ptr<tls::engine>& engine, const shared_data& data) {
  return std::make_shared<transform_wrapper_t<wrap_traits_ssl_t>>(engine, data);
}

// Adds up size() of every buffer in the queue, keeping the sum in 32 bits. An empty queue gives 0.
std::uint32_t data_queue::data_size() const {
  std::uint32_t total = 0;
  for (const shared_data& buffer : *this) total += buffer->size();
  return total;
}

}  // namespace network::stream

namespace network::object_sizes {

// Each line gives a label and the sizeof of one buffer kind. The input line is the object without
// its bytes.
void stream(const std::function<void(const char*, unsigned)>& report) {
  using namespace network::stream;
  report("stream: flush", sizeof(signal_event_on_destroy_buffer));
  report("stream: input", input::object_size());
  report("stream: output string", sizeof(string_buffer));
  report("stream: output request", sizeof(request_buffer));
  report("stream: output request_cb", sizeof(request_buffer_and_callback));
  report("stream: output sh_buffer", sizeof(shbuffer_buffer));
  report("stream: output file", sizeof(file_buffer));
  report("stream: output file::buf", sizeof(file_buffer::buffer));
  report("stream: output signal", sizeof(signal_buffer));
  report("stream: output ssl", sizeof(transform_wrapper_t<wrap_traits_ssl_t>));
}

}  // namespace network::object_sizes
