/*
 * Encodes bytes as base64 and decodes base64 text through OpenSSL BIO chains, always appending to
 * a caller's std::string. Encoding pushes a base64 filter onto a "strbuf" sink BIO, whose write
 * appends to the string set as its data. The sink's method table is one process-wide object that
 * register_strbuf_method must build before any encoding, and it is freed when the library unloads.
 * Decoding splits the text at whitespace and checks that each piece is a complete base64 text. It
 * then decodes each piece in slices through a filter over a memory BIO and checks the byte count.
 * Each direction feeds its own calls, size and time counters.
 */
#include "runtime/text/base64.h"

#include "runtime/exceptions/kinds.h"
#include "text/base64_sink.h"
#include "text/operation_stat.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

namespace runtime {

namespace base64::stat {
namespace encode {
// Counters handed, with the input length, to the operation_stat::scope of add_b64_encoded.
atomic::value64u_t calls, size, time;
}
namespace decode {
// The same for add_b64_decoded, which passes the whole text length, whitespace included.
atomic::value64u_t calls, size, time;
}
}  // namespace base64::stat

namespace impl {

// The "strbuf BIO": a sink that appends everything written to it to the std::string held as
// the BIO's data pointer.
int strbuf_write_ex(BIO* bio, const char* data, size_t length, size_t* written) {
  // The string is not owned: add_b64_encoded points the data at its caller's out, and destroy only
  // clears the pointer.
  static_cast<std::string*>(BIO_get_data(bio))->append(data, length);
  *written = length;
  return 1;
}

// Appends the text without its terminator and reports its length.
int strbuf_puts(BIO* bio, const char* text) {
  const size_t length = std::strlen(text);
  size_t written = 0;
  if (strbuf_write_ex(bio, text, length, &written) != 1 || length > INT_MAX) return -1;
  return static_cast<int>(length);
}

// BIO_flush on the encoding chain reaches this sink after the filter writes its last group, and
// answering 1 lets that flush report success. Every other command gets 0.
long strbuf_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int strbuf_create(BIO* bio) {
  // Marked initialised at once; the data stays null until add_b64_encoded sets it.
  BIO_set_init(bio, 1);
  BIO_set_data(bio, nullptr);
  return 1;
}

int strbuf_destroy(BIO* bio) {
  if (bio == nullptr) return 0;
  BIO_set_init(bio, 0);
  BIO_set_data(bio, nullptr);
  return 1;
}

}  // namespace impl

namespace {

// Raises BUG_exception naming the step, which is what moves create() into its catch block.
void assertion(bool ok, const char* step) {
  if (!ok) exceptions_namespace::BUG_exception::raise("assertion failed: %s", step);
}

// The process-wide method: made by the load-time set-up, freed when the library unloads.
// Constant-initialised, so that the set-up may run before this file's dynamic initialisation.
class strbuf_method_t {
 public:
  constexpr strbuf_method_t() noexcept = default;
  ~strbuf_method_t() { BIO_meth_free(method_); }
  strbuf_method_t(const strbuf_method_t&) = delete;
  strbuf_method_t& operator=(const strbuf_method_t&) = delete;

  void create() {
    // A second call keeps the method already made.
    if (method_ != nullptr) return;
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "strbuf BIO");
    try {
      assertion(m != nullptr, "strbuf");
      assertion(BIO_meth_set_write_ex(m, impl::strbuf_write_ex) == 1,
                "BIO_meth_set_write_ex( strbuf, impl::strbuf_write_ex )");
      assertion(BIO_meth_set_puts(m, impl::strbuf_puts) == 1, "BIO_meth_set_puts ( strbuf, impl::strbuf_puts )");
      assertion(BIO_meth_set_ctrl(m, impl::strbuf_ctrl) == 1, "BIO_meth_set_ctrl ( strbuf, impl::strbuf_ctrl )");
      assertion(BIO_meth_set_create(m, impl::strbuf_create) == 1,
                "BIO_meth_set_create ( strbuf, impl::strbuf_create )");
      assertion(BIO_meth_set_destroy(m, impl::strbuf_destroy) == 1,
                "BIO_meth_set_destroy ( strbuf, impl::strbuf_destroy )");
    } catch (...) {
      // On any failed step the half-built method is freed and method_ stays null, so get() keeps
      // returning null.
      BIO_meth_free(m);
      throw;
    }
    method_ = m;
  }

  // Null when the set-up failed: making a strbuf BIO then fails and says so.
  const BIO_METHOD* get() const { return method_; }

