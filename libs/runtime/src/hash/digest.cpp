/*
 * Wraps an OpenSSL digest context in a heap state_t owned by if_hash_t. Each algorithm's init
 * function picks the method and that algorithm's shared counters before the constructor opens the
 * context. feed and update_from_file work only while the hash is open, meaning length is 0.
 * finalize stores the raw digest and its length, hex text is built lazily, and restart opens a
 * fresh context. Each object gathers call, size and CPU-time counts and adds them to the shared
 * counters when it is destroyed or assigned.
 */
#include "runtime/hash/digest.h"

#include "hash/hex.h"
#include "hash/method.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/gost/engine.h"
#include "runtime/fs/file.h"
#include "runtime/hash/stat.h"
#include "runtime/stats/monitoring.h"
#include "runtime/time/timers.h"

#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstdint>
#include <cstring>

namespace runtime::hash {

// Per-object digest state: the context, the chosen method, an optional engine and the finalized
// digest.
struct if_hash_t::state_t {
  atomic::value64u_t* calls = nullptr;
  atomic::value64u_t* size = nullptr;
  atomic::value64u_t* time = nullptr;
  // Per-object totals, moved into the shared counters by flush.
  std::uint64_t my_calls = 0;
  std::uint64_t my_size = 0;
  std::uint64_t my_time = 0;
  EVP_MD_CTX* ctx = nullptr;
  const EVP_MD* md = nullptr;
  ENGINE* engine = nullptr;
  std::uint32_t length = 0;  // 0 while open
  // 64 bytes holds the longest digest, SHA-512's.
  unsigned char raw[64];
  // Two hex digits per raw byte plus the terminator; mutable because hex_digest fills it lazily
  // from a const method.
  mutable char hex[129];

  // The object's counts reach the algorithm's counters once, when it goes.
  ~state_t() {
    EVP_MD_CTX_free(ctx);
    flush();
  }

  void flush() {
    // Counters stay null until set(), so there is nothing to flush; the totals are zeroed
    // afterwards so a second flush adds nothing twice.
    if (calls == nullptr) return;
    *calls += my_calls;
    *size += my_size;
    *time += my_time;
    my_calls = my_size = my_time = 0;
  }

  void set(atomic::value64u_t& calls_counter, atomic::value64u_t& size_counter, atomic::value64u_t& time_counter,
           const EVP_MD* method) {
    calls = &calls_counter;
    size = &size_counter;
    time = &time_counter;
    md = method;
  }

  // A fresh context for `md`.
  void open() {
    // The new context is made before the old one is freed, so an allocation failure leaves the old
    // one in place. md must already be set by init; the constructor calls init before open.
    EVP_MD_CTX* fresh = EVP_MD_CTX_new();
    if (fresh == nullptr) exceptions_namespace::hash_exception::raise("unable to cleanup hash context");
    EVP_MD_CTX_free(ctx);
    ctx = fresh;
    length = 0;
    hex[0] = '\0';
    if (EVP_DigestInit_ex(ctx, md, engine) != 1)
      exceptions_namespace::hash_exception::raise("unable to initialize hash context");
  }

  void check_open() const {
    if (length != 0) exceptions_namespace::hash_exception::raise("unable to update of finalized hash");
  }

  void check_finalized() const {
    if (length == 0)
      exceptions_namespace::hash_exception::raise("unable to retieve digest from non-finalized hash");
  }
};

namespace {

// Counts one call and measures its CPU time into the object when statistics are on; the time
// is added also when the call raises.
class object_scope {
 public:
  // Made after check_open in its callers, so refused calls are not counted. Whether statistics are
  // on is read once, at construction.
  explicit object_scope(if_hash_t::state_t& s) : s_(s), on_(monitoring::stat::enabled()) {
    if (!on_) return;
    ++s_.my_calls;
    start_ = timers::thread_cpu();
  }
  ~object_scope() {
    if (!on_) return;
    const std::uint64_t now = timers::thread_cpu();
    // Time is added only when the reading moved forward, so a lower reading adds nothing instead
    // of wrapping.
    if (now > start_) s_.my_time += now - start_;
  }
  bool on() const { return on_; }
  object_scope(const object_scope&) = delete;
  object_scope& operator=(const object_scope&) = delete;

