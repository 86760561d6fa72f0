/*
 * Connects an SFTP client layer to a child process in one of two modes. In commands mode, the
 * bytes between them are the text protocol's commands as they are. In packets mode, the process
 * speaks plain SFTP packets: each outgoing SFTP command is parsed and only its body is queued for
 * the process, while each packet coming back is wrapped in an SFTP command for the bridge's VFS.
 * In both modes, incoming commands go through the incoming_ parser, whose bodies reach body
 * writers made by the client layer; run_until drives the exchange with poll, and download
 * pipelines reads of one file through that loop.
 */
#include "bridge.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "child_process.h"
#include "protocol/command/builder.h"
#include "protocol/command/parser.h"
#include "protocol/records/params.h"
#include "runtime/fs/file_ops.h"

namespace kst_proto_testing {

namespace proto = network::proto;

// One direction of the channel: a command parser whose "SFTP" bodies go to the writer that
// `writer_for` gives for the command's VFS parameter; `done` runs when a command is complete.
class sftp_bridge_t::endpoint_t final : public proto::cmd_parser_owner_t, public proto::text_proto_cmd_parser_events_t {
 public:
  // Gives the body writer for one command from its VFS parameter; the bridge sets it for each
  // direction.
  std::function<proto::sh_body_writer_iface(const std::string& vfs)> writer_for;
  std::function<void()> done;
  proto::cmd_parser parser{*this, false, "rcv"};

  std::string connection_name() const override { return "sftp-bridge"; }
  // No sequence is tracked: every command is taken as the one expected.
  std::uint32_t expected_received_seq() const override { return 1; }
  void advance_received_seq() override {}

  bool cmd_name_arrived(const std::string& name) override {
    // Throwing here stops the parse; for incoming data, receive keeps the exception as the
    // bridge's failure.
    if (name != "SFTP") throw std::runtime_error("unexpected command " + name);
    return true;
  }
  void cmd_header_parsed(unsigned, boost::optional<unsigned>,
                         const boost::iterator_range<const char*>& params) override {
    // The only parameter is the VFS name, which picks the writer for this command's body.
    const std::vector<std::string> words = proto::split_and_dequote_params(params, false);
    if (words.size() != 1)
      throw std::runtime_error("SFTP command with " + std::to_string(words.size()) + " parameters");
    parser.set_body_writer(writer_for(words[0]));
  }
  void cmd_complete(unsigned, boost::optional<unsigned>, const boost::iterator_range<const char*>&,
                    std::vector<char>&) override {
    if (done) done();
  }
  void cmd_body_piece_arrived(unsigned, unsigned) override {}
};

namespace {

// Appends a body to a string.
class append_writer_t final : public proto::body_writer_iface {
 public:
  // Holds a reference, so the string must outlive the writer; the bridge passes its to_process_.
  explicit append_writer_t(std::string& out) : out_(out) {}
  void write(const char* data, unsigned length) override { out_.append(data, length); }

 private:
  std::string& out_;
};

// An SFTP packet starts with a big-endian 4-byte length that leaves out those four bytes, so the
// total size is that length plus 4: 00 00 00 05 gives 9.
std::uint32_t packet_size(const char* at) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return 4 + ((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3]);
}

}  // namespace

sftp_bridge_t::sftp_bridge_t(kst_testing::piped_process_t& process, mode_t mode, const std::string& vfs)
    : process_(process), mode_(mode), vfs_(vfs) {
  incoming_ = std::make_shared<endpoint_t>();
  // The endpoint listens to its own parser's commands.
  incoming_->set_cmd_listener(incoming_);
  // The writer for the current incoming command is shared by writer_for, which stores it, and by
  // done, which completes it and clears it so that it is completed once.
  auto writer = std::make_shared<proto::sftp::sh_body_writer>();
  incoming_->writer_for = [this, writer](const std::string& name) {
    *writer = layer_->make_body_writer(name);
    return *writer;
  };
  incoming_->done = [writer] { std::exchange(*writer, nullptr)->complete(); };
  // Only packets mode needs a parser for outgoing commands. It accepts only the bridge's VFS and
  // appends each body to to_process_.
  if (mode_ == mode_t::packets) {
    outgoing_ = std::make_shared<endpoint_t>();
    outgoing_->set_cmd_listener(outgoing_);
    outgoing_->writer_for = [this](const std::string& name) {
      if (name != vfs_) throw std::runtime_error("SFTP command for VFS " + name);
      return std::make_shared<append_writer_t>(to_process_);
    };
  }
  // Everything the layer sends goes through send, and the layer knows only the one VFS.
  layer_ = std::make_unique<proto::sftp::client_layer_t>(
      [this](network::request_queue&& command) { return send(std::move(command)); }, "sftp-bridge");
  layer_->set_vfs_list({vfs_});
}

