// Answer processing: header lines into the answer record, body blocks into the writer, trace
// blocks into the statistics and the wire-level traces.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "http/impl.h"
#include "internet/http/progress.h"
#include "internet/http/status_texts.h"
#include "internet/http/writers.h"
#include "internet/module/constants.h"
#include "internet/module/tunables.h"
#include "module/traces.h"
#include "network/exceptions/kinds.h"
#include "runtime/logging/log.h"
#include "runtime/time/timers.h"

namespace network {

namespace {

using detail::debug_trace;

// Marks a length or position as not known yet: answer.expected before a length is known,
// range_from once the first body block of an answer is placed, and curl->content_length() when the
// answer gives none.
constexpr std::uint32_t k_unknown = 0xFFFFFFFFu;

// The start of a "Content-Range" value: "bytes 100-199/1000" gives 100, "bytes */1000" 0.
std::uint32_t range_start(runtime::lstr_t value, const std::string& url) {
  value = value.trim();
  if (value.starts_ic("bytes")) {
    // Skips "bytes" and the separator after it; a value of just "bytes" leaves nothing, so the
    // start is 0.
    value = value.length > 6 ? runtime::lstr_t(value.data + 6, value.length - 6).trim() : runtime::lstr_t();
  }
  const runtime::lstr_t first = value.word('-', false);
  if (first.length == 0 || first.data[0] == '*') return 0;
  std::uint64_t start = 0;
  for (std::uint32_t i = 0; i < first.length; ++i) {
    const char c = first.data[i];
    // Any non-digit raises, and so does a start of 4294967295 or more; the check follows each
    // digit, so the 64-bit sum never grows past that bound plus one digit.
    if (c < '0' || c > '9' || (start = start * 10 + unsigned(c - '0')) >= k_unknown) {
      exceptions_namespace::http_exception::raise("invalid Content-Range \"%.*s\" in the answer to %s",
                                                  static_cast<int>(value.length), value.data, url.c_str());
    }
  }
  return static_cast<std::uint32_t>(start);
}

// Credentials travel in these outgoing lines; trace lines show them hidden.
bool is_credential_line(const runtime::lstr_t& line) {
  runtime::lstr_t name = line;
  // Only the text before the colon is compared with the two header names, while the "PASS" checks
  // look at the whole line, case-insensitively.
  name = name.word(':', true);
  return name.ic_eq("Authorization") || name.ic_eq("Proxy-Authorization") || line.starts_ic("PASS ") ||
         line.ic_eq("PASS");
}

}  // namespace

// Extracts each header node, moving its value nodes to spare_values and keeping the emptied node
// in spare_headers, so on_header can refill nodes instead of allocating new ones.
void http_t::impl_t::recycle(return_t& record) {
  spare_lines.splice(spare_lines.end(), record.lines);
  while (!record.headers.empty()) {
    return_t::headers_t::node_type node = record.headers.extract(record.headers.begin());
    spare_values.splice(spare_values.end(), node.mapped());
    spare_headers.push_back(std::move(node));
  }
  record.code = -1;
  record.text.clear();
  record.expected = k_unknown;
  record.received = 0;
}

// recycle() would move the lines away too, so they are swapped out around it and then put back.
void http_t::impl_t::restart_answer() {
  std::list<std::string> lines;
  lines.swap(answer.lines);
  recycle(answer);
  answer.lines.swap(lines);
}

// E.g. code 404 with the text "Not Found" gives "(404 Not Found)"; with no reason text, the code's
// standard description is used instead.
void http_t::impl_t::note_status() {
  const std::string& shown = answer.text.empty() ? find_http_description(answer.code).to_string() : answer.text;
  status_note = "(" + std::to_string(answer.code) + " " + shown + ")";
}

void http_t::impl_t::reset_writer(if_writer_t& writer) {
  // Only a writer that takes this answer goes back to resume_at with its count cleared; an error
  // answer to an ok_only writer leaves it untouched.
  if (ok || !writer.ok_only) {
    writer.written = 0;
    writer.set_pos(resume_at);
  }
  if (!is_http()) debug_trace(subsystem, "%s response is OK", proto_name(proto).c_str());
}

// Non-HTTP protocols send no status line, so their first header block counts as a 200 OK answer.
void http_t::impl_t::assume_ok(if_writer_t& writer) {
  ok = true;
  restart_answer();
  answer.code = 200;
  answer.text = "OK";
  reset_writer(writer);
}

unsigned http_t::impl_t::on_header(const char* block, unsigned size, if_writer_t& writer) {
  runtime::lstr_t line(block, size);
  runtime::lstr_t::drop(line, cons::lstr_LWS);
  runtime::lstr_t::r_drop(line, cons::lstr_LWS);
  debug_trace(subsystem, "%s header <%.*s>", proto_name(proto).c_str(), static_cast<int>(line.length), line.data);
  if (!is_http()) {
    if (!ok) assume_ok(writer);
  } else {
    // Lines go to the front, newest first, reusing a spare string node when there is one.
    if (spare_lines.empty()) {
      answer.lines.emplace_front(line.data, line.length);
    } else {
      answer.lines.splice(answer.lines.begin(), spare_lines, spare_lines.begin());
      answer.lines.front().assign(line.data, line.length);
    }
    // From here on, the header names and values are views into this stored string, so they stay
    // valid only while it stays in answer.lines.
    line = runtime::lstr_t(answer.lines.front());
    // A status line starts a new answer: "HTTP/1.1 206 Partial Content" loses two words, leaving
    // the text "Partial Content", and the code is read from the handle, so 206 counts as ok.
    if (line.starts(cons::lstr_HTTPSlash)) {
      restart_answer();
      runtime::lstr_t rest = line;
      rest.word(runtime::consts::lstr_WS, false);
      rest.word(runtime::consts::lstr_WS, false);
      answer.text = rest.to_string();
      answer.code = curl->response_code();
      ok = answer.code >= 200 && answer.code <= 299;
      debug_trace(subsystem, "%s response is %s ('%u' -> '%s')", proto_name(proto).c_str(), ok ? "OK" : "ERROR",
                  static_cast<unsigned>(answer.code), answer.text.c_str());
      reset_writer(writer);
    } else {
      runtime::lstr_t value = line;
      const runtime::lstr_t name = value.word(':', true);
      // An empty name adds no header, but the line stays in answer.lines.
      if (name.length != 0) {
        runtime::lstr_t::drop(value, runtime::consts::lstr_WS);
        // Only the first word is checked: anything but identity, such as "chunked" or "gzip," from
        // "gzip, chunked", sets chunked, and once it is set, later Transfer-Encoding lines are not
        // examined.
        if (!chunked && name.ic_eq(cons::lstr_TrEnc)) {
          runtime::lstr_t words = value;
          if (!words.word(runtime::consts::lstr_WS, false).ic_eq(cons::lstr_Identity)) {
            chunked = true;
            debug_trace(subsystem, "HTTP response is chunked");
          }
        } else if (range_from == 0 && name.ic_eq(cons::lstr_ContentRange)) {
          range_from = range_start(value, url);
          debug_trace(subsystem, "HTTP resume from %lu", static_cast<unsigned long>(range_from));
        }
        // Repeated names share one entry, and their values keep the order in which they arrived; a
        // new entry reuses a spare node with its key replaced.
        auto found = answer.headers.find(name);
        if (found == answer.headers.end()) {
          if (spare_headers.empty()) {
            found = answer.headers.emplace(name, std::list<runtime::lstr_t>()).first;
          } else {
            return_t::headers_t::node_type node = std::move(spare_headers.back());
            spare_headers.pop_back();
            node.key() = name;
            found = answer.headers.insert(std::move(node)).position;
          }
        }
        std::list<runtime::lstr_t>& values = found->second;
        if (spare_values.empty()) {
          values.push_back(value);
        } else {
          values.splice(values.end(), spare_values, spare_values.begin());
          values.back() = value;
        }
      }
    }
  }
  // Returning a count other than size makes libcurl abort the transfer, which is how an
  // interruption is reported.
  return ask_interrupted() ? 0 : size;
}

unsigned http_t::impl_t::on_data(const char* block, unsigned size, if_writer_t& writer) {
  if (chunked) {
    // A chunked answer has no length, so expected grows with each block: resume_at 1000 and blocks
    // of 500 and 300 give 1500, then 1800.
    answer.expected = (answer.expected == k_unknown ? resume_at : answer.expected) + size;
  } else if (answer.expected == k_unknown) {
    // The length is read until one is known: 9000 announced with resume_at 1000 gives 10000.
    const std::uint32_t length = curl->content_length();
    if (length != k_unknown) answer.expected = length + resume_at;
  }
  answer.received += size;
  const bool written = ok || !writer.ok_only;
  // Only the first block of each answer gets here, because range_from becomes k_unknown after it.
  // With resume_at 1000, a Content-Range start of 800 writes again from 800, and a range_from of 0
  // puts the writer at 0.
  if (range_from != k_unknown) {
    // The body of an answer that is swallowed leaves the writer where it was.
    if (is_http() && written) {
      if (range_from > resume_at) {
        exceptions_namespace::http_exception::raise("answer to %s starts at %lu, beyond the %lu bytes asked for",
                                                    url.c_str(), static_cast<unsigned long>(range_from),
                                                    static_cast<unsigned long>(resume_at));
      }
      writer.written = 0;
      writer.set_pos(range_from);
    }
    range_from = k_unknown;
  }
  // The callback gets the elapsed time divided by 100000, the expected size and the bytes
  // received; anything it throws is kept in caller_error, and returning 0 aborts the transfer.
  if (progress != nullptr) {
    try {
      progress->file_progress(url, (runtime::timers::system() - started) / 100000, answer.expected, answer.received);
    } catch (...) {
      caller_error = std::current_exception();
      return 0;
    }
  }
  // A body block for an HTTP answer whose expected size is 0 aborts the transfer.
  if (is_http() && answer.expected == 0) return 0;
  if (!written) return ask_interrupted() ? 0 : size;
  // The whole block must fit under writer.limit, counted from base, or nothing of it is copied.
  if (writer.base + writer.written + size > writer.limit) {
    exceptions_namespace::http_exception::raise("body of %s is longer than the %llu bytes expected", url.c_str(),
                                                static_cast<unsigned long long>(writer.limit));
  }
  unsigned done = 0;
  // The writer may give less room than asked, so the block is copied in pieces; a zero-sized
  // buffer would never advance `done`, so it raises.
  while (done < size) {
    if (ask_interrupted()) return 0;
    const runtime::lstr_t buffer = writer.buf_get(size - done);
    if (buffer.length == 0) exceptions_namespace::http_exception::raise("writer returned zero-sized buffer");
    const unsigned piece = std::min(size - done, buffer.length);
    std::memcpy(const_cast<char*>(buffer.data), block + done, piece);
    writer.buf_free(runtime::lstr_t(buffer.data, piece));
    done += piece;
  }
  return size;
}

// The statistics count the bytes of every trace block, logged or not; text is logged only when
// DEBUG3 is on for the subsystem, and the function always returns 0.
int http_t::impl_t::on_debug(int type, char* block, unsigned size) {
  if (stat != nullptr) {
    switch (type) {
      case CURLINFO_HEADER_IN: case CURLINFO_DATA_IN: case CURLINFO_SSL_DATA_IN: stat->bytes_in += size; break;
      case CURLINFO_HEADER_OUT: case CURLINFO_DATA_OUT: case CURLINFO_SSL_DATA_OUT: stat->bytes_out += size; break;
      default: break;
    }
  }
  const unsigned code = runtime::logging::is_logged(subsystem, runtime::logging::msgclass::DEBUG3);
  if (code == 0) return 0;
  const runtime::lstr_t data(block, size);
  switch (type) {
    case CURLINFO_TEXT: {
      std::vector<runtime::lstr_t> lines;
      // One text block may hold several lines, and each non-empty trimmed line is logged by
      // itself.
      data.trim().split(lines, runtime::lstr_t("\r\n"), false);
      for (const runtime::lstr_t& piece : lines) {
        const runtime::lstr_t line = piece.trim();
        if (line.length != 0) runtime::logging::log(code, "CURL: %.*s", static_cast<int>(line.length), line.data);
      }
      break;
    }
    case CURLINFO_HEADER_IN:
    case CURLINFO_HEADER_OUT: {
      const bool out = type == CURLINFO_HEADER_OUT;
      std::vector<runtime::lstr_t> lines;
      data.split(lines, runtime::lstr_t("\r\n"), false);
      for (const runtime::lstr_t& piece : lines) {
        const runtime::lstr_t line = piece.trim();
        if (line.length == 0) continue;
        if (out) {
          // An outgoing line equal, case-insensitively, to a line given as secure to user_header,
          // or a credential line, is logged by its name only, e.g. "Authorization: hidden";
          // g_show_secure_headers turns off the first check only.
          const bool secure = !http::debug::g_show_secure_headers &&
                              std::any_of(secure_headers.begin(), secure_headers.end(),
                                          [&](const std::string& s) { return line.ic_eq(runtime::lstr_t(s)); });
          if (secure || is_credential_line(line)) {
            runtime::lstr_t name = line;
            name = name.word(runtime::lstr_t(": "), false);
            runtime::logging::log(code, "%5lu bytes %s '%.*s: hidden'", static_cast<unsigned long>(line.length), "out",
                                  static_cast<int>(name.length), name.data);
            break;
          }
        }
        runtime::logging::log(code, "%5lu bytes %s '%.*s'", static_cast<unsigned long>(line.length), out ? "out" : "in ",
                              static_cast<int>(line.length), line.data);
      }
      break;
    }
    case CURLINFO_DATA_IN: runtime::logging::log(code, "%5lu bytes in", static_cast<unsigned long>(size)); break;
    case CURLINFO_DATA_OUT: runtime::logging::log(code, "%5lu bytes out", static_cast<unsigned long>(size)); break;
    case CURLINFO_SSL_DATA_IN:
      // Encrypted byte counts are logged only when g_debug_flag is set.
      if (http::debug::g_debug_flag) runtime::logging::log(code, "%5lu SSL bytes in", static_cast<unsigned long>(size));
      break;
    case CURLINFO_SSL_DATA_OUT:
      if (http::debug::g_debug_flag) runtime::logging::log(code, "%5lu SSL bytes out", static_cast<unsigned long>(size));
      break;
    default: break;
  }
  return 0;
}

}  // namespace network