 private:
  BIO_METHOD* method_ = nullptr;
};

constinit strbuf_method_t strbuf_method;

struct bio_chain_deleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using bio_chain = std::unique_ptr<BIO, bio_chain_deleter>;

bio_chain new_base64_filter() {
  bio_chain b64(BIO_new(BIO_f_base64()));
  if (!b64) exceptions_namespace::base64_exception::raise("unable to create base64 BIO");
  // No line breaks in either direction: encoded output is one unbroken line, and the decoder
  // expects its input on one line. This is why add_b64_decoded splits at whitespace first.
  BIO_set_flags(b64.get(), BIO_FLAGS_BASE64_NO_NL);
  return b64;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool is_base64_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Whether `piece` is one complete base64 text; when not, `fault` is the 0-based offset where
// it stops being one (its length for a text cut short).
bool complete(lstr_t piece, unsigned& fault) {
  unsigned i = 0;
  while (i < piece.length && is_base64_digit(piece.data[i])) ++i;
  const unsigned digits = i;
  // At most two padding characters, and nothing after them.
  while (i < piece.length && piece.data[i] == '=' && i - digits < 2) ++i;
  // Example: "QQ===" stops after two digits and two '=' at i = 4, so fault is 4 (the third '=').
  // "QQ=" is read to its end but is 3 long, so fault is 3.
  fault = i < piece.length ? i : piece.length;
  // A length that is a multiple of 4 with at most two '=' leaves 0, 2 or 3 digits in the last
  // group, never 1.
  return i == piece.length && piece.length % 4 == 0;
}

// Decodes one complete base64 text (its length a multiple of 4) onto `out`; returns the
// number of bytes decoded.
std::size_t decode_slice(const char* data, unsigned length, std::string& out) {
  bio_chain b64 = new_base64_filter();
  BIO* input = BIO_new_mem_buf(data, static_cast<int>(length));
  if (input == nullptr) exceptions_namespace::base64_exception::raise("unable to create input BIO");
  // The memory BIO joins the chain, so freeing b64 frees it too.
  BIO_push(b64.get(), input);
  const std::size_t start = out.size();
  for (;;) {
    // Each round grows out by the pending count, reads into that room and trims out back to the
    // bytes read. The loop ends when nothing is pending or a read yields no bytes.
    const std::size_t pending = BIO_ctrl_pending(b64.get());
    if (pending == 0) break;
    const std::size_t before = out.size();
    // Clamped because BIO_read takes an int count.
    const int ask = static_cast<int>(pending > INT_MAX ? INT_MAX : pending);
    out.resize(before + static_cast<std::size_t>(ask));
    const int got = BIO_read(b64.get(), out.data() + before, ask);
    out.resize(before + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got < 1) break;
  }
  return out.size() - start;
}

}  // namespace

namespace base64_detail {
void register_strbuf_method() { strbuf_method.create(); }
}  // namespace base64_detail

void add_b64_encoded(lstr_t data, std::string& out) {
  if (data.length == 0) return;
  namespace counters = base64::stat::encode;
  operation_stat::scope scope(counters::calls, counters::size, counters::time, data.length);
  bio_chain chain = new_base64_filter();
  BIO* sink = BIO_new(strbuf_method.get());
  if (sink == nullptr) exceptions_namespace::base64_exception::raise("unable to create strbuf BIO");
  // Every encoded character reaches out directly through strbuf_write_ex.
  BIO_set_data(sink, &out);
  BIO_push(chain.get(), sink);
  // The exact final growth for output without line breaks: 5 bytes give (5 + 2) / 3 * 4 = 8
  // characters.
  out.reserve(out.size() + (static_cast<std::size_t>(data.length) + 2) / 3 * 4);
  for (unsigned done = 0; done < data.length;) {
    // BIO_write takes an int, so input over INT_MAX bytes goes in several writes; done advances by
    // what each write accepted.
    const unsigned piece = data.length - done > INT_MAX ? INT_MAX : data.length - done;
    const int written = BIO_write(chain.get(), data.data + done, static_cast<int>(piece));
    if (written < 1) exceptions_namespace::base64_exception::raise("unable to write to strbuf BIO");
    done += static_cast<unsigned>(written);
  }
  // The flush emits what the filter still holds, including the last partial group with its '='
  // padding.
  if (BIO_flush(chain.get()) != 1) exceptions_namespace::base64_exception::raise("unable to write to strbuf BIO");
}

void add_b64_decoded(lstr_t text, std::string& out) {
  if (text.length == 0) return;
  namespace counters = base64::stat::decode;
  operation_stat::scope scope(counters::calls, counters::size, counters::time, text.length);
  // Slices of a piece keep whole groups of four characters.
  constexpr unsigned slice_limit = (INT_MAX / 4) * 4;
  unsigned i = 0;
  while (i < text.length) {
    while (i < text.length && is_white(text.data[i])) ++i;
    const unsigned start = i;
    while (i < text.length && !is_white(text.data[i])) ++i;
    // Reached only when the rest of the text was whitespace.
    if (i == start) break;
    const lstr_t piece(text.data + start, i - start);
    unsigned fault = 0;
    if (!complete(piece, fault))
      exceptions_namespace::base64_exception::raise("invalid base64 text at position %u", start + fault + 1);
    const std::size_t before = out.size();
    // Example: "QUJDRA==" is 8 long, and 8 / 4 * 3 = 6, minus 2 for two '=' gives 4. piece.length
    // is at least 4 here, so both index reads are in range.
    std::size_t expected = piece.length / 4 * 3;
    if (piece.data[piece.length - 1] == '=') --expected;
    if (piece.data[piece.length - 2] == '=') --expected;
    std::size_t decoded = 0;
    for (unsigned done = 0; done < piece.length;) {
      const unsigned slice = piece.length - done > slice_limit ? slice_limit : piece.length - done;
      decoded += decode_slice(piece.data + done, slice, out);
      done += slice;
    }
    if (decoded != expected) {
      // Only this piece's bytes are removed; those of earlier pieces stay in out.
      out.resize(before);
      exceptions_namespace::base64_exception::raise("invalid base64 text at position %u", start + 1);
    }
  }
}

}  // namespace runtime
