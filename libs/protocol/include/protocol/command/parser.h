// The incremental parser of received command lines:
//
//   [<sequence number> ]<name>[ <descriptor>][ <parameters>]CR LF[<body>CR LF]
//
// It reports each command to its owner's listener: the name (whose answer says whether a data
// descriptor, "N" or "T<length>", follows), the header with the parameter text as one range,
// the body as it arrives (kept in memory, or handed to a body writer), and the completion.
// Bytes that break the format raise internal_parser_violation; the owner then stops feeding.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/range/iterator_range_core.hpp>

#include "protocol/command/body_writer.h"
#include "protocol/command/listener.h"

namespace network::proto {

// What a command parser reaches of the text protocol layer that owns it.
class cmd_parser_owner_t : public text_proto_cmd_parser_events_emitter_t {
 public:
  // The connection's name for log lines.
  virtual std::string connection_name() const = 0;
  // The sequence number the next received line must carry; the parser advances it.
  virtual std::uint32_t expected_received_seq() const = 0;
  virtual void advance_received_seq() = 0;
  // Read after every command: once set, the bytes behind the command stay unparsed (the owner
  // has left the protocol, and they are plain data). A flag rather than a call, as it is read
  // for every line.
  bool stop_parsing() const { return stop_parsing_.load(); }
  // True for a command whose trace line shows only its name and the count of the words after
  // it, because they hold secrets.
  virtual bool hide_parameters(const std::string&) const { return false; }

 protected:
  ~cmd_parser_owner_t() = default;
  void set_stop_parsing(bool stop) { stop_parsing_.store(stop); }

 private:
  std::atomic<bool> stop_parsing_{false};
};

class cmd_parser {
 public:
  // The largest header, sequence number not counted.
  static constexpr std::uint32_t max_header_size = 0x1FFFFF;
  // The longest sequence number text.
  static constexpr std::uint32_t max_seq_text = 24;

  // `use_seq`: lines begin with a sequence number. `parser_name` ("rcv", "inj") names the
  // parser in log lines and must stay alive.
  cmd_parser(cmd_parser_owner_t& owner, bool use_seq, const char* parser_name);
  cmd_parser(const cmd_parser&) = delete;
  cmd_parser& operator=(const cmd_parser&) = delete;

  // Consumes the bytes, or those up to the end of the command after which the owner stopped
  // parsing, and returns how many it took. Exceptions of the format, of the listener and of a
  // body writer pass to the caller. Not to be called from the listener's events of the same
  // parser.
  unsigned feed(const char* data, unsigned length);
  // Back to the start of a command; releases the body writer and the body.
  void reset();
  // For the body of the current command, called while its header is handled: the pieces go
  // to the writer instead of memory. The writer is released when the command ends.
  void set_body_writer(const sh_body_writer_iface& writer);
  // The same with a file writer for `path` that keeps the file; see body_file_path for names
  // that a peer gave.
  void set_file_for_body(const char* path, bool append);

 private:
  enum class state_t { init, params, params_r, body, body_want_r, body_want_n };

  // The states: each consumes bytes from the front of the view.
  void st_init(runtime::lstr_t& view);
  void st_params(runtime::lstr_t& view);
  void st_params_r(runtime::lstr_t& view);
  void st_body(runtime::lstr_t& view);
  void st_body_end(runtime::lstr_t& view);

  class feed_end;
  class reset_on_exit;

  // What reset does, for the end of each command.
  void next_command();

  // The usual lines, one after another, read where they stand: whole in the view with CR LF,
  // and beginning with the expected number in plain decimal when it is still to be read. Stops
  // at a body, behind a command after which the owner stops parsing, or at the first line of
  // another kind, of which nothing is taken: the states read it with their checks and texts.
  // False when no line was read.
  bool whole_lines(runtime::lstr_t& view);
  // The header is complete: parses it and reports it.
  void line_ended();
  // The listener, or null when there is none or it is gone. It is locked once per feed and
  // held, which spares two atomic operations per line; at the end of each moment of the
  // stream it is let go when nobody but the parser holds it any more, and when the feed ends.
  text_proto_cmd_parser_events_t* listener();
  // Where the events of a moment end: a listener that only the parser still holds goes.
  void let_listener_go_if_gone() {
    if (listener_ && listener_.use_count() == 1) listener_.reset();
  }
  // The current command's name in messages: empty between commands.
  const std::string& name() const;
  void check_seq(const runtime::lstr_t& rest);
  // Name, descriptor and parameters of the collected header.
  void parse_header(text_proto_cmd_parser_events_t* listener);
  // A name other than the last: its end.
  const char* new_name(const char* p, const char* end);
  // The data descriptor at p, when the listener says one follows the name: where the
  // parameters begin.
  const char* read_descriptor(const char* p, const char* end);
  // Reports a complete command and resets, however the listener ends.
  void complete(text_proto_cmd_parser_events_t* listener);
  // The TRACE3 line of a received command.
  void log_received(unsigned number) const;
  // The number of the current command as the listener sees it.
  unsigned seq() const { return owner_.expected_received_seq() - 1; }

  cmd_parser_owner_t& owner_;
  const bool use_seq_;
  const char* const parser_name_;
  // A few bytes that lines often begin with, compared 8 at a time: the expected sequence
  // number in decimal with its blank, the last command name with its blank.
  struct prefix_t {
    // Whether the `available` bytes at `p` begin with the prefix; never with none.
    bool begins(const char* p, std::size_t available) const;
    // The text, or none when it is longer than 16 bytes.
    void assign(const char* text, std::size_t size);
    void set_mask();

    char bytes[16] = {};
    std::uint32_t size = 0;  // 0: none
    std::uint64_t mask = 0;  // the prefix's bytes among the first 8
  };
  // The prefix for the sequence number that follows seq_value_.
  void advance_seq_prefix();

  state_t state_ = state_t::init;
  prefix_t seq_prefix_;          // the text of seq_value_, when it is the expected number
  std::uint32_t seq_value_ = 0;
  prefix_t name_prefix_;
  std::string seq_text_;
  std::vector<char> header_;  // a header that arrived in pieces, or that a body follows
  runtime::lstr_t line_;      // the whole header: in header_, or in the buffer being fed
  std::vector<char> body_;
  sh_body_writer_iface writer_;
  std::string name_;  // the last name read
  bool named_ = false;  // name_ is the current command's
  bool has_body_ = false;
  std::uint32_t body_size_ = 0;
  boost::iterator_range<const char*> params_;
  unsigned trace_code_ = 0;  // the log code of received commands during a feed, or 0
  // Held during a feed: the listener and the owner's version of it (0: not looked up yet).
  std::shared_ptr<text_proto_cmd_parser_events_t> listener_;
  std::uint64_t listener_version_ = 0;
  std::uint64_t completed_ = 0;  // commands completed during a feed, counted when it ends
};

}  // namespace network::proto
