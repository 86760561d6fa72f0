/*
 * Writes and reads a record-based archive of named entries behind ar_t, whose impl_t holds the
 * stdio stream, the archive path, a SHA-1 over header payloads and an index of stored contents for
 * deduplication. Each record is a length number, a type byte and a payload. An entry is a header
 * record followed, for non-empty content, by optional compression, data and hash records, or by a
 * back reference to content stored earlier. The file starts with a fixed frame and ends with an
 * end record and a trailer. create or open comes first; appending after open needs find_eof, and
 * close rewrites the end record.
 */
#include "runtime/kstar/archive.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "fs/sys.h"
#include "kstar/trace.h"
#include "runtime/codecs/brotli.h"
#include "runtime/codecs/lzma.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/hash/digest.h"
#include "runtime/init/tunables.h"
#include "runtime/logging/log.h"
#include "runtime/text/dumps.h"
#include "runtime/utils/common.h"
#include "unicode/unicode.h"

// Traces cost nothing while the switch is off; their arguments are not even computed.
#define KAR_TRACE(...)                                                                                              \
  do {                                                                                                              \
    if (::runtime::kstar::fs::DEBUG)                                                                                \
      ::runtime::kstar::detail::trace(::runtime::logging::SS_ALL, ::runtime::logging::msgclass::INFO, __VA_ARGS__); \
  } while (0)

namespace runtime::kstar {

namespace {

using ull = unsigned long long;

// Size of the stdio buffer that create and open install; impl_t::buffer owns it.
constexpr unsigned stream_buffer_size = 64 * 1024;
// Header payloads hold two numbers and a path.
constexpr std::uint64_t max_header_payload = 64 * 1024;
// The LZMA header length; decode reads the announced uncompressed length from its bytes 5 to 12,
// least significant first.
constexpr unsigned lzma_header_size = 13;
// The bits of a flag word that only readers set: a stored word that carries them is read
// without them, so that nothing in the file decides where the reader goes next.
constexpr std::uint64_t reader_flags = flag_backref | flag_hash_error | 0xFFFFFFFF00000000ull;

// Hex text of raw bytes, used only in trace messages.
std::string hex(const void* data, std::size_t length) { return hex_dump_just_mem(data, length, true); }

// A number of 10 bytes carries 64 bits only when its first group is 0 or 1.
bool fits_64(const unsigned char* number, unsigned length) {
  return length < num_bufsize || (length == num_bufsize && number[0] <= 0x81);
}

// Decodes a number inside a payload; false when it is cut short or longer than 64 bits.
bool take_number(const unsigned char*& p, const unsigned char* end, std::uint64_t& value) {
  // Looks for the terminating byte, the first one below 0x80; if none comes before end, the number
  // is cut short.
  const unsigned char* last = p;
  while (last < end && *last >= 0x80) ++last;
  if (last == end) return false;
  // Example: the bytes 0x85 0x02 leave last at p + 1, giving length 2.
  const auto length = static_cast<unsigned>(last + 1 - p);
  if (!fits_64(p, length)) return false;
  expand_num(value, p, length);
  // On success p moves past the number, onto the next field.
  p = last + 1;
  return true;
}

// Identifies stored content by uncompressed length and SHA-1; pos is where its content records
// start, the target of back references.
struct content_t {
  std::uint64_t length;
  unsigned char digest[digest_size];
  std::uint64_t pos;  // not part of the order
};

struct content_order {
  bool operator()(const content_t& a, const content_t& b) const noexcept {
    // Length decides first, then the digest bytes. pos is ignored, so std::set::insert keeps the
    // first copy of equal content and drops later ones.
    if (a.length != b.length) return a.length < b.length;
    return std::memcmp(a.digest, b.digest, digest_size) < 0;
  }
};

// SHA-1 of the whole string into out, used both for entry digests and for deduplication keys.
void sha1(const std::string& data, unsigned char (&out)[digest_size]) {
  hash::sha1_t digest;
  digest.feed(lstr_t(data));
  std::memcpy(out, digest.finalize().raw_digest(), digest_size);
}

}  // namespace

struct ar_t::impl_t {
  // Stored contents keyed by (length, digest), each pointing to its first copy; add_file fills it
  // and find_eof rebuilds it.
  std::set<content_t, content_order> index;
  // Full path of the archive, with ".kar" added by the constructor when the name has no extension;
  // every error text starts with it.
  std::string archive;
  // Running SHA-1 over every header payload written or read; write_eof stores it in the end record
  // and restarts it.
  hash::sha1_t control;
  FILE* stream = nullptr;
  std::uint64_t unpacked_total = 0;
  std::uint64_t stored_total = 0;
  // Set once an entry was written or a write failed, so that close writes a new end record after
  // the last entry.
  bool end_pending = false;
  bool no_dedup;
  // The stdio buffer of stream; close releases it only after fclose, because the stream uses it
  // until then.
  std::unique_ptr<char[]> buffer;

  impl_t(const std::string& name, bool dedup_off) : no_dedup(dedup_off) {
    const file_t file{lstr_t(name)};
    archive = file.full_path();
    if (file.get_ext().empty()) archive += ".kar";
  }

