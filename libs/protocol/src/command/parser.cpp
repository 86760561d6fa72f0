/*
 * Parses commands incrementally from a byte stream. Each command is an optional sequence number
 * and space, then a CRLF-ended header of name, optional body descriptor and parameters, and for a
 * "T<size>" descriptor a body of that size followed by CRLF. feed() runs a state machine over each
 * buffer: whole_lines() reads complete lines in place, and lines split across feeds are collected
 * in seq_text_ and header_. The owner's listener is fetched again only when its version changes;
 * its name event decides whether a descriptor is read, then header, body-piece and completion
 * events follow. Each completed command resets the parser.
 */
#include "protocol/command/parser.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <typeinfo>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "command/trace.h"
#include "protocol/command/counters.h"
#include "protocol/records/errors.h"
#include "protocol/setup/subsystems.h"
#include "protocol/setup/switches.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/log.h"
#include "runtime/text/number.h"
#include "runtime/text/quote.h"

namespace network::proto {
namespace {

namespace logging = runtime::logging;
using exceptions_namespace::internal_parser_violation;
using runtime::lstr_t;

// Up to 19 digits with no leading '0' cannot overflow 64 bits, since 19 nines is below 2^64. So
// "123" returns 123 here, while "0x1F" or "12a" go to the strict conversion.
unsigned long long convert(const lstr_t& text) {
  // Plain decimal numbers, nearly every sequence number, are read here; anything else (radix
  // prefixes, signs, bad digits) by the runtime's strict conversion with its error texts.
  if (text.length != 0 && text.length < 20 && text.data[0] != '0') {
    unsigned long long value = 0;
    std::uint32_t i = 0;
    for (; i < text.length && text.data[i] >= '0' && text.data[i] <= '9'; ++i)
      value = value * 10 + (text.data[i] - '0');
    if (i == text.length) return value;
  }
  return runtime::number::conversion::strong::cvt<unsigned long long>(text, 0, typeid(unsigned));
}

std::string quoted(const lstr_t& text) {
  std::string out;
  runtime::quote_string(text.data, text.length, out);
  return out;
}

// The body length of a "T" descriptor, when the digits convert and fit 32 bits.
boost::optional<unsigned> descriptor_size(lstr_t digits) {
  // Digits beyond the radix prefix and the leading zeros; more than 16 of them could wrap
  // the 64-bit conversion.
  lstr_t significant = digits;
  // "0x0000001F" leaves "1F" as significant digits, and "00250" leaves "250".
  if (significant.length >= 2 && significant.data[0] == '0' && (significant.data[1] | 0x20) == 'x')
    significant = lstr_t(significant.data + 2, significant.length - 2);
  lstr_t::drop(significant, '0');
  if (significant.length > 16) return boost::none;
  try {
    const unsigned long long value = convert(digits);
    // Values above UINT32_MAX and text that does not convert give none, which read_descriptor logs
    // as an invalid descriptor.
    if (value > UINT32_MAX) return boost::none;
    return static_cast<unsigned>(value);
  } catch (const ::exceptions_namespace::number_format_exception::shell&) {
    return boost::none;
  }
}

// The run of bytes in [begin, end) up to the first `c`, or null; memchr is the fastest scan.
const char* find(const char* begin, const char* end, char c) {
  return static_cast<const char*>(std::memchr(begin, c, static_cast<std::size_t>(end - begin)));
}

// Space plus \t through \r, that is tab, LF, VT, FF and CR.
bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The first `c` in [p, end), or null. Lines are short: their first bytes are compared 16 at
// a time without a call, which is quicker than memchr; memchr takes what is left of long ones.
const char* find_near(const char* p, const char* end, char c) {
#if defined(__SSE2__)
  const __m128i pattern = _mm_set1_epi8(c);
  // At most two 16-byte blocks are tested. Bit i of the movemask is byte i, so the lowest set bit
  // marks the first match.
  for (int blocks = 0; blocks < 2 && end - p >= 16; ++blocks, p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, pattern))) return p + std::countr_zero(
        static_cast<unsigned>(hits));
  }
#endif
  return find(p, end, c);
}

