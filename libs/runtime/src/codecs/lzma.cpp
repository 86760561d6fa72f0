// Packing runs the LZMA SDK encoder (compiled into this library); unpacking runs liblzma's raw
// LZMA1 decoder behind our own reading of the 13-byte header.
#include "runtime/codecs/lzma.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

extern "C" {
#include <lzma/7zVersion.h>
#include <lzma/LzmaEnc.h>
}

#include "codecs/lzma_internal.h"
#include "codecs/support.h"
#include "fs/file_io_impl.h"
#include "fs/sys.h"
#include "fs/temp.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/fs/file_io.h"
#include "runtime/fs/memreader.h"
#include "runtime/hash/digest.h"

namespace runtime::lzma {

namespace stat::compress {
atomic::value64u_t size, size_out, time;
}  // namespace stat::compress
namespace stat::expand {
atomic::value64u_t size, size_out, time;
}  // namespace stat::expand

namespace {

using exceptions_namespace::compress_exception;

constexpr uint32_t k_header = 13;
constexpr size_t k_area = 64 * 1024;     // file writes
constexpr uint32_t k_max_dict = 3u << 29;  // 1.5 GiB, the largest dictionary any LZMA coder uses
// Of a stream of unknown size, whose header gives nothing to measure its dictionary by: the
// dictionary of the largest presets (xz -9, the SDK's level 9).
constexpr uint32_t k_max_unknown_size_dict = 64u << 20;

// ---- encoder ---------------------------------------------------------------------------

void* sdk_alloc(void*, size_t size) { return std::malloc(size); }
void sdk_free(void*, void* address) { std::free(address); }
ISzAlloc g_alloc = {sdk_alloc, sdk_free};

struct in_stream {
  ISeqInStream vt;
  const unsigned char* data;
  size_t left;
};

SRes read_input(void* p, void* buf, size_t* size) {
  auto* s = static_cast<in_stream*>(p);
  const size_t n = std::min(*size, s->left);
  std::memcpy(buf, s->data, n);
  s->data += n;
  s->left -= n;
  *size = n;
  return SZ_OK;
}

struct out_stream {
  ISeqOutStream vt;
  std::string* out;
};

size_t write_output(void* p, const void* buf, size_t size) {
  static_cast<out_stream*>(p)->out->append(static_cast<const char*>(buf), size);
  return size;
}

struct encoder_t {
  CLzmaEncHandle handle = LzmaEnc_Create(&g_alloc);
  ~encoder_t() {
    if (handle != nullptr) LzmaEnc_Destroy(handle, &g_alloc, &g_alloc);
  }
};

// Encodes `length` bytes from `in` to `out` with the SDK's default properties; the 13-byte
// header goes to `put_header` first. Both packing forms run it, so their output is the same.
template <class PutHeader>
void encode(uint32_t length, ISeqInStream* in, ISeqOutStream* out, PutHeader&& put_header) {
  encoder_t enc;
  if (enc.handle == nullptr) compress_exception::raise("unable to create LZMA compression handle");
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  SRes rc = LzmaEnc_SetProps(enc.handle, &props);
  if (rc != SZ_OK) compress_exception::raise("unable to setup LZMA compression properties (lzma error: %d)", rc);
  unsigned char header[k_header];
  SizeT props_size = LZMA_PROPS_SIZE;
  rc = LzmaEnc_WriteProperties(enc.handle, header, &props_size);
  if (rc != SZ_OK) compress_exception::raise("unable to write LZMA compression properties (lzma error: %d)", rc);
  for (int i = 0; i < 8; ++i) header[5 + i] = i < 4 ? static_cast<unsigned char>(length >> (8 * i)) : 0;
  put_header(header);
  rc = LzmaEnc_Encode(enc.handle, out, in, nullptr, &g_alloc, &g_alloc);
  if (rc != SZ_OK) compress_exception::raise("cannon compress buffer (lzma code: %d)", rc);
}

// The encoder's streams over files: the source read as it is needed (never past the size
// the header announced), the output written to a descriptor. A failure keeps its error words
// for the caller, which raises.
struct file_in_stream {
  ISeqInStream vt;
  int fd;
  uint64_t left;
  bool failed = false;
};

SRes read_file_input(void* p, void* buf, size_t* size) {
  auto* s = static_cast<file_in_stream*>(p);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(*size, s->left));
  ssize_t got;
  do got = ::read(s->fd, buf, want);
  while (got < 0 && errno == EINTR);
  if (got < 0) {
    s->failed = true;
    fs::os::fail();
    return SZ_ERROR_READ;
  }
  s->left -= static_cast<uint64_t>(got);
  *size = static_cast<size_t>(got);
  return SZ_OK;
}

struct file_out_stream {
  ISeqOutStream vt;
  int fd;
  uint64_t written = 0;
  bool failed = false;
};

size_t write_file_output(void* p, const void* buf, size_t size) {
  auto* s = static_cast<file_out_stream*>(p);
  if (!fs::impl::write_all(s->fd, static_cast<const char*>(buf), size)) {
    s->failed = true;
    return 0;  // the encoder stops with a write error
  }
  s->written += size;
  return size;
}

// ---- decoder ---------------------------------------------------------------------------

struct header_t {
  bool known;     // false: "unknown size" header of a stream with an end marker
  uint32_t size;  // the announced size when known
};

header_t read_header(const unsigned char* p) {
  bool all_ones = true;
  for (int i = 5; i < 13; ++i) all_ones = all_ones && p[i] == 0xFF;
  if (all_ones) return {false, 0};
  return {true, uint32_t{p[5]} | uint32_t{p[6]} << 8 | uint32_t{p[7]} << 16 | uint32_t{p[8]} << 24};
}

// The SDK's result numbers stand in the texts, whatever decoder produced them.
int sdk_code(lzma_ret rc) {
  switch (rc) {
    case LZMA_DATA_ERROR: return SZ_ERROR_DATA;
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR: return SZ_ERROR_MEM;
    case LZMA_OPTIONS_ERROR:
    case LZMA_FORMAT_ERROR: return SZ_ERROR_UNSUPPORTED;
    case LZMA_PROG_ERROR: return SZ_ERROR_PARAM;
    case LZMA_BUF_ERROR: return SZ_ERROR_INPUT_EOF;
    default: return SZ_ERROR_FAIL;
  }
}

// The header's dictionary size only bounds match distances: it never needs to exceed the data,
// so a header cannot make the decoder reserve more than the output needs. Without a size, the
// largest presets' dictionary is the most a stream gets.
uint32_t dictionary(const unsigned char* props, header_t h) {
  uint32_t dict = uint32_t{props[1]} | uint32_t{props[2]} << 8 | uint32_t{props[3]} << 16 | uint32_t{props[4]} << 24;
  dict = std::min(dict, h.known ? h.size : k_max_unknown_size_dict);
  return std::clamp(dict, LZMA_DICT_SIZE_MIN, k_max_dict);
}

class decoder_t {
 public:
  // Five property bytes and the header's size.
  decoder_t(const unsigned char* props, header_t h) {
    unsigned b = props[0];
    lzma_options_lzma opt{};
    if (b >= 9 * 5 * 5) compress_exception::raise("unable to set LZMA decompression properties");
    opt.lc = b % 9;
    b /= 9;
    opt.lp = b % 5;
    opt.pb = b / 5;
    if (opt.lc + opt.lp > LZMA_LCLP_MAX) compress_exception::raise("unable to set LZMA decompression properties");
    opt.dict_size = dictionary(props, h);

    // The raw decoder runs until an end marker; the caller stops it at the announced size,
    // so an end marker before that size shows as an early end.
    lzma_filter filters[2] = {};
    filters[0].id = LZMA_FILTER_LZMA1;
    filters[0].options = &opt;
    filters[1].id = LZMA_VLI_UNKNOWN;
    const lzma_ret rc = lzma_raw_decoder(&strm_, filters);
    if (rc == LZMA_OK) return;
    if (rc == LZMA_MEM_ERROR) compress_exception::raise("unable to allocate LZMA decompression state");
    if (rc == LZMA_OPTIONS_ERROR) compress_exception::raise("unable to set LZMA decompression properties");
    compress_exception::raise("unable to set LZMA decompression properties because of unknown error #%d", sdk_code(rc));
  }
  ~decoder_t() { lzma_end(&strm_); }
  decoder_t(const decoder_t&) = delete;
  decoder_t& operator=(const decoder_t&) = delete;