  // ---- failures --------------------------------------------------------------------------

  [[noreturn]] void fail(int code, const std::string& text) const { throw error_t{archive + text, code}; }
  // After a failed call that left errno: the text followed by the system's reason.
  [[noreturn]] void fail_sys(int code, const char* text) const {
    ::runtime::fs::os::fail();
    // The message is the archive path, the given text and then the system's reason.
    fail(code, text + ::runtime::fs::os::last_error_text());
  }
  [[noreturn]] void unexpected(unsigned type) const {
    // Any record that does not fit the reader's state or its expected size ends here with code 7.
    fail(7, d_format(": unexpected record '%s' (type=%u)", record_name(type), type));
  }
  void need_stream() const {
    if (stream == nullptr) exceptions_namespace::BUG_exception::raise("assertion failed: %s", "handle_");
  }
  void need_no_stream() const {
    if (stream != nullptr) exceptions_namespace::BUG_exception::raise("assertion failed: %s", "!handle_");
  }

  // ---- positions -------------------------------------------------------------------------

  std::uint64_t tell(int code, const char* text) const {
    // A negative ftello answer becomes an error_t carrying the system's reason.
    const off_t at = ::ftello(stream);
    if (at < 0) fail_sys(code, text);
    return static_cast<std::uint64_t>(at);
  }
  // For traces only.
  ull where() const { return static_cast<ull>(::ftello(stream)); }
  void seek(std::uint64_t pos, const char* text) const {
    if (::fseeko(stream, static_cast<off_t>(pos), SEEK_SET) != 0) fail_sys(7, text);
  }
  // Moves past a payload without reading it, relative to the current position.
  void skip(std::uint64_t length) const {
    KAR_TRACE("kar: skip %luB record from %llu", static_cast<unsigned long>(length), where());
    if (::fseeko(stream, static_cast<off_t>(length), SEEK_CUR) != 0) fail_sys(7, ": seek error: ");
  }

  // ---- record output ---------------------------------------------------------------------

  void write_bytes(const void* data, std::size_t length) const {
    need_stream();
    // An empty write is treated as a program bug, so no record may have an empty payload.
    if (length == 0) exceptions_namespace::BUG_exception::raise("assertion failed: %s", "_size");
    KAR_TRACE("kar: write %llu bytes buffer at %llu", static_cast<ull>(length), where());
    const bool complete = std::fwrite(data, 1, length, stream) == length;
    KAR_TRACE("kar: written %lu bytes rc=%u, now %llu <%s>", static_cast<unsigned long>(length), complete ? 1u : 0u,
              where(), length <= 64 ? hex(data, length).c_str() : "...");
    // A short write fails with code 2, the code this file uses for write errors.
    if (!complete) fail_sys(2, ": write error: ");
  }
  void write_number(std::uint64_t value) const {
    KAR_TRACE("kar: write number %llu", static_cast<ull>(value));
    unsigned char buf[num_bufsize];
    // store_num encodes into buf and returns how many bytes it used.
    write_bytes(buf, store_num(value, buf));
  }
  void write_type(record_t type) const {
    KAR_TRACE("kar: write record type %u (%s)", unsigned{type}, record_name(type));
    write_bytes(&type, 1);
  }
  // Record layout: the payload length as a number, one type byte, then the payload bytes.
  void write_record(record_t type, const void* payload, std::size_t length) const {
    write_number(length);
    write_type(type);
    write_bytes(payload, length);
  }
  void write_number_record(record_t type, std::uint64_t value) const {
    unsigned char buf[num_bufsize];
    // A payload that is one encoded number, as compression and back-reference records use.
    write_record(type, buf, store_num(value, buf));
  }

  // ---- record input ----------------------------------------------------------------------