// Only spaces are skipped, unlike is_white.
const char* skip_blanks(const char* p, const char* end) {
  while (p != end && *p == ' ') ++p;
  return p;
}

// Takes `n` bytes off the front of the view.
void consume(lstr_t& view, std::uint32_t n) { view = lstr_t(view.data + n, view.length - n); }

}  // namespace

// Resets the parser when the step that reports a complete command ends, by return or throw.
class cmd_parser::reset_on_exit {
 public:
  explicit reset_on_exit(cmd_parser& parser) : parser_(parser) {}
  // Runs even when a listener call throws, so the next command starts from a clean state.
  ~reset_on_exit() { parser_.next_command(); }
  reset_on_exit(const reset_on_exit&) = delete;
  reset_on_exit& operator=(const reset_on_exit&) = delete;

 private:
  cmd_parser& parser_;
};

// Ends a feed however it ends: the commands it completed are counted in one atomic addition,
// and the listener held for it is let go.
class cmd_parser::feed_end {
 public:
  explicit feed_end(cmd_parser& parser) : parser_(parser) {}
  ~feed_end() {
    if (parser_.completed_ != 0) commands_received.add(parser_.completed_, std::memory_order_relaxed);
    parser_.completed_ = 0;
    // The listener is held only for the length of one feed, and its cached version is cleared with
    // it.
    parser_.listener_.reset();
    parser_.listener_version_ = 0;
  }
  feed_end(const feed_end&) = delete;
  feed_end& operator=(const feed_end&) = delete;

 private:
  cmd_parser& parser_;
};

cmd_parser::cmd_parser(cmd_parser_owner_t& owner, bool use_seq, const char* parser_name)
    : owner_(owner), use_seq_(use_seq), parser_name_(parser_name) {
  reset();
}

unsigned cmd_parser::feed(const char* data, unsigned length) {
  lstr_t view(data, length);
  // Whether received commands are logged is asked once per feed.
  trace_code_ = logging::is_logged(logging::SS_P2TEXTPROTO, logging::msgclass::TRACE3);
  // Created after trace_code_ is set and before the loop, so the count and the held listener are
  // settled on every exit, throws included.
  const feed_end end(*this);
  while (view.length != 0) {
    const std::uint64_t completed = completed_;
    switch (state_) {
      case state_t::init:
        // When no number has been started, the fast path is tried first. If whole_lines() reads
        // nothing, or a number is half collected, st_init() goes byte by byte.
        if (!(seq_text_.empty() && whole_lines(view))) st_init(view);
        break;
      case state_t::params:
        // Likewise, only an empty header_ may take the fast path.
        if (!(header_.empty() && whole_lines(view))) st_params(view);
        break;
      case state_t::params_r:
        st_params_r(view);
        break;
      case state_t::body:
        st_body(view);
        break;
      case state_t::body_want_r:
      case state_t::body_want_n:
        st_body_end(view);
        break;
    }
    // Stopping is checked only after a step that completed a command; the remaining bytes are then
    // left unconsumed.
    if (completed_ != completed && owner_.stop_parsing()) break;
  }
  // Returns the bytes consumed: 100 fed with 30 left after a stop gives 70.
  return length - view.length;
}

void cmd_parser::reset() { next_command(); }

inline void cmd_parser::next_command() {
  state_ = state_t::init;
  // A writer serves one body only; each command needs its own.
  if (writer_) writer_.reset();
  named_ = false;
  // Swapping with an empty vector frees a large body's memory, which clear() would keep.
  if (body_.capacity() != 0) std::vector<char>().swap(body_);
  has_body_ = false;
  // Without sequence numbers a command starts at its header.
  if (!use_seq_) {
    state_ = state_t::params;
    header_.clear();
  }
  seq_text_.clear();
}

const std::string& cmd_parser::name() const {
  static const std::string none;
  // Empty until a header of the current command has been parsed.
  return named_ ? name_ : none;
}

void cmd_parser::set_body_writer(const sh_body_writer_iface& writer) {
  writer_ = writer;
  // The count starts at zero, so st_body() counts this body from its first byte. A writer set
  // during cmd_header_parsed also lifts the in-memory limit that line_ended() checks after that
  // event.
  if (writer_) writer_->received = 0;
  if (const unsigned code = logging::is_logged(logging::SS_P2TEXTPROTO, logging::msgclass::DEBUG3))
    logging::log(code, "%s: custom writer set for %s body", owner_.connection_name().c_str(), name().c_str());
}

