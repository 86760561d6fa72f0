/*
 * Wraps the brotli library in brotli_t, with one-shot and streaming compression and expansion. The
 * encoder and decoder instances are created on first use and kept in a private state_t. Every
 * library allocation goes through b_alloc and b_free into that state's memory account. Quality and
 * text mode are fixed at construction and applied when the encoder is made. compress_restart and
 * expand_restart destroy an instance so that the next call starts a new stream. Each call is timed
 * into the stat counters, and the streaming calls also add the bytes they consumed and produced.
 */
#include "runtime/codecs/brotli.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include "codecs/support.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/init/tunables.h"

namespace runtime {

namespace brotli {
namespace stat::compress {
// Compression totals: time is gathered by stat_scope, and only the streaming compress adds byte
// counts, so one-shot calls show up in time alone.
atomic::value64u_t size, size_out, time;
}  // namespace stat::compress
namespace stat::expand {
atomic::value64u_t size, size_out, time;
}  // namespace stat::expand
}  // namespace brotli

// Shared by every brotli_t method. The encoder and decoder stay null until first needed, and each
// instance is handed this struct as its allocator opaque pointer, so all of its memory is charged
// to account.
struct brotli_t::state_t {
  BrotliEncoderState* encoder = nullptr;
  BrotliDecoderState* decoder = nullptr;
  codecs::memory_account account;
  int quality;
  bool text;
  bool traced;
};

namespace {

// Called by the brotli library for every allocation of an instance; opaque is the state_t given at
// creation.
void* b_alloc(void* opaque, size_t size) {
  auto* s = static_cast<brotli_t::state_t*>(opaque);
  return codecs::traced_alloc(&s->account, s->traced, size, logging::SS_BROTLI);
}

void b_free(void* opaque, void* block) {
  auto* s = static_cast<brotli_t::state_t*>(opaque);
  codecs::traced_free(&s->account, s->traced, block, logging::SS_BROTLI);
}

// Returns the cached encoder or creates one and sets quality and mode; failures raise instead of
// returning null.
BrotliEncoderState* encoder(brotli_t::state_t* s) {
  if (s->encoder != nullptr) return s->encoder;
  BrotliEncoderState* e = BrotliEncoderCreateInstance(b_alloc, b_free, s);
  if (e == nullptr) exceptions_namespace::brotli_exception::raise("unable to create brotli encoder (no enough memory?)");
  // Stored before the parameters are set, so if a setter raises, drop_encoder still finds and
  // destroys the instance.
  s->encoder = e;
  if (!BrotliEncoderSetParameter(e, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(s->quality)))
    exceptions_namespace::brotli_exception::raise("unable to set brotli encoder quality to %u",
                                                  static_cast<unsigned>(s->quality));
  // The mode recorded here is fixed for the instance's life; a different text flag needs a new
  // brotli_t.
  const uint32_t mode = s->text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
  if (!BrotliEncoderSetParameter(e, BROTLI_PARAM_MODE, mode))
    exceptions_namespace::brotli_exception::raise("unable to set brotli encoder mode to %u", mode);
  return e;
}

// Same lazy creation as encoder(), with no parameters to set.
BrotliDecoderState* decoder(brotli_t::state_t* s) {
  if (s->decoder != nullptr) return s->decoder;
  s->decoder = BrotliDecoderCreateInstance(b_alloc, b_free, s);
  if (s->decoder == nullptr)
    exceptions_namespace::brotli_exception::raise("unable to create brotli decoder (no enough memory?)");
  return s->decoder;
}

void set_size_hint(BrotliEncoderState* e, uint32_t hint) {
  if (!BrotliEncoderSetParameter(e, BROTLI_PARAM_SIZE_HINT, hint))
    exceptions_namespace::brotli_exception::raise("unable to set stream size hint to %u", hint);
}

// Destruction time is counted as compression time; calling it with no encoder does nothing.
void drop_encoder(brotli_t::state_t* s) {
  if (s->encoder == nullptr) return;
  codecs::stat_scope scope(&brotli::stat::compress::time);
  BrotliEncoderDestroyInstance(s->encoder);
  s->encoder = nullptr;
}

void drop_decoder(brotli_t::state_t* s) {
  if (s->decoder == nullptr) return;
  codecs::stat_scope scope(&brotli::stat::expand::time);
  BrotliDecoderDestroyInstance(s->decoder);
  s->decoder = nullptr;
}

// The smallest window that covers the whole input, at most 22 bits: a larger one only costs
// memory (at quality 5 and above tens of megabytes set up per call), as the brotli tool knows.
int window_for(size_t size) {
  // For 5000 bytes: 2^12 - 16 = 4080 is too small and 2^13 - 16 = 8176 is enough, so 13 bits;
  // anything above about 4 MB stops at 22.
  int lgwin = BROTLI_MIN_WINDOW_BITS;
  while (lgwin < 22 && (size_t{1} << lgwin) - 16 < size) ++lgwin;
  return lgwin;
}

}  // namespace

brotli_t::brotli_t(int quality, bool text) : state_(new state_t) {
  state_->quality = quality;
  state_->text = text;
  // Taken once here, so tracing stays on or off for the whole life of the object.
  state_->traced = brotli::MEMORY_DEBUG;
}

brotli_t::~brotli_t() {
  drop_encoder(state_);
  drop_decoder(state_);
  // Runs after both instances are destroyed, so every free has reached the account before it is
  // reported.
  codecs::traced_report(&state_->account, state_->traced, logging::SS_BROTLI);
  delete state_;
}

bool brotli_t::compress(const std::string& in, std::string& out) {
  codecs::stat_scope scope(&brotli::stat::compress::time);
  BrotliEncoderState* e = encoder(state_);
  // Empty input still gets a 2-byte buffer for the empty stream.
  size_t bound = in.empty() ? 2 : BrotliEncoderMaxCompressedSize(in.size());
  // Clamped to 32 bits: a 5 GiB input is hinted as 0xFFFFFFFF.
  set_size_hint(e, static_cast<uint32_t>(in.size() < 0xFFFFFFFFu ? in.size() : 0xFFFFFFFFu));
  out.resize(bound);
  const BrotliEncoderMode mode = state_->text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
  // bound goes in as the capacity of out and comes back as the bytes written; out is trimmed to it
  // on success and cleared on failure.
  if (BrotliEncoderCompress(state_->quality, window_for(in.size()), mode, in.size(),
                            reinterpret_cast<const uint8_t*>(in.data()), &bound, reinterpret_cast<uint8_t*>(out.data()))) {
    out.resize(bound);
    return true;
  }
  clear_string(out);
  return false;
}

bool brotli_t::compress(mode_t op, size_t* avail_in, const uint8_t** next_in, size_t* avail_out,
                        uint8_t** next_out) {
  codecs::stat_scope scope(&brotli::stat::compress::time);
  BrotliEncoderState* e = encoder(state_);
  // Any operation other than flush or finish just processes input.
  const BrotliEncoderOperation operation = op == flush    ? BROTLI_OPERATION_FLUSH
                                           : op == finish ? BROTLI_OPERATION_FINISH
                                                          : BROTLI_OPERATION_PROCESS;
  const size_t in_before = *avail_in;
  const size_t out_before = *avail_out;
  const bool ok = BrotliEncoderCompressStream(e, operation, avail_in, next_in, avail_out, next_out, nullptr);
  // Consumed and produced bytes are the drop in avail_in and avail_out across the call, added only
  // while statistics are collected.
  if (scope.active()) {
    brotli::stat::compress::size += in_before - *avail_in;
    brotli::stat::compress::size_out += out_before - *avail_out;
  }
  // True means no library error, not that the stream ended; compress_finished tells that.
  return ok;
}

// True only after a finish has been accepted and all of its output drained; false before any
// encoder exists.
bool brotli_t::compress_finished() const {
  return state_->encoder != nullptr && BrotliEncoderIsFinished(state_->encoder) &&
         !BrotliEncoderHasMoreOutput(state_->encoder);
}

// The next streaming call creates a fresh encoder with the same quality and mode.
void brotli_t::compress_restart() { drop_encoder(state_); }

bool brotli_t::expand(const std::string& in, uint32_t expected, std::string& out) {
  codecs::stat_scope scope(&brotli::stat::expand::time);
  decoder(state_);
  // Succeeds only if the input decodes completely into exactly expected bytes; out keeps its
  // resized length even on failure.
  out.resize(expected);
  size_t produced = expected;
  const BrotliDecoderResult rc = BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()),
                                                         &produced, reinterpret_cast<uint8_t*>(out.data()));
  return rc == BROTLI_DECODER_RESULT_SUCCESS && produced == expected;
}