  // One step: consumes from [in, in + in_len), writes at most out_len bytes; returns the
  // bytes produced. `ended` turns true when the stream reached its end.
  size_t run(const unsigned char*& in, size_t& in_len, unsigned char* out, size_t out_len, bool& ended) {
    strm_.next_in = in;
    strm_.avail_in = in_len;
    strm_.next_out = out;
    strm_.avail_out = out_len;
    const lzma_ret rc = lzma_code(&strm_, LZMA_RUN);
    in = strm_.next_in;
    in_len = strm_.avail_in;
    if (rc == LZMA_STREAM_END)
      ended = true;
    else if (rc != LZMA_OK && rc != LZMA_BUF_ERROR)
      compress_exception::raise("unable to decompress buffer (lzma error: %d)", sdk_code(rc));
    return out_len - strm_.avail_out;
  }

 private:
  lzma_stream strm_ = LZMA_STREAM_INIT;
};

[[noreturn]] void no_progress(uint64_t left) {
  compress_exception::raise("no data decompressed though some compressed data left (%lu bytes)",
                            static_cast<unsigned long>(left));
}

[[noreturn]] void too_long(uint64_t max) {
  compress_exception::raise("unable to decompress buffer (decompressed data exceeds %lu bytes)",
                            static_cast<unsigned long>(max));
}

[[noreturn]] void input_ended() {
  compress_exception::raise("unable to decompress buffer (lzma error: %d)", SZ_ERROR_INPUT_EOF);
}

// The most that decoding into a string grows it by in one step.
constexpr size_t k_string_step = 1u << 20;

// Decodes a stream whose input is all at hand, appending at most `max` bytes to `out`; a
// header that announces more, or data that go further, fail as soon as that shows. Memory
// grows with the data actually decoded: without a bound (`max` 0xFFFFFFFF) the announced size
// is only reserved up to a multiple of the input; with one, the bound is reserved at once, so
// that growing never copies, and its pages are only used as the data come.
void decode_to_string(decoder_t& dec, header_t h, const unsigned char* in, size_t in_len, std::string& out,
                      uint64_t max) {
  if (h.known && h.size > max) too_long(max);
  const uint64_t limit = h.known ? h.size : max;
  const uint64_t room = max < 0xFFFFFFFFull ? limit : std::min<uint64_t>(limit, uint64_t{in_len} * 64 + (1u << 20));
  out.reserve(out.size() + static_cast<size_t>(room));
  uint64_t produced_all = 0;
  bool ended = false;
  while (h.known ? produced_all < limit : !ended) {
    const size_t before = in_len;
    if (produced_all == limit) {
      // A stream of unknown size at the bound: it must end without giving a byte more.
      unsigned char probe = 0;
      if (dec.run(in, in_len, &probe, 1, ended) != 0) too_long(max);
      if (!ended && before == in_len) input_ended();
      continue;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(limit - produced_all, k_string_step));
    const size_t base = out.size();
    out.resize(base + want);
    const size_t produced =
        dec.run(in, in_len, reinterpret_cast<unsigned char*>(out.data()) + base, want, ended);
    out.resize(base + produced);
    produced_all += produced;
    if (produced_all < limit && (ended || (produced == 0 && before == in_len))) {
      if (h.known) no_progress(limit - produced_all);
      if (!ended) input_ended();
    }
  }
}

// Decodes a file block by block and hands the decoded bytes to a sink; the two file forms
// of unpack.
class file_decoder {
 public:
  virtual ~file_decoder() = default;