void cmd_parser::set_file_for_body(const char* path, bool append) {
  // drop is false, so the file stays after the writer is gone.
  auto writer = std::make_shared<attach_file_writer>(lstr_t(path), false, append);
  writer_ = std::move(writer);
  if (const unsigned code = logging::is_logged(logging::SS_P2TEXTPROTO, logging::msgclass::DEBUG3))
    logging::log(code, "%s: store %s body to file \"%s\"", owner_.connection_name().c_str(), name().c_str(), path);
}

void cmd_parser::st_init(lstr_t& view) {
  // Bytes up to a blank are added to seq_text_, so a number split across feeds is collected over
  // several calls.
  if (view.data[0] != ' ') {
    const char* blank = find(view.data, view.data + view.length, ' ');
    const auto length = static_cast<std::uint32_t>((blank != nullptr ? blank : view.data + view.length) - view.data);
    if (seq_text_.size() + length > max_seq_text)
      internal_parser_violation::raise("sequence number \"%s%.*s\" is longer than %u characters", seq_text_.c_str(),
                                       static_cast<int>(max_seq_text - seq_text_.size()), view.data, max_seq_text);
    seq_text_.append(view.data, length);
    consume(view, length);
    if (blank == nullptr) {
      try {
        // When the buffer ends before the blank, the part so far is converted at once, so bad text
        // fails without waiting for more bytes.
        convert(seq_text_);
      } catch (const ::exceptions_namespace::number_format_exception::shell& e) {
        internal_parser_violation::raise_because(
            e, "unable to convert part of sequence number \"%s\" to uint because of %s", seq_text_.c_str(), e.what());
      }
      return;
    }
  }
  // The blank after the number is consumed, then the whole number is checked against the one the
  // owner expects.
  consume(view, 1);
  check_seq(view);
  header_.clear();
  state_ = state_t::params;
}

inline text_proto_cmd_parser_events_t* cmd_parser::listener() {
  const std::uint64_t version = owner_.cmd_listener_version();
  // The owner's listener is fetched again only when its version differs from the cached one.
  if (listener_version_ != version) {
    listener_ = owner_.cmd_listener();
    listener_version_ = version;
  }
  return listener_.get();
}

bool cmd_parser::whole_lines(lstr_t& view) {
  bool any = false;
  do {
    const char* p = view.data;
    const char* const end = p + view.length;
    const bool numbered = state_ == state_t::init;  // else the number, if any, is read
    if (numbered) {
      const std::uint32_t expected = owner_.expected_received_seq();
      // The expected number's text plus a space is cached and rebuilt only when the owner expects
      // another value or the cache is empty; 41 gives "41 ".
      if (expected != seq_value_ || seq_prefix_.size == 0) {
        char text[11];
        const unsigned digits = runtime::add_number_to_string(expected, text);
        text[digits] = ' ';
        seq_prefix_.assign(text, digits + 1);
        seq_value_ = expected;
      }
      // A number that is not the expected one, or not wholly in the buffer, is left to the
      // byte-wise path, which reports the error or waits for more bytes.
      if (!seq_prefix_.begins(p, view.length)) return any;
      p += seq_prefix_.size;
    }
    const char* const cr = find_near(p, end, '\r');
    // The line must end with CRLF inside this buffer and fit max_header_size; otherwise it is left
    // for the slow path.
    if (cr == nullptr || end - cr < 2 || cr[1] != '\n' || cr - p > max_header_size) return any;
    if (numbered) {
      // Here the prefix match is the sequence check, so the owner's counter and the cached text
      // advance together.
      owner_.advance_received_seq();
      advance_seq_prefix();
    }
    header_.clear();
    // line_ points into the caller's buffer; line_ended() copies it when a body follows.
    line_ = lstr_t(p, static_cast<std::uint32_t>(cr - p));
    consume(view, static_cast<std::uint32_t>(cr + 2 - view.data));
    state_ = state_t::params_r;
    line_ended();
    any = true;
  } while (view.length != 0 && (state_ == state_t::init || state_ == state_t::params) && !owner_.stop_parsing());
  return true;
}