  // A frame read that came short: at the end of the file the reason is that end, not a stale
  // error of some earlier call.
  bool short_frame() const {
    if (std::feof(stream) != 0) {
      errno = 0;
      win32::set_last_error(38);  // ERROR_HANDLE_EOF
    }
    return false;
  }
  [[noreturn]] void read_failed() const {
    // At end of file the message says so rather than appending an unrelated system error.
    if (std::feof(stream) != 0) fail(7, ": read error: premature end-of-file");
    fail_sys(7, ": read error: ");
  }
  // Reads one number and adds its byte count to `counter`.
  std::uint64_t read_number(std::uint64_t& counter) const {
    need_stream();
    unsigned char buf[num_bufsize];
    unsigned length = 0;
    // Bytes of 0x80 and above continue the number, and the first byte below 0x80 ends it. A byte
    // past num_bufsize, or a full-length number that does not fit 64 bits, fails.
    for (;;) {
      const int c = getc_unlocked(stream);
      if (c == EOF) read_failed();
      if (length == num_bufsize) fail(7, ": read error: too long number");
      buf[length++] = static_cast<unsigned char>(c);
      if (c < 0x80) break;
    }
    if (!fits_64(buf, length)) fail(7, ": read error: too long number");
    // Only a complete, valid number is counted, so callers can compare the count with a record's
    // declared length.
    counter += length;
    std::uint64_t value = 0;
    expand_num(value, buf, length);
    KAR_TRACE("kar: read_number <%s> -> %llu", hex(buf, length).c_str(), static_cast<ull>(value));
    return value;
  }
  unsigned read_type() const {
    need_stream();
    const int c = getc_unlocked(stream);
    if (c == EOF) read_failed();
    KAR_TRACE("kar: read_type <%02x> (%s)", static_cast<unsigned>(c), record_name(static_cast<unsigned>(c)));
    return static_cast<unsigned>(c);
  }
  void read_bytes(void* out, std::size_t length, const char* what) const {
    need_stream();
    KAR_TRACE("kar: read %llu bytes %s from %llu", static_cast<ull>(length), what, where());
    // Exactly length bytes must arrive; anything less fails with code 7.
    if (std::fread(out, 1, length, stream) != length) fail_sys(7, ": read error: ");
  }
  void append_bytes(std::string& out, std::size_t length, const char* what) const {
    // Grows out by length and reads straight into the new tail, so successive data records
    // concatenate with no intermediate buffer.
    const std::size_t base = out.size();
    out.resize(base + length);
    read_bytes(out.data() + base, length, what);
  }
  // Reads the number that fills a record of `length` bytes.
  std::uint64_t read_number_record(std::uint64_t length, unsigned type) const {
    // A record longer than any number can be is rejected before reading.
    if (length > num_bufsize) unexpected(type);
    std::uint64_t bytes = 0;
    const std::uint64_t value = read_number(bytes);
    // Example: a record of length 2 holding a one-byte number would leave a stray byte, so it is
    // rejected.
    if (bytes != length) unexpected(type);
    return value;
  }

  // ---- contents --------------------------------------------------------------------------

  void check_size(std::uint64_t size) const {
    // Both the 32-bit limit and the fs::max_data_size tunable apply; exceeding either refuses the
    // content.
    if (size > 0xFFFFFFFFull || size > fs::max_data_size) fail(7, ": read data: file too large");
  }

  // Replaces the stored form by the content it decodes to.
  void decode(std::string& data, std::uint64_t code, std::uint64_t size) const {
    switch (code) {
      // Stored data already is the content and stays as read.
      case compression_stored: KAR_TRACE("kar: file hash: stored data"); return;
      case compression_brotli: {
        KAR_TRACE("kar: file hash: %s: decompress %llu bytes", "brotli", static_cast<ull>(data.size()));
        std::string out;
        // A stream that does not expand to exactly `size` bytes fails the digest.
        brotli_t(9, false).expand(data, static_cast<std::uint32_t>(size), out);
        KAR_TRACE("kar: file hash: %s: decompressed %llu to %llu bytes", "brotli", static_cast<ull>(data.size()),
                  static_cast<ull>(out.size()));
        data.swap(out);
        return;
      }
      case compression_lzma: {
        KAR_TRACE("kar: file hash: %s: decompress %llu bytes", "lzma", static_cast<ull>(data.size()));
        std::string out;
        try {
          // The announced length must be the entry's before anything is decoded.
          if (data.size() >= lzma_header_size) {
            std::uint64_t announced = 0;
            // Bytes 5 to 12 form a little-endian 64-bit length: data[12] is shifted in first, so
            // it ends up most significant.
            for (int i = 12; i >= 5; --i) announced = announced << 8 | static_cast<unsigned char>(data[i]);
            if (announced != size)
              exceptions_namespace::api_exception::raise("size missmatch: %llu extracted but %llu expected",
                                                         static_cast<ull>(announced), static_cast<ull>(size));
          }
          // The size is checked again after unpacking, and any exception from the library or the
          // size check becomes a code-7 error_t naming the archive.
          lzma::unpack(data.data(), static_cast<std::uint32_t>(data.size()), out, -1);
          if (out.size() != size)
            exceptions_namespace::api_exception::raise("size missmatch: %llu extracted but %llu expected",
                                                       static_cast<ull>(out.size()), static_cast<ull>(size));
        } catch (const std::exception& e) {
          fail(7, ": LZMA error: " + exceptions::impl::what(e));
        }
        KAR_TRACE("kar: file hash: %s: decompressed %llu to %llu bytes", "lzma", static_cast<ull>(data.size()),
                  static_cast<ull>(out.size()));
        data.swap(out);
        return;
      }
      // Any code other than the three known ones fails.
      default: fail(7, d_format(": unknown compression %llu", static_cast<ull>(code)));
    }
  }