  // At most `max` bytes of data: a header that announces more, or data that go further, fail.
  void run(const char* source, uint64_t max = 0xFFFFFFFFull) {
    source_ = source;
    max_ = max;
    const file_t src{lstr_t(source)};
    if (!src.exists() || !src.is_file())
      compress_exception::raise("unable to decompress file \"%s\" because of file open error", source);
    start();
    size_at_start_ = src.size();
    src.for_all([this](const char* block, unsigned length) { feed(reinterpret_cast<const unsigned char*>(block), length); });
    // The input is used up; the decoder may still hold output.
    if (!header_done_ || !done_) pump(nullptr, 0, true);
    finish(produced_);
  }

 protected:
  // The source is there: make the output.
  virtual void start() = 0;
  // The header was read; `compressed` bytes of data follow it.
  virtual void announce(header_t h, uint64_t compressed) = 0;
  // Room for up to `room` bytes; may shrink it.
  virtual unsigned char* area(size_t& room) = 0;
  // The area of the last call now holds `produced` bytes.
  virtual void commit(size_t produced) = 0;
  virtual void finish(uint64_t produced) = 0;

 private:
  void feed(const unsigned char* in, size_t length) {
    if (done_) return;  // bytes after the announced size
    if (!header_done_) {
      // The header, after a 0x00 prefix byte, may in principle span blocks.
      while (length > 0 && header_.size() < k_header) {
        if (!prefix_checked_) {
          prefix_checked_ = true;
          if (in[0] == 0x00) {
            skipped_prefix_ = true;
            ++in;
            --length;
            continue;
          }
        }
        header_.push_back(*in++);
        --length;
      }
      if (header_.size() < k_header) return;
      begin();
    }
    pump(in, length, false);
  }