inline bool cmd_parser::prefix_t::begins(const char* p, std::size_t available) const {
  // With 8 bytes readable, one masked 8-byte compare replaces memcmp; prefix "41 " compares only
  // the first 3 bytes.
  if (size <= 8 && available >= 8) {
    std::uint64_t head, text;
    std::memcpy(&head, p, 8);
    std::memcpy(&text, bytes, 8);
    return size != 0 && ((head ^ text) & mask) == 0;
  }
  // Here too an empty prefix never matches, which is how an unused cache is marked.
  return size != 0 && available >= size && std::memcmp(p, bytes, size) == 0;
}

void cmd_parser::prefix_t::assign(const char* text, std::size_t length) {
  // Text too long for bytes leaves size 0, so the prefix is not used.
  size = length <= sizeof bytes ? static_cast<std::uint32_t>(length) : 0;
  std::memcpy(bytes, text, size);
  set_mask();
}

void cmd_parser::prefix_t::set_mask() {
  // The prefix's bytes among the 8 that a load from memory gives.
  const unsigned bits = size < 8 ? 8 * size : 64;
  const std::uint64_t ones = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  // On little-endian the first bytes in memory are the low bits of the load, and on big-endian the
  // high bits; size 3 keeps the low 24 or the top 24 bits.
  mask = std::endian::native == std::endian::little ? ones : ~(~std::uint64_t{0} >> bits);
}

inline void cmd_parser::advance_seq_prefix() {
  if (++seq_value_ == 0) {  // wrapped: the text is made afresh
    seq_prefix_.size = 0;
    return;
  }
  char* const digits = seq_prefix_.bytes;
  // The prefix ends with a space, so size - 2 is the last digit; "199 " becomes "200 ".
  int i = static_cast<int>(seq_prefix_.size) - 2;  // the last digit
  if (digits[i] != '9') {
    ++digits[i];
    return;
  }
  for (; i >= 0 && digits[i] == '9'; --i) digits[i] = '0';
  if (i >= 0) {
    ++digits[i];
  } else {  // 9...9 became 10...0
    // "99 " becomes "100 ": the size grows by one and the mask is remade.
    digits[0] = '1';
    digits[seq_prefix_.size - 1] = '0';
    digits[seq_prefix_.size++] = ' ';
    seq_prefix_.set_mask();
  }
}

void cmd_parser::check_seq(const lstr_t& rest) {
  unsigned long long value = 0;
  try {
    value = convert(seq_text_);
  } catch (const ::exceptions_namespace::number_format_exception::shell& e) {
    internal_parser_violation::raise_because(
        e, "unable to convert sequence number \"%s\" to number (rest: '%s') because of %s", seq_text_.c_str(),
        quoted(rest).c_str(), e.what());
  }
  const std::uint32_t expected = owner_.expected_received_seq();
  // Only the low 32 bits of the number are compared with the owner's expected value.
  if (static_cast<std::uint32_t>(value) != expected)
    internal_parser_violation::raise("invalid sequence number %s, must be %u (rest: '%s')", seq_text_.c_str(), expected,
                                     quoted(rest).c_str());
  owner_.advance_received_seq();
}

void cmd_parser::st_params(lstr_t& view) {
  const char* cr = find(view.data, view.data + view.length, '\r');
  const auto length = static_cast<std::uint32_t>((cr != nullptr ? cr : view.data + view.length) - view.data);
  // The limit counts every piece of the line, across feeds.
  if (header_.size() + length > max_header_size)
    internal_parser_violation::raise("command header exceed maximum header size");
  // A line in pieces is collected: the buffers it came in are gone when it ends.
  header_.insert(header_.end(), view.data, view.data + length);
  consume(view, length);
  if (cr != nullptr) {
    line_ = lstr_t(header_.data(), static_cast<std::uint32_t>(header_.size()));
    // The CR is consumed here; the LF may come in the next feed, where st_params_r() checks it.
    consume(view, 1);
    state_ = state_t::params_r;
  }
}