 private:
  if_hash_t::state_t& s_;
  bool on_;
  std::uint64_t start_ = 0;
};

}  // namespace

if_digest_t::~if_digest_t() = default;

// The base versions raise the pure-virtual-call exception; if_hash_t overrides all three.
const char* if_digest_t::hex_digest() const {
  runtime::pure::virtual_call::exception("virtual const char* runtime::hash::if_digest_t::hex_digest() const");
}

const unsigned char* if_digest_t::raw_digest() const {
  runtime::pure::virtual_call::exception(
      "virtual const unsigned char* runtime::hash::if_digest_t::raw_digest() const");
}

unsigned if_digest_t::digest_length() const {
  runtime::pure::virtual_call::exception("virtual unsigned int runtime::hash::if_digest_t::digest_length() const");
}

// Order matters: clear hex, let init choose the method and counters, then open. The catch frees
// the state because the destructor does not run when a constructor throws.
if_hash_t::if_hash_t(init_t init) : state_(new state_t) {
  try {
    state_->hex[0] = '\0';
    init(*this);
    state_->open();
  } catch (...) {
    delete state_;
    throw;
  }
}

// The fresh state has a null context and null counters, so the assignment's free and flush do
// nothing.
if_hash_t::if_hash_t(const if_hash_t& other) : if_digest_t(other), state_(new state_t) {
  try {
    *this = other;
  } catch (...) {
    delete state_;
    throw;
  }
}

if_hash_t& if_hash_t::operator=(const if_hash_t& other) {
  if (this == &other) return *this;
  state_t& s = *state_;
  const state_t& o = *other.state_;
  // The other context is copied into a new one first, so a failed copy leaves this object
  // unchanged.
  EVP_MD_CTX* fresh = EVP_MD_CTX_new();
  if (fresh == nullptr) exceptions_namespace::hash_exception::raise("unable to cleanup hash context");
  if (EVP_MD_CTX_copy_ex(fresh, o.ctx) != 1) {
    EVP_MD_CTX_free(fresh);
    exceptions_namespace::hash_exception::raise("unable to copy hash context");
  }
  EVP_MD_CTX_free(s.ctx);
  s.ctx = fresh;
  // Counts gathered under the old identity are not lost: they go to its counters first.
  s.flush();
  s.calls = o.calls;
  s.size = o.size;
  s.time = o.time;
  s.md = o.md;
  s.engine = o.engine;
  s.length = o.length;
  s.hex[0] = '\0';
  // Raw and hex are copied only when other is finalized; a copied empty hex is rebuilt on demand.
  if (o.length != 0) {
    std::memcpy(s.raw, o.raw, o.length);
    std::memcpy(s.hex, o.hex, sizeof s.hex);
  }
  return *this;
}

if_hash_t::~if_hash_t() { delete state_; }

void if_hash_t::feed(lstr_t data) {
  state_t& s = *state_;
  s.check_open();
  object_scope scope(s);
  // Size is counted even for empty data; the EVP update is skipped when the length is 0.
  if (scope.on()) s.my_size += data.length;
  if (data.length != 0 && EVP_DigestUpdate(s.ctx, data.data, data.length) != 1)
    exceptions_namespace::hash_exception::raise("unable to update hash data");
}

if_hash_t& if_hash_t::finalize() {
  state_t& s = *state_;
  if (s.length != 0) exceptions_namespace::hash_exception::raise("unable to finalize of finalized hash");
  unsigned length = 0;
  // A reported length of 0 is treated as failure, because length 0 marks the hash as open.
  if (EVP_DigestFinal_ex(s.ctx, s.raw, &length) != 1 || length == 0)
    exceptions_namespace::hash_exception::raise("unable to finalize hash context");
  s.length = length;
  // Cleared so that hex_digest converts the new raw bytes on its first call.
  s.hex[0] = '\0';
  return *this;
}

if_hash_t& if_hash_t::restart() {
  state_->open();
  return *this;
}

if_hash_t& if_hash_t::update_from_file(const char* path) {
  state_t& s = *state_;
  s.check_open();
  object_scope scope(s);
  try {
    // for_all passes each block of the file to the lambda, which counts its size and feeds it to
    // the context.
    runtime::file_t(lstr_t(path)).for_all([&](const char* block, unsigned length) {
      if (scope.on()) s.my_size += length;
      if (EVP_DigestUpdate(s.ctx, block, length) != 1)
        exceptions_namespace::hash_exception::raise("unable to update hash data of block %u byte%s length",
                                                    length, length == 1 ? "" : "s");
    });
  } catch (const exceptions::impl::exception::shell& e) {
    // Exceptions of the shell kind keep their cause through raise_because; other std::exception
    // become a plain hash_exception; both name the path.
    exceptions_namespace::hash_exception::raise_because(e, "unable to compute hash of file \"%s\" because of %s",
                                                        path, e.what());
  } catch (const std::exception& e) {
    exceptions_namespace::hash_exception::raise("unable to compute hash of file \"%s\" because of %s", path,
                                                e.what());
  }
  return *this;
}

const char* if_hash_t::name() const {
  // OpenSSL's short name for the method's NID, such as "SHA256".
  const char* text = OBJ_nid2sn(EVP_MD_get_type(state_->md));
  return text != nullptr ? text : "unknown";
}

const char* if_hash_t::hex_digest() const {
  const state_t& s = *state_;
  s.check_finalized();
  // Converts once; later calls return the same text until restart or finalize clears it.
  if (s.hex[0] == '\0') impl::to_hex(s.raw, s.length, s.hex);
  return s.hex;
}

const unsigned char* if_hash_t::raw_digest() const {
  state_->check_finalized();
  return state_->raw;
}

// Checks the same condition as check_finalized but raises its own message.
unsigned if_hash_t::digest_length() const {
  if (state_->length == 0)
    exceptions_namespace::hash_exception::raise("unable to retieve digest length from non-finalized hash");
  return state_->length;
}

md5_t::~md5_t() = default;
sha1_t::~sha1_t() = default;
sha224_t::~sha224_t() = default;
sha256_t::~sha256_t() = default;
sha384_t::~sha384_t() = default;
sha512_t::~sha512_t() = default;

// Expands to the calls, size and time counters of stat::algorithm.
#define KST_COUNTERS(algorithm) stat::algorithm::calls, stat::algorithm::size, stat::algorithm::time
void md5_t::init(if_hash_t& self) { state(self).set(KST_COUNTERS(md5), impl::method::md5()); }
void sha1_t::init(if_hash_t& self) { state(self).set(KST_COUNTERS(sha1), impl::method::sha1()); }
void sha224_t::init(if_hash_t& self) { state(self).set(KST_COUNTERS(sha224), impl::method::sha224()); }
void sha256_t::init(if_hash_t& self) { state(self).set(KST_COUNTERS(sha256), impl::method::sha256()); }
void sha384_t::init(if_hash_t& self) { state(self).set(KST_COUNTERS(sha384), impl::method::sha384()); }
void sha512_t::init(if_hash_t& self) { state(self).set(KST_COUNTERS(sha512), impl::method::sha512()); }

void gost_t::init(if_hash_t& self) {
  gost::engine_t& engine = gost::engine_t::instance();
  const EVP_MD* md = engine.md();
  // The engine's md() is null when its build failed, since create_instance clears md_ then;
  // error() holds the reason.
  if (md == nullptr)
    exceptions_namespace::hash_exception::raise("GOST R34.11-94 unavailable because of %s", engine.error().c_str());
  state_t& s = state(self);
  s.set(KST_COUNTERS(gost), md);
  // Recorded so that open passes the engine to EVP_DigestInit_ex.
  s.engine = engine.engine();
}
#undef KST_COUNTERS

gost_t::~gost_t() = default;

gost_t& gost_t::restart() {
  if_hash_t::restart();
  // Drops the cached words so get_hash reads the next digest.
  have_words_ = false;
  return *this;
}

const unsigned* gost_t::get_hash() const {
  // Packs the 32-byte digest into 8 little-endian words: bytes 01 02 03 04 become 0x04030201.
  // raw_digest raises if the hash is not finalized.
  if (!have_words_) {
    const unsigned char* b = raw_digest();
    for (int i = 0; i < 8; ++i)
      words_[i] = b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | static_cast<unsigned>(b[4 * i + 3]) << 24;
    have_words_ = true;
  }
  return words_;
}

void gost_t::copy_to(unsigned words[8]) const { std::memcpy(words, get_hash(), 8 * sizeof(unsigned)); }

// Unpacks the words in the same order, so the bytes equal the raw digest.
void gost_t::copy_to(unsigned char bytes[32]) const {
  const unsigned* w = get_hash();
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) bytes[4 * i + j] = static_cast<unsigned char>(w[i] >> (8 * j));
}

}  // namespace runtime::hash