  void begin() {
    header_done_ = true;
    const uint64_t total = size_at_start_ - (skipped_prefix_ ? 1 : 0);  // the file less a prefix byte
    if (total <= k_header)
      compress_exception::raise("unable to decompress file \"%s\" because of file corrupt", source_);
    h_ = read_header(header_.data());
    if (h_.known && h_.size > max_) too_long(max_);
    dec_.emplace(header_.data(), h_);
    announce(h_, total - k_header);
    if (codecs::stats_on()) {
      stat::expand::size += total;
      stat::expand::size_out += h_.known ? h_.size : 0;
    }
    // Without a size, one byte beyond the bound shows that the data go further.
    limit_ = h_.known ? h_.size : std::min<uint64_t>(max_ + 1, 0xFFFFFFFFull);
    done_ = h_.known && h_.size == 0;
  }

  void pump(const unsigned char* in, size_t in_len, bool last) {
    if (!header_done_)
      compress_exception::raise("unable to decompress file \"%s\" because of file corrupt", source_);
    while (!done_) {
      if (produced_ == limit_) too_long(max_);
      size_t room = static_cast<size_t>(std::min<uint64_t>(limit_ - produced_, k_area));
      unsigned char* out = area(room);
      const size_t before = in_len;
      bool ended = false;
      const size_t produced = dec_->run(in, in_len, out, room, ended);
      commit(produced);
      produced_ += produced;
      if (h_.known ? produced_ == limit_ : ended) {
        done_ = true;
        return;
      }
      if (ended) no_progress(limit_ - produced_);
      if (produced == room) continue;  // the output was full: there may be more
      if (in_len == 0) {
        // The decoder needs more input.
        if (last)
          compress_exception::raise("unable to decompress file \"%s\" because of no more data to feed stream", source_);
        return;
      }
      if (produced == 0 && before == in_len) no_progress(limit_ - produced_);
    }
  }

  const char* source_ = nullptr;
  uint64_t max_ = 0xFFFFFFFFull;
  uint64_t size_at_start_ = 0;
  std::vector<unsigned char> header_;
  bool prefix_checked_ = false;
  bool skipped_prefix_ = false;
  bool header_done_ = false;
  bool done_ = false;
  header_t h_{};
  std::optional<decoder_t> dec_;
  uint64_t limit_ = 0;
  uint64_t produced_ = 0;
};

// The data into a file, or nowhere when there is no target; their digest and size on the way.
class to_file final : public file_decoder {
 public:
  to_file(const char* target, int mode, std::string* md5, uint32_t* size)
      : target_(target), mode_(mode), md5_(md5), size_(size), area_(new unsigned char[k_area]) {}