  // The content stored at `pos`, decoded and verified.
  std::string read_content(std::uint64_t pos, std::uint64_t size) const {
    // pos must be the first content record past a header, as add_file and enumerate record it.
    check_size(size);
    seek(pos, ": fsetpos error: ");
    // With no compression record the content is brotli, matching add_file, which writes the record
    // only for other codes.
    std::uint64_t code = compression_brotli;
    std::uint64_t packed = 0;
    bool had_data = false;
    std::string data;
    for (;;) {
      // counted starts at 1 for the type byte; only the length value matters here.
      std::uint64_t counted = 1;
      const std::uint64_t length = read_number(counted);
      const unsigned type = read_type();
      if (length == 0) unexpected(type);
      // A compression record counts only before the first data record.
      if (type == record_compression && !had_data) {
        code = read_number_record(length, type);
      } else if (type == record_data && length <= max_data_record) {
        had_data = true;
        packed += length;
        // The packed bytes may not exceed the announced unpacked size, which bounds what is held
        // before decoding.
        if (packed > size) fail(7, ": extracted too much data");
        append_bytes(data, length, "file data");
      } else if (type == record_hash && length == digest_size) {
        break;
      } else {
        unexpected(type);
      }
    }
    unsigned char stored_digest[digest_size];
    read_bytes(stored_digest, digest_size, "file hash");
    decode(data, code, size);
    unsigned char digest[digest_size];
    sha1(data, digest);
    // The digest covers the decoded content, so a mismatch reveals both damaged data and wrong
    // decoding.
    if (std::memcmp(digest, stored_digest, digest_size) != 0) {
      KAR_TRACE("kar: file hash: data hash error");
      fail(7, ": file hash mismatch");
    }
    if (data.size() > size) fail(7, ": extracted too much data");
    if (data.size() < size) fail(7, ": extracted too little data");
    return data;
  }

  // Whether the first copy at `pos` holds exactly these bytes; a copy that cannot be read
  // back counts as different. The stream returns to `here`.
  bool same_content(std::uint64_t pos, const std::string& content, std::uint64_t here) const {
    // Only error_t, the archive's own failure, means the contents differ; other exceptions
    // propagate after the position is restored.
    bool same = false;
    try {
      same = read_content(pos, content.size()) == content;
    } catch (const error_t&) {
    } catch (...) {
      seek(here, ": fsetpos error: ");
      throw;
    }
    // Both paths seek back to here, so the caller's write position is unchanged.
    seek(here, ": fsetpos error: ");
    return same;
  }

  // ---- entries ---------------------------------------------------------------------------

  // Writes a header record and what follows it. A failure cuts the file back to `start`,
  // so the archive ends with the entries before; the end record is then written again.
  template <class Body>
  void write_entry(std::uint64_t start, const std::string& header, Body&& body) {
    try {
      write_record(record_header, header.data(), header.size());
      KAR_TRACE("kar: header writen, now at %llu", where());
      body();
    } catch (...) {
      const error_saver_t keep;
      // __fpurge discards buffered bytes of the failed entry, so they are not flushed later past
      // the cut.
      __fpurge(stream);
      std::clearerr(stream);
      // Only a successful truncate moves the stream back to start.
      if (::ftruncate(::fileno(stream), static_cast<off_t>(start)) == 0)
        ::fseeko(stream, static_cast<off_t>(start), SEEK_SET);
      end_pending = true;
      throw;
    }
    // Only headers of fully written entries enter the header digest.
    control.feed(lstr_t(header));
    end_pending = true;
  }