void cmd_parser::st_params_r(lstr_t& view) {
  if (view.data[0] != '\n')
    internal_parser_violation::raise("unable to find \\n symbol after \\r after \"%.*s\" command",
                                     static_cast<int>(name().size()), name().data());
  consume(view, 1);
  line_ended();
}

[[gnu::always_inline]] inline void cmd_parser::line_ended() {
  // One look at the listener serves the events of this moment.
  text_proto_cmd_parser_events_t* const listener = this->listener();
  // parse_header() sets has_body_ and body_size_, so it must run before the branch below.
  parse_header(listener);
  state_ = state_t::body;
  body_.clear();
  if (!has_body_) {
    // A command without a body completes at once, and complete() resets the state for the next
    // command.
    complete(listener);
    let_listener_go_if_gone();
    return;
  }
  // The body arrives in later feeds: the parameters must outlive the caller's buffer.
  if (line_.data != header_.data()) {
    // After the fast path, the line is copied into header_, and params_ is moved to the same
    // offset within the copy.
    header_.assign(line_.data, line_.data + line_.length);
    const char* moved = header_.data() + (params_.begin() - line_.data);
    params_ = boost::iterator_range<const char*>(moved, moved + params_.size());
    line_ = lstr_t(header_.data(), line_.length);
  }
  // Sent before the size check below, so a listener can set a writer for a large body.
  if (listener) listener->cmd_header_parsed(seq(), body_size_, params_);
  let_listener_go_if_gone();
  // Without a writer the body is kept in memory, which is bounded; it grows as bytes arrive.
  if (!writer_ && body_size_ > max_memory_body)
    internal_parser_violation::raise("command %s body of %u bytes exceeds the %u bytes kept in memory", name().c_str(),
                                     body_size_, max_memory_body);
}


void cmd_parser::parse_header(text_proto_cmd_parser_events_t* listener) {
  const char* p = line_.data;
  // Whitespace at both ends of the line is trimmed before the name is read.
  const char* end = p + line_.length;
  while (p != end && is_white(*p)) ++p;
  while (end != p && is_white(end[-1])) --end;
  // Commands of one kind tend to follow each other: a name with parameters that is the last
  // one again is recognised by comparing bytes, and not copied.
  const char* const name_end =
      name_prefix_.begins(p, static_cast<std::size_t>(end - p)) ? p + name_prefix_.size - 1 : new_name(p, end);
  named_ = true;
  has_body_ = false;
  body_size_ = 0;
  p = skip_blanks(name_end, end);
  // The descriptor is read only when there is a listener and cmd_name_arrived() returns true.
  // Otherwise has_body_ stays false and the descriptor word stays among the parameters.
  if (listener != nullptr && listener->cmd_name_arrived(name_)) p = read_descriptor(p, end);
  params_ = boost::iterator_range<const char*>(p, end);
}

const char* cmd_parser::new_name(const char* p, const char* end) {
  const char* name_end = find(p, end, ' ');
  if (name_end == nullptr) name_end = end;
  // A line that is empty after trimming has no name and fails here.
  if (name_end == p) internal_parser_violation::raise("command name not found");
  name_.assign(p, name_end);
  // Only a name followed by a space is cached, space included, so a bare name is read afresh each
  // time; "get a" caches "get ", and name_end is then that space.
  name_prefix_.assign(p, name_end != end ? name_.size() + 1 : 0);
  return name_end;
}

const char* cmd_parser::read_descriptor(const char* p, const char* end) {
  const char* word_end = find(p, end, ' ');
  if (word_end == nullptr) word_end = end;
  const lstr_t word(p, static_cast<std::uint32_t>(word_end - p));
  const char* after = skip_blanks(word_end, end);
  const char* warning = nullptr;
  if (word.length == 0) {
    warning = "%s: command %s data descriptor missed";
  } else if (word.length == 1 && (word.data[0] | 0x20) == 'n') {
    p = after;  // no body
  } else if ((word.data[0] | 0x20) == 't') {
    if (const boost::optional<unsigned> size = descriptor_size(lstr_t(word.data + 1, word.length - 1))) {
      body_size_ = *size;
      has_body_ = true;
      p = after;
    } else {
      warning = "%s: command %s data descriptor \"%.*s\" is invalid";
    }
  } else {
    warning = "%s: command %s data descriptor missed instead of \"%.*s\"";
  }
  // After a warning the word stays: it is the first parameter.
  if (warning != nullptr) {
    if (const unsigned code = logging::is_logged(logging::SS_P2TEXTPROTO, logging::msgclass::WARNING))
      logging::log(code, warning, owner_.connection_name().c_str(), name().c_str(), static_cast<int>(word.length),
                   word.data);
  }
  return p;
}