 private:
  void start() override {
    if (target_ == nullptr) return;
    out_.emplace(lstr_t(target_));
    out_->create(false, mode_);
  }
  void announce(header_t h, uint64_t compressed) override {
    if (!h.known) return;
    // Disk space is reserved for what the data can plausibly give, not for any size a header
    // may claim.
    if (out_) out_->prealloc(static_cast<uint32_t>(std::min<uint64_t>(h.size, compressed * 64 + (1u << 20))));
    if (size_ != nullptr) *size_ = h.size;
  }
  unsigned char* area(size_t&) override { return area_.get(); }
  void commit(size_t produced) override {
    if (produced == 0) return;
    if (out_) out_->write_data(area_.get(), static_cast<unsigned>(produced));
    if (md5_ != nullptr) digest_.feed(lstr_t(reinterpret_cast<const char*>(area_.get()), static_cast<uint32_t>(produced)));
  }
  void finish(uint64_t produced) override {
    if (md5_ != nullptr) *md5_ = digest_.finalize().hex_digest();
    if (size_ != nullptr) *size_ = static_cast<uint32_t>(produced);
    // The last data must have reached the file: a failing close fails the unpacking.
    if (out_) fs::impl::file_io_access::finish(*out_);
  }

  const char* target_;
  int mode_;
  std::optional<file_io_t> out_;
  std::string* md5_;
  uint32_t* size_;
  hash::md5_t digest_;
  std::unique_ptr<unsigned char[]> area_;
};

class to_string final : public file_decoder {
 public:
  explicit to_string(std::string& out) : out_(out) {}

 private:
  void start() override {}
  void announce(header_t, uint64_t) override {}
  unsigned char* area(size_t& room) override {
    // Grows with the data, geometrically, rather than by the announced size.
    room = std::min(room, std::max<size_t>(out_.capacity() - out_.size(), k_area));
    base_ = out_.size();
    out_.resize(base_ + room);
    return reinterpret_cast<unsigned char*>(out_.data()) + base_;
  }
  void commit(size_t produced) override { out_.resize(base_ + produced); }
  void finish(uint64_t) override {}

  std::string& out_;
  size_t base_ = 0;
};

template <class Fn>
void wrap(const char* format_data, Fn&& fn) {
  try {
    fn();
  } catch (const exceptions::impl::exception::shell& e) {
    compress_exception::raise_because(e, format_data, e.what());
  } catch (const std::exception& e) {
    compress_exception::raise(format_data, exceptions::impl::what(e).c_str());
  }
}

template <class Fn>
void wrap_file(const char* format_file, const char* name, Fn&& fn) {
  try {
    fn();
  } catch (const exceptions::impl::exception::shell& e) {
    compress_exception::raise_because(e, format_file, name, e.what());
  } catch (const std::exception& e) {
    compress_exception::raise(format_file, name, exceptions::impl::what(e).c_str());
  }
}

// unpack() of at most `max` bytes.
void unpack_within(const void* stream, uint32_t length, std::string& out, int prefix, uint64_t max) {
  codecs::stat_scope scope(&stat::expand::time);
  if (length < k_header)
    compress_exception::raise("unable to get decompressed data size, not enough data for header (%lu)",
                              static_cast<unsigned long>(length));
  const auto* p = static_cast<const unsigned char*>(stream);
  const header_t h = read_header(p);
  if (scope.active()) {
    stat::expand::size += length;
    stat::expand::size_out += h.known ? h.size : 0;
  }
  if (prefix >= 0) out.push_back(static_cast<char>(prefix));
  decoder_t dec(p, h);
  decode_to_string(dec, h, p + k_header, length - k_header, out, max);
}

}  // namespace

unsigned pack(const void* data, uint32_t length, std::string& out, int prefix) {
  codecs::stat_scope scope(&stat::compress::time);
  if (scope.active()) stat::compress::size += length;
  const size_t start = out.size();
  if (prefix >= 0) out.push_back(static_cast<char>(prefix));
  in_stream in{{read_input}, static_cast<const unsigned char*>(data), length};
  out_stream os{{write_output}, &out};
  encode(length, &in.vt, &os.vt, [&](const unsigned char* header) {
    out.append(reinterpret_cast<const char*>(header), k_header);
  });
  if (scope.active()) stat::compress::size_out += out.size() - start;
  return static_cast<unsigned>(out.size());
}

unsigned unpack(const void* stream, uint32_t length, std::string& out, int prefix) {
  unpack_within(stream, length, out, prefix, 0xFFFFFFFFull);
  return 0;
}

void compress(std::string& data) {
  wrap("unable to compress data because of %s", [&] {
    std::string packed;
    pack(data.data(), static_cast<uint32_t>(data.size()), packed, -1);
    data.swap(packed);
  });
}

