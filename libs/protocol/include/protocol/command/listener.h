// The listener of the command parsers: the events of one received command, in the order
// name, header, body pieces, complete.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional/optional.hpp>
#include <boost/range/iterator_range_core.hpp>

namespace network::proto {

class text_proto_cmd_parser_events_t {
 public:
  virtual ~text_proto_cmd_parser_events_t();
  // True when a data descriptor ("N", or "T" and the body length) follows the name.
  virtual bool cmd_name_arrived(const std::string& name) = 0;
  // The header is complete; the body size is set only for a "T" descriptor. `params` points
  // into the parser and is valid until the command completes.
  virtual void cmd_header_parsed(unsigned seq, boost::optional<unsigned> body_size,
                                 const boost::iterator_range<const char*>& params) = 0;
  // The command is complete; `body` holds the body unless a body writer took it, and its
  // content may be moved away.
  virtual void cmd_complete(unsigned seq, boost::optional<unsigned> body_size,
                            const boost::iterator_range<const char*>& params, std::vector<char>& body) = 0;
  // `received` bytes of the body have arrived so far.
  virtual void cmd_body_piece_arrived(unsigned body_size, unsigned received) = 0;
};

// Keeps the one listener of a connection's parsers; events for a listener that is gone are
// dropped.
class text_proto_cmd_parser_events_emitter_t {
 public:
  void set_cmd_listener(std::weak_ptr<text_proto_cmd_parser_events_t> listener) {
    listener_ = std::move(listener);
    ++listener_version_;
  }
  std::shared_ptr<text_proto_cmd_parser_events_t> cmd_listener() const { return listener_.lock(); }
  // Changes with every set_cmd_listener, never 0: a parser that holds the listener for a while
  // learns from it whether it is still the one set.
  std::uint64_t cmd_listener_version() const { return listener_version_; }

 protected:
  ~text_proto_cmd_parser_events_emitter_t() = default;

 private:
  std::weak_ptr<text_proto_cmd_parser_events_t> listener_;
  std::uint64_t listener_version_ = 1;
};

}  // namespace network::proto