void cmd_parser::st_body(lstr_t& view) {
  // Bytes so far are counted by the writer when there is one, otherwise by the stored body.
  const std::uint32_t received = writer_ ? writer_->received : static_cast<std::uint32_t>(body_.size());
  // Only what the body still lacks is taken: body_size_ 10 with 4 received and 20 available takes
  // 6, leaving 14 for the CRLF and the next command.
  const std::uint32_t n = std::min(body_size_ - received, view.length);
  if (writer_) {
    writer_->write(view.data, n);
    writer_->received += n;
  } else {
    body_.insert(body_.end(), view.data, view.data + n);
  }
  consume(view, n);
  const std::uint32_t now = received + n;
  // A T0 body reaches this point once with n equal to 0 and moves straight to its CRLF.
  if (now == body_size_) state_ = state_t::body_want_r;
  if (text_proto_cmd_parser_events_t* const listener = this->listener()) {
    listener->cmd_body_piece_arrived(body_size_, now);
    let_listener_go_if_gone();
  }
}

void cmd_parser::st_body_end(lstr_t& view) {
  // The closing CR and LF are checked one byte per call, so they may arrive in separate feeds.
  if (state_ == state_t::body_want_r) {
    if (view.data[0] != '\r')
      internal_parser_violation::raise("unable to find \\r after command \"%.*s\" body", static_cast<int>(name().size()),
                                       name().data());
    state_ = state_t::body_want_n;
  } else {
    if (view.data[0] != '\n')
      internal_parser_violation::raise("unable to find \\n after \\r after command \"%.*s\" body",
                                       static_cast<int>(name().size()), name().data());
    consume(view, 1);
    complete(listener());
    let_listener_go_if_gone();
    return;
  }
  consume(view, 1);
}

[[gnu::always_inline]] inline void cmd_parser::complete(text_proto_cmd_parser_events_t* listener) {
  // Created first, so the parser resets after the listener calls even if they throw.
  const reset_on_exit guard(*this);
  const unsigned number = seq();
  if (trace_code_ != 0) log_received(number);
  const boost::optional<unsigned> size = has_body_ ? boost::optional<unsigned>(body_size_) : boost::none;
  // A body command's header event was already sent by line_ended(); here only bodyless commands
  // get it, so each command has one before cmd_complete.
  if (!has_body_ && listener) listener->cmd_header_parsed(number, size, params_);
  // Counted before cmd_complete(), so a command whose listener throws is still counted when the
  // feed ends.
  ++completed_;
  // body_ is empty when the body went to a writer.
  if (listener) listener->cmd_complete(number, size, params_, body_);
}

void cmd_parser::log_received(unsigned number) const {
  const std::string connection = owner_.connection_name();
  // Commands whose parameters the owner hides are logged in the form hidden_form() gives, not as
  // received.
  if (owner_.hide_parameters(name_)) {
    const std::string shown = hidden_form(line_);
    if (use_seq_)
      logging::log(trace_code_, "%s: %s <%u %s>", connection.c_str(), parser_name_, number, shown.c_str());
    else
      logging::log(trace_code_, "%s: %s <%s>", connection.c_str(), parser_name_, shown.c_str());
    return;
  }
  const int size = static_cast<int>(line_.length);
  // The number appears only in sequence mode, before the line as received.
  if (use_seq_)
    logging::log(trace_code_, "%s: %s <%u %.*s>", connection.c_str(), parser_name_, number, size, line_.data);
  else
    logging::log(trace_code_, "%s: %s <%.*s>", connection.c_str(), parser_name_, size, line_.data);
}

}  // namespace network::proto