void decompress(std::string& data) { decompress(data, 0xFFFFFFFFu); }

void decompress(std::string& data, uint32_t max_size) {
  wrap("unable to decompress data because of %s", [&] {
    const size_t skip = !data.empty() && data[0] == '\0' ? 1 : 0;
    std::string plain;
    unpack_within(data.data() + skip, static_cast<uint32_t>(data.size() - skip), plain, -1, max_size);
    // The room a bound reserved goes back when the data took little of it.
    if (plain.capacity() > 2 * plain.size() + k_string_step) plain.shrink_to_fit();
    data.swap(plain);
  });
}

void pack2file(const void* data, uint32_t length, const char* file_name) {
  wrap_file("unable to compress file \"%s\" because of %s", file_name, [&] {
    std::string packed;
    pack(data, length, packed, -1);
    lstr2file(lstr_t(file_name), lstr_t(packed), 0);
  });
}

void pack(const char* source, const char* target) {
  wrap_file("unable to compress file \"%s\" because of %s", source, [&] {
    const file_t src{lstr_t(source)};
    if (!src.exists()) compress_exception::raise("unable to compress file \"%s\" because of file not exists", source);
    if (src.is_dir())
      compress_exception::raise("unable to compress file \"%s\" because of its a directory", source);
    // Streamed from the source to the temporary target: the memory is the encoder's own,
    // whatever the size of the file.
    codecs::stat_scope scope(&stat::compress::time);
    int opened = -1;
    if (!runtime::file::open(opened, source, runtime::file::OF_READONLY, 0))
      compress_exception::raise("unable to compress file \"%s\" because of %s", source, codecs::last_error().c_str());
    const fs::os::fd_guard fd(opened);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0)
      compress_exception::raise("unable to compress file \"%s\" because of %s", source, codecs::last_error().c_str());
    const auto size = static_cast<uint64_t>(st.st_size);
    // The header's size field holds 32 bits in this format's readers.
    if (size > 0xFFFFFFFFull)
      compress_exception::raise("unable to compress file \"%s\" because of its size %llu is 4 GiB or more", source,
                                static_cast<unsigned long long>(size));
    ::posix_fadvise(fd.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    file_in_stream in{{read_file_input}, fd.fd, size};
    fs::impl::replace_file(lstr_t(target), 0, [&](int out_fd) {
      file_out_stream out{{write_file_output}, out_fd};
      try {
        encode(static_cast<uint32_t>(size), &in.vt, &out.vt, [&](const unsigned char* header) {
          if (write_file_output(&out, header, k_header) != k_header) compress_exception::raise("unable to write header");
        });
      } catch (const exceptions::impl::exception::shell&) {
        if (out.failed) return false;  // the write error of the target, with its errors set
        if (in.failed)
          compress_exception::raise("unable to compress file \"%s\" because of %s", source, codecs::last_error().c_str());
        throw;
      }
      if (in.left != 0)
        compress_exception::raise("unable to compress file \"%s\" because of it was cut short while packing", source);
      if (scope.active()) {
        stat::compress::size += size;
        stat::compress::size_out += out.written;
      }
      return true;
    });
  });
}

void unpack(const char* source, const char* target, std::string* md5, uint32_t* size, int mode,
            uint32_t max_size) {
  wrap_file("unable to decompress file \"%s\" because of %s", source, [&] {
    codecs::stat_scope scope(&stat::expand::time);
    to_file sink(target, mode, md5, size);
    sink.run(source, max_size);
  });
}

void unpack(const char* source, std::string& out) {
  wrap_file("unable to decompress file \"%s\" because of %s", source, [&] {
    codecs::stat_scope scope(&stat::expand::time);
    std::string plain;
    to_string sink(plain);
    sink.run(source);
    out.swap(plain);
  });
}

const char* version() {
  static const std::string text = std::to_string(MY_VER_MAJOR) + "." + std::to_string(MY_VER_MINOR);
  return text.c_str();
}

namespace detail {
uint32_t decoder_dictionary(const unsigned char* header) { return dictionary(header, read_header(header)); }
}  // namespace detail

}  // namespace runtime::lzma