bool brotli_t::expand(size_t* avail_in, const uint8_t** next_in, size_t* avail_out, uint8_t** next_out) {
  codecs::stat_scope scope(&brotli::stat::expand::time);
  BrotliDecoderState* d = decoder(state_);
  const size_t in_before = *avail_in;
  const size_t out_before = *avail_out;
  const BrotliDecoderResult rc = BrotliDecoderDecompressStream(d, avail_in, next_in, avail_out, next_out, nullptr);
  if (scope.active()) {
    brotli::stat::expand::size += in_before - *avail_in;
    brotli::stat::expand::size_out += out_before - *avail_out;
  }
  // Needing more input or more output also counts as success; the caller tells them apart from the
  // avail counts.
  return rc != BROTLI_DECODER_RESULT_ERROR;
}

int brotli_t::expand_error_code() const {
  // Zero when no decoder was ever created.
  return state_->decoder != nullptr ? static_cast<int>(BrotliDecoderGetErrorCode(state_->decoder)) : 0;
}

const char* brotli_t::expand_error_text(int code) {
  const char* text = BrotliDecoderErrorString(static_cast<BrotliDecoderErrorCode>(code));
  // The library may give null for an unknown code; callers always get a printable string.
  return text != nullptr ? text : "No error";
}

void brotli_t::expand_restart() { drop_decoder(state_); }

void brotli_t::size_hint(uint64_t size) {
  // Creates the encoder if needed. Clamped like the one-shot hint; the library refuses parameter
  // changes once a stream has begun, which raises here.
  set_size_hint(encoder(state_), size < 0xFFFFFFFFull ? static_cast<uint32_t>(size) : 0xFFFFFFFFu);
}

// The library's packed version number.
unsigned brotli_t::version() { return BrotliDecoderVersion(); }

}  // namespace runtime