  // Returns the compression code and leaves the compressed bytes in out; compression_stored comes
  // back when both methods are off, leaving out untouched.
  std::uint64_t compress(const std::string& name, const std::string& content, int quality, bool text, bool use_lzma,
                         bool use_brotli, std::string& out) const {
    const auto with_brotli = [&] {
      KAR_TRACE("kar: %s: compress %llu bytes", "brotli", static_cast<ull>(content.size()));
      // A failed brotli call throws error_t with code 5, and the message names the entry rather
      // than the archive.
      if (!brotli_t(quality, text).compress(content, out)) throw error_t{name + ": compression failed", 5};
      KAR_TRACE("kar: %s: compressed %llu to %llu bytes", "brotli", static_cast<ull>(content.size()),
                static_cast<ull>(out.size()));
      return std::uint64_t{compression_brotli};
    };
    const auto with_lzma = [&] {
      KAR_TRACE("kar: %s: compress %llu bytes", "lzma", static_cast<ull>(content.size()));
      try {
        lzma::pack(content.data(), static_cast<std::uint32_t>(content.size()), out, -1);
      } catch (const std::exception& e) {
        fail(2, ": LZMA error: " + exceptions::impl::what(e));
      }
      KAR_TRACE("kar: %s: compressed %llu to %llu bytes", "lzma", static_cast<ull>(content.size()),
                static_cast<ull>(out.size()));
      return std::uint64_t{compression_lzma};
    };
    // Text goes to brotli first, anything else to LZMA first; only one of them is tried.
    if (text) {
      if (use_brotli) return with_brotli();
      if (use_lzma) return with_lzma();
    } else {
      if (use_lzma) return with_lzma();
      if (use_brotli) return with_brotli();
    }
    return compression_stored;
  }
};

ar_t::ar_t(const std::string& name, bool no_dedup) : impl_(new impl_t(name, no_dedup)) { KAR_TRACE("kar: ctor"); }

ar_t::~ar_t() {
  // Closing first writes any pending end record before the state is freed.
  close();
  KAR_TRACE("kar: dtor");
  delete impl_;
}

bool ar_t::create() {
  impl_t& m = *impl_;
  m.need_no_stream();
  KAR_TRACE("kar: creating");
  // "w+b" empties an existing archive and allows reading back, which deduplication needs.
  if (!file::open(m.stream, m.archive.c_str(), "w+b")) return false;
  m.buffer.reset(new char[stream_buffer_size]);
  std::setvbuf(m.stream, m.buffer.get(), _IOFBF, stream_buffer_size);
  KAR_TRACE("kar: write header at %llu", m.where());
  if (std::fwrite(file_header, 1, frame_size, m.stream) != frame_size) return false;
  // A new archive is complete at once: header frame, end record and trailer.
  write_eof(false);
  // Returning to just past the header frame makes the first entry overwrite that end record.
  const bool ok = ::fseeko(m.stream, frame_size, SEEK_SET) == 0;
  KAR_TRACE("kar: skiped header, now at %llu -> rc=%u", m.where(), ok ? 1u : 0u);
  return ok;
}

bool ar_t::open(bool read_only) {
  impl_t& m = *impl_;
  m.need_no_stream();
  KAR_TRACE("kar: opening");
  if (!file::open(m.stream, m.archive.c_str(), read_only ? "rbs" : "r+b")) return false;
  m.buffer.reset(new char[stream_buffer_size]);
  // A failing setvbuf throws, while a short header or trailer read below returns false.
  if (std::setvbuf(m.stream, m.buffer.get(), _IOFBF, stream_buffer_size) != 0)
    m.fail_sys(1, ": setvbuf failed because of ");

  KAR_TRACE("kar: read header %llu", m.where());
  unsigned char head[frame_size];
  if (std::fread(head, 1, frame_size, m.stream) != frame_size) return m.short_frame();
  if (std::memcmp(head, file_header, frame_size) != 0) m.fail(1, ": invalid structure");

  KAR_TRACE("kar: seek to trailer EOF-%lu", static_cast<unsigned long>(end_size));
  // The end record and trailer take the last end_size bytes of the file.
  if (::fseeko(m.stream, -static_cast<off_t>(end_size), SEEK_END) != 0) return ::runtime::fs::os::fail();
  KAR_TRACE("kar: read trailer %llu", m.where());
  unsigned char tail[end_size];
  if (std::fread(tail, 1, end_size, m.stream) != end_size) return m.short_frame();
  // The end record must have a one-byte length equal to digest_size and the end type, followed by
  // the digest and the trailer frame.
  if (tail[0] != digest_size) m.fail(1, ": invalid structure, error 1");
  if (tail[1] != record_eof) m.fail(1, ": invalid structure, error 2");
  if (std::memcmp(tail + 2 + digest_size, file_trailer, frame_size) != 0) m.fail(1, ": invalid structure, error 3");

  KAR_TRACE("kar: skip header %llu", m.where());
  // Leaves the stream on the first entry; the stored header digest is not compared here, only by
  // enumerate with check.
  const bool ok = ::fseeko(m.stream, frame_size, SEEK_SET) == 0;
  KAR_TRACE("kar: skiped header, now %llu -> rc=%u", m.where(), ok ? 1u : 0u);
  return ok;
}

void ar_t::close() {
  impl_t& m = *impl_;
  if (m.stream == nullptr) return;
  // Quiet mode: a failed end record is swallowed, and the stream is closed anyway.
  if (m.end_pending) write_eof(true);
  std::fclose(m.stream);
  m.stream = nullptr;
  m.buffer.reset();
  KAR_TRACE("kar: closed");
}

unsigned ar_t::add_file(const std::string& name, std::uint64_t size, int quality, bool text, bool file, bool lower_case,
                        bool lzma, bool brotli, compression_t* compression) {
  impl_t& m = *impl_;
  m.need_stream();
  KAR_TRACE("kar: add file: quality=%u file=%u size=%llu lzma=%u brotli=%u '%s'", static_cast<unsigned>(quality),
            file ? 1u : 0u, static_cast<ull>(size), lzma ? 1u : 0u, brotli ? 1u : 0u, name.c_str());
  // compression may be null, in which case no code is reported.
  const auto report = [compression](compression_t code) {
    if (compression != nullptr) *compression = code;
  };

  // Everything that can fail without writing comes first: reading and compressing.
  std::string content;
  // Entries without the file flag, and files of size 0, carry no content and read nothing.
  if (file && size != 0) {
    // Readers refuse sizes of 2^32 and more: a file that large is refused before it is read,
    // and one that grew while it was read after.
    const auto refuse_too_large = [&] { m.fail(2, ": write error: " + name + " is too large"); };
    const std::uint64_t on_disk = file_t(lstr_t(name)).size();
    // If file_t reports a size of all ones, this early check is skipped; the size after reading is
    // checked regardless.
    if (on_disk != ~std::uint64_t{0} && on_disk > 0xFFFFFFFFull) refuse_too_large();
    try {
      utils::common::read_entire_file(content, name.c_str());
    } catch (const std::exception& e) {
      // A read failure becomes an error_t with code 7 and the reading error's text.
      throw error_t{exceptions::impl::what(e), 7};
    }
    if (content.size() > 0xFFFFFFFFull) refuse_too_large();
  }
  // The header tells the length actually read, whatever the caller expected.
  const std::uint64_t length = content.size();
  const std::string stored_name = lower_case ? unicode::lower_string(name) : name;
  std::string header;
  {
    unsigned char buf[num_bufsize];
    // Header payload: a flags number, a content length number, then the name bytes without a
    // terminator; readers take the name as the rest of the payload.
    header.append(reinterpret_cast<char*>(buf), store_num(file ? std::uint64_t{flag_file} : 0, buf));
    header.append(reinterpret_cast<char*>(buf), store_num(length, buf));
    header += stored_name;
  }
  // Readers refuse a header without a name or longer than they take.
  if (stored_name.empty() || header.size() > max_header_payload) m.fail(2, ": write error: invalid entry name");

  // pos stays 0 until the body records where the content starts.
  content_t key{length, {}, 0};
  // Empty content gets no digest and is never indexed.
  if (length != 0) sha1(content, key.digest);

  // Bytes already written leave the stream buffer here, so that a failure of this entry
  // cannot take them with it.
  if (std::fflush(m.stream) != 0) m.fail_sys(2, ": write error: ");
  const std::uint64_t start = m.tell(2, ": fgetpos error: ");
  KAR_TRACE("kar: write header: file=%u size=%llu '%s' at %llu (%lu bytes)", file ? 1u : 0u, static_cast<ull>(length),
            stored_name.c_str(), static_cast<ull>(start), static_cast<unsigned long>(header.size()));

  if (length != 0 && !m.no_dedup) {
    const auto found = m.index.find(key);
    // Equal digests are not proof of equal bytes: a back reference is written only to a
    // first copy that reads back the same.
    if (found != m.index.end() && m.same_content(found->pos, content, start)) {
      KAR_TRACE("kar: file: duplicate content, store back link to %llu <%llu:%s>", static_cast<ull>(found->pos),
                static_cast<ull>(length), hex(key.digest, digest_size).c_str());
      // A back reference stores only the first copy's position; the return value 0 reports that no
      // content bytes were stored.
      m.write_entry(start, header, [&] { m.write_number_record(record_backref, found->pos); });
      report(compression_backref);
      return 0;
    }
    KAR_TRACE("kar: file: new content, <%llu:%s>", static_cast<ull>(length), hex(key.digest, digest_size).c_str());
  } else if (length != 0) {
    KAR_TRACE("kar: file: do not check duplicate content, <%llu:%s>", static_cast<ull>(length),
              hex(key.digest, digest_size).c_str());
  } else if (file) {
    KAR_TRACE("kar: no compress empty file");
  }

  std::string packed;
  // Empty entries skip compression, since no content records follow them.
  std::uint64_t code = length != 0 ? m.compress(name, content, quality, text, lzma, brotli, packed) : 0;
  // Compressed output that is not smaller than the input is dropped. Example: 100 bytes that turn
  // into 104 are stored as read.
  if (code == compression_stored || packed.size() >= content.size()) {
    code = compression_stored;
    clear_string(packed);
  }
  const std::string& stored = code == compression_stored ? content : packed;

  m.write_entry(start, header, [&] {
    if (length == 0) return;
    // The content position right after the header, which back references and find_eof point to.
    key.pos = m.tell(2, ": fgetpos error: ");
    // Brotli is the reader's default, so only other codes get a compression record.
    if (code != compression_brotli) {
      KAR_TRACE("kar: file: content compression %u", static_cast<unsigned>(code));
      m.write_number_record(record_compression, code);
    }
    // Splits the stored bytes into records of at most max_data_record bytes, the last one taking
    // the rest.
    for (std::size_t at = 0; at < stored.size(); at += max_data_record) {
      const std::size_t piece = std::min<std::size_t>(stored.size() - at, max_data_record);
      KAR_TRACE("kar: file: store %llu bytes block %llu", static_cast<ull>(piece), m.where());
      m.write_record(record_data, stored.data() + at, piece);
    }
    KAR_TRACE("kar: file: store file hash %llu", m.where());
    // The digest is of the uncompressed content, which readers check after decoding.
    m.write_record(record_hash, key.digest, digest_size);
  });

  report(static_cast<compression_t>(code));
  if (length == 0) return 0;
  // insert keeps an existing equal key, so the index keeps pointing to the first copy.
  if (!m.no_dedup) m.index.insert(key);
  m.unpacked_total += length;
  m.stored_total += stored.size();
  // Stored size as a percentage of the original, rounded down: 1000 bytes stored as 250 give 25.
  return static_cast<unsigned>(stored.size() * 100 / length);
}

void ar_t::write_eof(bool quiet) {
  impl_t& m = *impl_;
  // Cleared first, so a failed write is not retried by close.
  m.end_pending = false;
  try {
    KAR_TRACE("kar: write EOF");
    unsigned char digest[digest_size];
    std::memcpy(digest, m.control.finalize().raw_digest(), digest_size);
    // Restarted, so the next end record covers only headers fed from now on.
    m.control.restart();
    KAR_TRACE("kar: write EOF hash");
    m.write_record(record_eof, digest, digest_size);
    KAR_TRACE("kar: write trailer");
    m.write_bytes(file_trailer, frame_size);
  } catch (...) {
    // create passes false and sees the failure; close passes true.
    if (!quiet) throw;
  }
}

bool ar_t::enumerate(const enumfunc& on_entry, bool check, const datafunc& on_data) {
  impl_t& m = *impl_;
  m.need_stream();
  // hdr_eof expects a header or the end record. ref_data_hash, right after a non-empty header,
  // also allows a back reference. data_hash allows compression, data and hash records.
  enum state_t { hdr_eof, data_hash, ref_data_hash };
  static const char* const state_names[] = {"hdr_eof", "data_hash", "ref_data_hash"};
  static const unsigned char no_digest[digest_size] = {};

  // Content is held and decoded only when it is checked or handed to on_data; otherwise data
  // records are skipped.
  const bool keep_data = check || on_data;
  state_t state = hdr_eof;
  std::string name;
  std::uint64_t flags = 0;
  std::uint64_t size = 0;
  std::uint64_t pos = 0;
  std::uint64_t code = compression_brotli;
  std::uint64_t packed = 0;
  std::uint64_t ref_bytes = 0;
  std::uint64_t return_pos = 0;
  std::string data;
  unsigned char digest[digest_size];

  for (;;) {
    KAR_TRACE("kar: read record from %llu state=%s", m.where(), state_names[state]);
    std::uint64_t counted = 1;
    const std::uint64_t length = m.read_number(counted);
    const unsigned type = m.read_type();
    KAR_TRACE("kar: record: size=%lu type=%u (%s)", static_cast<unsigned long>(length), type, record_name(type));
    if (length == 0) m.unexpected(type);

    if (state == hdr_eof && type == record_header) {
      if (length > max_header_payload) m.unexpected(type);
      std::string payload;
      m.append_bytes(payload, length, "header");
      // pos is the first content record after this header; a back reference replaces it with its
      // target.
      pos = m.tell(7, ": fgetpos error: ");
      m.control.feed(lstr_t(payload));
      const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
      const auto* const end = p + payload.size();
      // The payload must hold two numbers and a name of at least one byte.
      if (!take_number(p, end, flags) || !take_number(p, end, size) || p == end) m.unexpected(type);
      flags &= ~reader_flags;
      const auto name_length = static_cast<std::size_t>(end - p);
      KAR_TRACE("kar: header: flags=%lx size=%llu '%.*s'", static_cast<unsigned long>(flags), static_cast<ull>(size),
                static_cast<int>(name_length), reinterpret_cast<const char*>(p));
      // Sizes up to 2^32 - 1 are accepted, and the data limit applies only when content will be
      // held in memory.
      if (size > 0xFFFFFFFFull || (keep_data && size > fs::max_data_size)) m.fail(7, ": read data: file too large");
      if (on_entry) name.assign(reinterpret_cast<const char*>(p), name_length);
      clear_string(data);
      packed = 0;
      ref_bytes = 0;
      // Per-entry state resets, including the brotli default for a missing compression record.
      code = compression_brotli;
      if (size != 0) {
        state = ref_data_hash;
        KAR_TRACE("kar: read: set state=%s", state_names[state]);
      } else if (on_entry) {
        on_entry(name, static_cast<flag_t>(flags), 0, 0, const_cast<unsigned char*>(no_digest), digest_size, 0,
                 compression_brotli);
      }
    } else if (state == hdr_eof && type == record_eof) {
      if (check) {
        // With check, a wrong length or a mismatching stored header digest returns false instead
        // of throwing.
        if (length != digest_size) return false;
        unsigned char stored[digest_size];
        m.read_bytes(stored, digest_size, "header hash");
        if (std::memcmp(m.control.finalize().raw_digest(), stored, digest_size) != 0) return false;
        counted += digest_size;
      }
      KAR_TRACE("kar: EOF: seek back %lu from %llu", static_cast<unsigned long>(counted), m.where());
      // counted covers the length number's bytes, the type byte and, when checked, the digest.
      // Seeking back by it leaves the stream at the start of the end record, where an appended
      // entry goes.
      if (::fseeko(m.stream, -static_cast<off_t>(counted), SEEK_CUR) != 0) m.fail_sys(7, ": seek error: ");
      KAR_TRACE("kar: EOF: seek back, now at %llu", m.where());
      return true;
    } else if (state == ref_data_hash && type == record_backref) {
      // Without on_entry the back reference is skipped and the entry ends there, with nothing read
      // at the target.
      if (!on_entry) {
        m.skip(length);
        state = hdr_eof;
        continue;
      }
      flags |= flag_backref;
      state = data_hash;
      if (length > num_bufsize) m.unexpected(type);
      pos = m.read_number(ref_bytes);
      if (ref_bytes != length) m.unexpected(type);
      // The records at the target are read in place, and the hash branch then returns here.
      return_pos = m.tell(7, ": read ref: fgetpos error: ");
      KAR_TRACE(pos < return_pos ? "kar: read ref: back to pos=%llu" : "kar: read ref: forward to pos=%llu",
                static_cast<ull>(pos));
      m.seek(pos, ": read ref: fsetpos error #1: ");
    } else if (state != hdr_eof && type == record_compression) {
      code = m.read_number_record(length, type);
      KAR_TRACE("kar: read compression: %llu", static_cast<ull>(code));
      state = data_hash;
    } else if (state != hdr_eof && type == record_data) {
      if (length > max_data_record) m.unexpected(type);
      packed += length;
      // Packed bytes beyond the announced size stop the read before they are held.
      if (packed > size) m.fail(7, ": read data: file too large");
      if (keep_data)
        m.append_bytes(data, length, "file data");
      else
        m.skip(length);
    } else if (state != hdr_eof && type == record_hash) {
      state = hdr_eof;
      if (length != digest_size) m.unexpected(type);
      if (!on_entry && !on_data) {
        m.skip(length);
        continue;
      }
      m.read_bytes(digest, digest_size, "file hash");
      if (keep_data) {
        m.decode(data, code, size);
        unsigned char actual[digest_size];
        sha1(data, actual);
        if (std::memcmp(actual, digest, digest_size) != 0) {
          KAR_TRACE("kar: file hash: data hash error");
          // A digest mismatch does not throw: the flags are marked and enumeration goes on.
          flags |= 0xFFFFFFFF00000000ull | flag_hash_error;
        }
      } else {
        KAR_TRACE("kar: file hash: do not need data");
      }
      if (on_data) {
        KAR_TRACE("kar: datafunc: len=%llu", static_cast<ull>(data.size()));
        on_data(reinterpret_cast<unsigned char*>(data.data()), static_cast<unsigned>(data.size()));
      }
      // For a back reference the reported stored length is the size of the reference number, not
      // the target's data.
      const std::uint64_t reported = (flags & flag_backref) != 0 ? ref_bytes : packed;
      if (on_entry) {
        KAR_TRACE("kar: enumfunc: flags=%llx llen=%llu clen=%llu ulen=%llu pos=%llu cmode=%u '%s'",
                  static_cast<ull>(flags), static_cast<ull>(ref_bytes), static_cast<ull>(packed),
                  static_cast<ull>(size), static_cast<ull>(pos), static_cast<unsigned>(code), name.c_str());
        on_entry(name, static_cast<flag_t>(flags & 0xFFFFFFFFu), reported, size, digest, digest_size, pos,
                 static_cast<unsigned>(code));
      }
      // Resumes right after the back-reference record.
      if ((flags & flag_backref) != 0) m.seek(return_pos, ": read ref: fsetpos error #2: ");
    } else {
      m.unexpected(type);
    }
  }
}

void ar_t::extract(unsigned char* buf, unsigned size, std::uint64_t pos) {
  impl_t& m = *impl_;
  m.need_stream();
  // Nothing is read for size 0.
  if (size == 0) return;
  KAR_TRACE("kar: extract %llu bytes from %llu/%llu", static_cast<ull>(size), m.where(), static_cast<ull>(pos));
  // Reads, decodes and verifies the content at pos; buf must hold size bytes.
  const std::string content = m.read_content(pos, size);
  std::memcpy(buf, content.data(), size);
}

void ar_t::find_eof() {
  impl_t& m = *impl_;
  // Walking every record up to the end record leaves the stream there. Without deduplication no
  // callback is needed.
  if (m.no_dedup) {
    enumerate({}, false, {});
  } else {
    m.index.clear();
    enumerate(
        [&m](const std::string&, flag_t flags, std::uint64_t, std::uint64_t ulen, unsigned char* hash,
             unsigned hash_len, std::uint64_t pos, unsigned) {
          // Only non-empty file entries with a full digest are indexed. A back-reference entry
          // reports its target's pos and key, so inserting it changes nothing.
          if ((flags & flag_file) == 0 || ulen == 0 || hash_len != digest_size) return;
          content_t key{ulen, {}, pos};
          std::memcpy(key.digest, hash, digest_size);
          KAR_TRACE("kar: find_eof <%s> -> %02llx", hex(hash, digest_size).c_str(), static_cast<ull>(pos));
          m.index.insert(key);
        },
        false, {});
  }
}

bool ar_t::exists() const { return file_t(lstr_t(impl_->archive)).exists(); }

long ar_t::mtime() const { return file_t(lstr_t(impl_->archive)).mtime(); }

const std::string& ar_t::name() const { return impl_->archive; }

unsigned ar_t::total_compression() const {
  if (impl_->unpacked_total == 0) return 0;
  // Stored bytes as a percentage of original bytes over contents this object stored in full; 0
  // when there are none.
  return static_cast<unsigned>(impl_->stored_total * 100 / impl_->unpacked_total);
}

void ar_t::update_control(const void* data, unsigned len) {
  // Mixes extra bytes into the header digest that the next end record stores.
  impl_->control.feed(lstr_t(static_cast<const char*>(data), len));
}

}  // namespace runtime::kstar