// The clients go first: what they still wait for hears "connection lost" while the bridge is
// whole.
sftp_bridge_t::~sftp_bridge_t() { layer_.reset(); }

// Each request in the queue is either parsed, leaving its body in to_process_, or copied into
// to_process_ whole, and is then marked as sent. Nothing is written to the process here; that
// waits for run_until. The result is a counter that rises by one per call.
unsigned sftp_bridge_t::send(network::request_queue&& command) {
  for (auto* r = command.front(); r != nullptr; r = r->next()) {
    const asio::const_buffer bytes = r->const_buffer();
    if (mode_ == mode_t::packets)
      outgoing_->parser.feed(static_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    else
      to_process_.append(static_cast<const char*>(bytes.data()), bytes.size());
    r->mark_as_send();
  }
  return ++seq_;
}

void sftp_bridge_t::receive(const char* data, unsigned length) {
  // After the first failure, further data is dropped so the parser does not go on with a stream it
  // already failed on; run_until then returns false.
  if (failure_) return;
  try {
    incoming_->parser.feed(data, length);
  } catch (...) {
    failure_ = std::current_exception();
  }
}

void sftp_bridge_t::from_process(const char* data, std::size_t length) {
  if (mode_ == mode_t::commands) {
    receive(data, static_cast<unsigned>(length));
    return;
  }
  // Whole packets are wrapped where they lie; a partial one waits in from_packets_.
  from_packets_.append(data, length);
  std::size_t at = 0;
  // Needs four bytes for the length, then the whole packet. For example, with a 9-byte packet and
  // 2 more bytes buffered, one packet is wrapped and the 2 bytes wait; a failure stops the
  // wrapping.
  while (!failure_ && from_packets_.size() - at >= 4 && from_packets_.size() - at >= packet_size(&from_packets_[at])) {
    const std::uint32_t size = packet_size(&from_packets_[at]);
    proto::cmd_builder command("SFTP", true);
    command.reserve(proto::cmd_builder::calc_param_size(vfs_) + 3);
    command.append_space();
    command.serialize_param(vfs_, true);
    // The body is the packet's bytes in from_packets_, and they are fed through receive right
    // away, so the buffer is trimmed only after the loop.
    command.body(network::request_queue::request::wrap_const_buf(&from_packets_[at], size, {}));
    const network::request_queue bytes = command.get();
    for (auto* r = bytes.front(); r != nullptr; r = r->next()) {
      const asio::const_buffer piece = r->const_buffer();
      receive(static_cast<const char*>(piece.data()), static_cast<unsigned>(piece.size()));
    }
    at += size;
  }
  from_packets_.erase(0, at);
}

bool sftp_bridge_t::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each read takes up to 256 KiB.
  std::vector<char> buffer(256 * 1024);
  while (!done()) {
    if (failure_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    pollfd fds[2] = {{process_.output(), POLLIN, 0}, {process_.input(), POLLOUT, 0}};
    // The process's input is watched only while there is data for it and it is still open.
    const nfds_t count = !to_process_.empty() && process_.input() >= 0 ? 2 : 1;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The wait is the time left, capped at a second, plus 1 ms. This way a remainder that rounds
    // down to 0, such as 0.4 ms, still blocks for 1 ms instead of spinning.
    if (::poll(fds, count, static_cast<int>(std::min<long long>(wait, 1000) + 1)) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR)) != 0) {
      const ssize_t n = ::write(process_.input(), to_process_.data(), to_process_.size());
      // EAGAIN and EINTR are not errors, and the data stays queued.
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        throw std::runtime_error(std::string("write: ") + std::strerror(errno));
      // A partial write leaves the rest queued for the next round.
      if (n > 0) to_process_.erase(0, static_cast<std::size_t>(n));
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::read(process_.output(), buffer.data(), buffer.size());
      // At the end of output nothing more can arrive, so the result is whether the condition
      // already holds.
      if (n == 0) return done();
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        throw std::runtime_error(std::string("read: ") + std::strerror(errno));
      if (n > 0) from_process(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  return true;
}

namespace {

namespace sftp = network::proto::sftp;

// A download in progress; its callbacks keep it alive.
struct download_t : std::enable_shared_from_this<download_t> {
  download_t(sftp::client_t& c, const std::function<void(std::uint64_t, const runtime::lstr_t&)>& s, unsigned size,
             unsigned count)
      : client(c), sink(s), chunk(size), window(count) {}

  // A read of [offset, offset + length); a short answer asks again for the rest.
  void read(std::uint64_t offset, unsigned length) {
    // Each read counts as outstanding until its final callback. received, shared by that
    // callback's calls, is how many bytes this read has returned so far.
    ++outstanding;
    auto received = std::make_shared<unsigned>(0);
    client.read(
        handle, offset, length,
        [self = shared_from_this(), offset, length, received](const runtime::lstr_t& piece, const sftp::error_t& e) {
          // Data arrives in pieces of non-zero length, each handed to sink at its own offset; a
          // zero-length piece ends the read and carries its status.
          if (piece.length != 0) {
            self->sink(offset + *received, piece);
            *received += piece.length;
            return;
          }
          --self->outstanding;
          // Status 1, which is end of file in SFTP, or success with no data, means the file is
          // done. A short successful read asks for the rest: 1000 bytes of a 4096-byte read at
          // 8192 asks again at 9192 for 3096.
          if (e.code == 1 || (e.code == 0 && *received == 0))
            self->eof = true;
          else if (e.code != 0)
            self->fail(e);
          else if (*received < length)
            self->read(offset + *received, length - *received);
          // Refilling after each finished read keeps up to window reads in flight.
          self->fill();
        });
  }
  void fill() {
    // Reads go out in chunk-sized steps from next. With chunk 32768 and window 4, the first fill
    // asks at 0, 32768, 65536 and 98304 and leaves next at 131072; reads past the end finish as
    // end of file.
    for (; !eof && failure.code == 0 && outstanding < window; next += chunk) read(next, chunk);
  }
  void fail(const sftp::error_t& e) {
    // Only the first error is kept.
    if (failure.code == 0) failure = e;
  }

  sftp::client_t& client;
  const std::function<void(std::uint64_t, const runtime::lstr_t&)> sink;
  const unsigned chunk;
  const unsigned window;
  // Stays empty until the open succeeds, and download closes it only if it is set.
  std::string handle;
  sftp::error_t failure;
  // Set on any answer to the open, so the wait also ends when the open fails.
  bool opened = false;
  bool eof = false;
  unsigned outstanding = 0;
  std::uint64_t next = 0;  // the offset of the next read
};

}  // namespace

network::proto::sftp::error_t download(sftp_bridge_t& bridge, const network::proto::sftp::sh_client_t& client,
                                       const std::string& path, unsigned chunk, unsigned window,
                                       const std::function<void(std::uint64_t, const runtime::lstr_t&)>& sink) {
  // Uses the bridge's loop without giving a time limit.
  return download([&bridge](const std::function<bool()>& done) { return bridge.run_until(done); }, client, path,
                  chunk, window, sink);
}

network::proto::sftp::error_t download(const run_until_t& run_until, const network::proto::sftp::sh_client_t& client,
                                       const std::string& path, unsigned chunk, unsigned window,
                                       const std::function<void(std::uint64_t, const runtime::lstr_t&)>& sink) {
  const auto state = std::make_shared<download_t>(*client, sink, chunk, window);
  client->open(path, runtime::file::OF_READONLY, {}, [state](std::string&& handle, const sftp::error_t& e) {
    state->opened = true;
    if (e.code != 0) return state->fail(e);
    state->handle = std::move(handle);
    state->fill();
  });
  // The transfer is over when the open has answered and no read is in flight. If the loop gives up
  // first, a "transfer stopped" error is returned without closing the handle.
  if (!run_until([&] { return state->opened && state->outstanding == 0; }))
    return {0xFFFFFFFF, "transfer stopped", ""};
  if (!state->handle.empty()) client->close(state->handle);
  // On success, failure keeps its default code of 0.
  return state->failure;
}

std::vector<std::string> sftp_server_argv(const std::string& dir) {
  const std::string program = kst_testing::find_program("/usr/lib/openssh/sftp-server");
  // An empty list means the server was not found, so callers can skip.
  if (program.empty()) return {};
  // sftp-server options: log to stderr at ERROR level and start in dir.
  return {program, "-e", "-l", "ERROR", "-d", dir};
}

}  // namespace kst_proto_testing
