// Handlers of received commands: the base that takes the events of the command listener,
// measures body progress and tells progress watchers, and the helpers handlers share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional/optional.hpp>
#include <boost/range/iterator_range_core.hpp>

namespace network::proto {

// The count of a command's parameters. With `range`: at least `first` and, unless `second` is
// 0, at most `second`; without: `first` or `second` (the same twice for an exact count).
// text_protocol_error on a count that does not fit.
void check_param_number(const char* command, const std::vector<std::string>& params, unsigned first, unsigned second,
                        bool range);

// Reads eight hexadecimal words from [it, end) into `out` and leaves `it` behind them;
// text_protocol_error when fewer than eight are left.
void load_8hex(std::vector<std::string>::const_iterator& it, std::vector<std::string>::const_iterator end,
               unsigned out[8]);
// Eight random words into `out`, returned as eight groups of eight lower-case hexadecimal
// digits separated by blanks (71 characters), the form load_8hex reads back.
std::string make_random_uns8(unsigned out[8]);

namespace cmd::handler {

namespace progress_watcher {
class iface {
 public:
  virtual void arrived_updated(unsigned received);
  // Bytes per second.
  virtual void speed_updated(unsigned speed);
  virtual ~iface();
};
using sh_iface = std::shared_ptr<iface>;
}  // namespace progress_watcher

// One object per command: arrived, parse, any number of body_piece_arrived, execute. A listener
// forwards its events to these unchanged.
class base_impl {
 public:
  virtual ~base_impl() = 0;
  // Whether a data descriptor follows the name: has_data_descriptor().
  virtual bool arrived(const std::string& name);
  virtual void parse(unsigned seq, boost::optional<unsigned> body_size,
                     const boost::iterator_range<const char*>& params);
  virtual void body_piece_arrived(unsigned body_size, unsigned received);
  // Takes the body (the caller gets the handler's previous one), then runs the command. A
  // run that changes has_body_ gives the body back.
  virtual void execute(std::vector<char>& body);

 protected:
  virtual void on_parsed();
  virtual void on_progress(unsigned body_size, unsigned received, unsigned speed);
  virtual void run() = 0;
  // True for a command that carries "N" or "T<length>".
  virtual bool has_data_descriptor();

  boost::iterator_range<const char*> params_;  // valid while the command is handled
  std::vector<char> body_;
  unsigned body_size_ = 0;
  unsigned seq_ = 0;
  bool has_body_ = false;
  // Told of every body piece, in order.
  std::vector<progress_watcher::sh_iface> watchers_;
  // When the header of a command with a body was parsed, in timestamp ticks.
  std::uint64_t parsed_at_ = 0;
};

struct unknown_command {
  // "unknown command \"<name>\""
  static std::string message(const std::string& name);
};

}  // namespace cmd::handler
}  // namespace network::proto
