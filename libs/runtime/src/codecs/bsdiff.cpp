/*
 * Creates and applies binary patches between an old and a new byte string. make_patch suffix-sorts
 * the old data with qsufsort and split, then walks the new data using search to find long matches.
 * It emits control triples, byte differences and literal extra bytes behind a 40-byte header of
 * sign-magnitude numbers. Applying a patch first validates the header with check_header and then
 * runs the template apply, which pulls block bytes from a Blocks source and writes through an
 * Output sink. In-memory patching pairs memory_blocks with memory_output. File patching maps the
 * old file, reads the patch through three buffered readers and writes through a buffered
 * file_output.
 */
#include "runtime/codecs/bsdiff.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/support.h"
#include "fs/sys.h"
#include "fs/temp.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"

namespace runtime::bsdiff {

namespace stat::apply {
// calls and size grow only while statistics are collected; apply counts patch bytes read, create
// counts patch bytes produced.
atomic::value64u_t calls, size, time;
}  // namespace stat::apply
namespace stat::create {
atomic::value64u_t calls, size, time;
}  // namespace stat::create

namespace {

constexpr int64_t k_magic = 0x00000000ECDF0001LL;
// Five 8-byte numbers: magic, new size, then control, diff and extra block lengths.
constexpr uint32_t k_header = 40;

// 64-bit sign-magnitude numbers: magnitude in the low 63 bits, little-endian, sign in bit 7
// of the last byte.
int64_t read_number(const unsigned char* p) {
  // Bytes 05 00 00 00 00 00 00 80 start with magnitude 0 from the last byte, shift in 5 from the
  // first, and the set sign bit gives -5.
  uint64_t magnitude = p[7] & 0x7F;
  for (int i = 6; i >= 0; --i) magnitude = (magnitude << 8) | p[i];
  const int64_t value = static_cast<int64_t>(magnitude);
  return (p[7] & 0x80) != 0 ? -value : value;
}

void write_number(int64_t value, std::string& out) {
  // The magnitude is taken through unsigned arithmetic so negating the most negative value does
  // not overflow; its bytes are then stored low first.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  unsigned char bytes[8];
  for (unsigned char& b : bytes) {
    b = static_cast<unsigned char>(magnitude & 0xFF);
    magnitude >>= 8;
  }
  if (value < 0) bytes[7] |= 0x80;
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A malformed patch is reported as a BUG exception with the given reason.
[[noreturn]] void corrupt(const char* what) {
  exceptions_namespace::BUG_exception::raise("corrupt patch, %s", what);
}

// ---- suffix sorting (Larsson-Sadakane qsufsort) ------------------------------------------

void split(int64_t* I, int64_t* V, int64_t start, int64_t len, int64_t h) {
  // Sorts I[start, start+len) by the group number V of the suffix h positions further on, then
  // renumbers each resulting group with its last index and marks single-element groups as sorted
  // with -1.
  for (;;) {
    if (len < 16) {
      int64_t j;
      // Short ranges: each pass gathers all elements with the smallest remaining key at the front
      // of the range, j of them.
      for (int64_t k = start; k < start + len; k += j) {
        j = 1;
        int64_t x = V[I[k] + h];
        for (int64_t i = 1; k + i < start + len; ++i) {
          if (V[I[k + i] + h] < x) {
            x = V[I[k + i] + h];
            // A new minimum restarts the gathered count; the equality test just below then swaps
            // this element to slot k.
            j = 0;
          }
          if (V[I[k + i] + h] == x) {
            std::swap(I[k + j], I[k + i]);
            ++j;
          }
        }
        // Group number is the index of the group's last element, e.g. three elements gathered from
        // k = 4 all get V = 6.
        for (int64_t i = 0; i < j; ++i) V[I[k + i]] = k + j - 1;
        if (j == 1) I[k] = -1;
      }
      return;
    }

    // Longer ranges: three-way partition around the key of the middle element; jj and kk become
    // the ends of the smaller and equal parts.
    const int64_t x = V[I[start + len / 2] + h];
    int64_t jj = 0, kk = 0;
    for (int64_t i = start; i < start + len; ++i) {
      if (V[I[i] + h] < x) ++jj;
      if (V[I[i] + h] == x) ++kk;
    }
    jj += start;
    kk += jj;

    int64_t i = start, j = 0, k = 0;
    while (i < jj) {
      if (V[I[i] + h] < x) {
        ++i;
      } else if (V[I[i] + h] == x) {
        std::swap(I[i], I[jj + j]);
        ++j;
      } else {
        std::swap(I[i], I[kk + k]);
        ++k;
      }
    }
    while (jj + j < kk) {
      if (V[I[jj + j] + h] == x) {
        ++j;
      } else {
        std::swap(I[jj + j], I[kk + k]);
        ++k;
      }
    }

    if (jj > start) split(I, V, start, jj - start, h);
    // The equal part becomes one group numbered kk - 1; only a one-element group is marked sorted.
    for (i = 0; i < kk - jj; ++i) V[I[jj + i]] = kk - 1;
    if (jj == kk - 1) I[jj] = -1;
    if (start + len <= kk) return;
    // The right part continues in this frame.
    len = start + len - kk;
    start = kk;
  }
}

void qsufsort(int64_t* I, int64_t* V, const unsigned char* old, int64_t oldsize) {
  int64_t buckets[256] = {};
  // Counting sort by first byte: after the prefix sum and the shift, buckets[c] is how many bytes
  // are below c.
  for (int64_t i = 0; i < oldsize; ++i) ++buckets[old[i]];
  for (int i = 1; i < 256; ++i) buckets[i] += buckets[i - 1];
  for (int i = 255; i > 0; --i) buckets[i] = buckets[i - 1];
  buckets[0] = 0;

  // Slot 0 is reserved for the empty suffix at oldsize, so entries fill 1..oldsize and each bucket
  // ends up holding the index of its last entry, which becomes the group number in V.
  for (int64_t i = 0; i < oldsize; ++i) I[++buckets[old[i]]] = i;
  I[0] = oldsize;
  for (int64_t i = 0; i < oldsize; ++i) V[i] = buckets[old[i]];
  // The empty suffix ranks lowest.
  V[oldsize] = 0;
  for (int i = 1; i < 256; ++i)
    if (buckets[i] == buckets[i - 1] + 1) I[buckets[i]] = -1;
  I[0] = -1;

  // Each round doubles the compared prefix length h until the whole array is one sorted run of
  // oldsize + 1 entries, which I[0] then records as its negative length.
  for (int64_t h = 1; I[0] != -(oldsize + 1); h += h) {
    int64_t len = 0;
    int64_t i = 0;
    while (i < oldsize + 1) {
      // A negative entry is -length of a run of already sorted suffixes; adjacent runs are merged
      // into one marker at the run's start.
      if (I[i] < 0) {
        len -= I[i];
        i -= I[i];
      } else {
        if (len != 0) I[i - len] = -len;
        // An unsorted group reaches from i to its group number V[I[i]], and is split by the rank
        // of the suffix h further on.
        len = V[I[i]] + 1 - i;
        split(I, V, i, len, h);
        i += len;
        len = 0;
      }
    }
    if (len != 0) I[i - len] = -len;
  }

  for (int64_t i = 0; i < oldsize + 1; ++i) I[V[i]] = i;
}

int64_t match_length(const unsigned char* a, int64_t alen, const unsigned char* b, int64_t blen) {
  const int64_t n = std::min(alen, blen);
  int64_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Binary search of the sorted suffixes I[st..en] for the one closest to nw; pos receives the old
// offset of the better of the two final neighbours, and the match length is returned.
int64_t search(const int64_t* I, const unsigned char* old, int64_t oldsize, const unsigned char* nw,
               int64_t newsize, int64_t st, int64_t en, int64_t* pos) {
  while (en - st >= 2) {
    const int64_t x = st + (en - st) / 2;
    const int64_t n = std::min(oldsize - I[x], newsize);
    if (std::memcmp(old + I[x], nw, static_cast<size_t>(n)) < 0)
      st = x;
    else
      en = x;
  }
  const int64_t x = match_length(old + I[st], oldsize - I[st], nw, newsize);
  const int64_t y = match_length(old + I[en], oldsize - I[en], nw, newsize);
  // Ties go to the suffix at en.
  if (x > y) {
    *pos = I[st];
    return x;
  }
  *pos = I[en];
  return y;
}

// ---- patch application ---------------------------------------------------------------------

struct header_t {
  int64_t new_size;
  // Block lengths are cut to 32 bits on reading, so lengths that differ only above bit 31 give the
  // same header.
  uint32_t c_len, d_len, e_len;  // only the low 32 bits of the block lengths count
};

// Reads and checks the 40-byte header of a patch of `length` bytes (at least k_header of them
// at `p` when length allows): the blocks must fill the patch exactly and give every new byte.
header_t check_header(const unsigned char* p, uint64_t length) {
  if (length < k_header) corrupt("header is invalid");
  const int64_t magic = read_number(p);
  const header_t h{read_number(p + 8), static_cast<uint32_t>(read_number(p + 16)),
                   static_cast<uint32_t>(read_number(p + 24)), static_cast<uint32_t>(read_number(p + 32))};
  if (magic != k_magic)
    exceptions_namespace::BUG_exception::raise("corrupt patch, invalid signature: %016llx %016llx",
                                               static_cast<unsigned long long>(magic),
                                               static_cast<unsigned long long>(k_magic));
  // Each test makes sure the next subtraction cannot go below zero. With a body of 100 bytes and
  // control 24 and diff 50, extra must be exactly 26; 20 leaves trailing data.
  const uint64_t body = length - k_header;
  if (body < h.c_len) corrupt("control block size mismatch");
  if (body - h.c_len < h.d_len) corrupt("diff block size mismatch");
  if (body - h.c_len - h.d_len < h.e_len) corrupt("extra block size mismatch");
  if (body - h.c_len - h.d_len != h.e_len) corrupt("there is a data behind the extra block");
  // Every new byte comes from the diff or the extra block: a larger size is a lie of the
  // header, refused before anything is allocated.
  if (h.new_size < 0 || static_cast<uint64_t>(h.new_size) > uint64_t{h.d_len} + h.e_len)
    corrupt("new data size exceeds diff and extra blocks");
  return h;
}

// The new data is produced in steps of at most this many bytes.
constexpr size_t k_step = 64 * 1024;

// Runs the control block over the old data. `blocks` hands out the next bytes of each block
// (control(), diff(n), extra(n), n at most k_step, within what the header announced);
// `output` gives room for the next n new bytes (area(n)) and takes them (commit(n)).
template <class Blocks, class Output>
void apply(const header_t& h, Blocks& blocks, const unsigned char* old, int64_t old_size, Output& output) {
  // Each control triple gives x bytes of diff added to old bytes, y bytes copied from the extra
  // block, and a seek z of the old position; the loop stops once new_size bytes are produced.
  const int64_t new_size = h.new_size;
  int64_t ctrl_left = h.c_len, diff_left = h.d_len, extra_left = h.e_len;
  int64_t new_pos = 0;
  int64_t old_pos = 0;
  while (new_pos < new_size) {
    int64_t triple[3];
    for (int64_t& t : triple) {
      // The left counters stand in for bounds checks: the Blocks sources check nothing and rely on
      // them.
      if (ctrl_left < 8) corrupt("control block missed");
      t = read_number(blocks.control());
      ctrl_left -= 8;
    }
    const int64_t x = triple[0], y = triple[1], z = triple[2];

    if (x < 0 || x > new_size - new_pos) corrupt("control block (0) size mismatch");
    if (diff_left < x) corrupt("diff block missed");
    // The bytes added to the diff must lie inside the old data.
    if (x > 0 && (old_pos < 0 || old_pos > old_size || x > old_size - old_pos))
      corrupt("control block (2) moves outside the old data");
    for (int64_t done = 0; done < x;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(x - done, k_step));
      const unsigned char* diff = blocks.diff(n);
      const unsigned char* src = old + old_pos + done;
      unsigned char* dst = output.area(n);
      // Addition wraps modulo 256, undoing the byte subtraction done by make_patch.
      for (size_t i = 0; i < n; ++i) dst[i] = static_cast<unsigned char>(diff[i] + src[i]);
      output.commit(n);
      done += static_cast<int64_t>(n);
    }
    diff_left -= x;
    new_pos += x;
    old_pos += x;

    if (y < 0 || y > new_size - new_pos) corrupt("control block (1) size mismatch");
    if (extra_left < y) corrupt("extra block missed");
    for (int64_t done = 0; done < y;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(y - done, k_step));
      std::memcpy(output.area(n), blocks.extra(n), n);
      output.commit(n);
      done += static_cast<int64_t>(n);
    }
    extra_left -= y;
    new_pos += y;

    // The seek may only land inside the old data or right after its end.
    if ((z < 0 && -z > old_pos) || (z > 0 && z > old_size - old_pos))
      corrupt("control block (2) moves outside the old data");
    old_pos += z;
  }
}

// The blocks of a patch in memory, handed out in place.
class memory_blocks {
 public:
  // The three blocks follow the header back to back in control, diff, extra order.
  memory_blocks(const unsigned char* body, const header_t& h)
      : ctrl_(body), diff_(body + h.c_len), extra_(body + h.c_len + h.d_len) {}
  const unsigned char* control() { return take(ctrl_, 8); }
  const unsigned char* diff(size_t n) { return take(diff_, n); }
  const unsigned char* extra(size_t n) { return take(extra_, n); }

 private:
  // Returns the current position and moves past n bytes; no bounds are checked here.
  static const unsigned char* take(const unsigned char*& at, size_t n) {
    const unsigned char* here = at;
    at += n;
    return here;
  }
  const unsigned char* ctrl_;
  const unsigned char* diff_;
  const unsigned char* extra_;
};

class memory_output {
 public:
  explicit memory_output(unsigned char* out) : at_(out) {}
  // The result string already holds new_size bytes, so no room is ever asked for and n is ignored.
  unsigned char* area(size_t) { return at_; }
  void commit(size_t n) { at_ += n; }

 private:
  unsigned char* at_;
};

// The format receives the file name first and the last error text second.
[[noreturn]] void raise_io(const char* format, const char* name) {
  const std::string reason = codecs::last_error();
  exceptions_namespace::io_error_exception::raise(format, name, reason.c_str());
}

// Loops until size bytes are read, retrying interrupted reads; an early end of file is turned into
// EIO.
bool read_at(int fd, unsigned char* buffer, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fs::os::fail();
    if (got == 0) {
      errno = EIO;  // the file was cut short under us
      return fs::os::fail();
    }
    buffer += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// A descriptor of the file opened for reading.
int open_read(const char* name) {
  // The caller owns the returned descriptor; a failure raises instead of returning.
  int fd = -1;
  if (!runtime::file::open(fd, name, runtime::file::OF_READONLY, 0))
    raise_io("unable to open file \"%s\" because of %s", name);
  return fd;
}

// The old file, mapped read-only: its pages are read as the patch reaches them.
class mapped_file {
 public:
  explicit mapped_file(const char* name) {
    const fs::os::fd_guard file(open_read(name));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) raise_io("unable to read file \"%s\" because of %s", name);
    size_ = static_cast<size_t>(st.st_size);
    // An empty file stays unmapped with null data, since a zero-length mapping cannot be made.
    if (size_ == 0) return;
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (at == MAP_FAILED) {
      fs::os::fail();
      raise_io("unable to read file \"%s\" because of %s", name);
    }
    data_ = static_cast<const unsigned char*>(at);
  }
  ~mapped_file() {
    // The descriptor was already closed by the constructor's guard; the mapping stays valid until
    // this unmap.
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;
  const unsigned char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// The blocks of a patch file, each read through a buffer of its own as it is needed.
class file_blocks {
 public:
  // Each block gets its own reader starting at its file offset, so alternating between blocks does
  // not throw away buffered bytes.
  file_blocks(int fd, const char* name, const header_t& h)
      : ctrl_(fd, name, k_header), diff_(fd, name, k_header + uint64_t{h.c_len}),
        extra_(fd, name, k_header + uint64_t{h.c_len} + h.d_len) {}
  const unsigned char* control() { return ctrl_.take(8); }
  const unsigned char* diff(size_t n) { return diff_.take(n); }
  const unsigned char* extra(size_t n) { return extra_.take(n); }

 private:
  class reader {
   public:
    reader(int fd, const char* name, uint64_t offset) : fd_(fd), name_(name), offset_(offset) {}
    // The next n (at most k_step) bytes; the header's checks keep them inside the file.
    const unsigned char* take(size_t n) {
      // Leftover bytes are moved to the front first. Since n is at most k_step and fewer than n
      // remain, more than k_step bytes of room are free, always enough for n.
      if (end_ - begin_ < n) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        const size_t want = k_buffer - end_;
        if (!read_some(want, n)) raise_io("unable to read file \"%s\" because of %s", name_);
      }
      const unsigned char* here = buffer_.get() + begin_;
      begin_ += n;
      return here;
    }

   private:
    static constexpr size_t k_buffer = 2 * k_step;
    // Fills the buffer with up to `want` more bytes, at least `need` in all.
    bool read_some(size_t want, size_t need) {
      while (end_ < need) {
        const ssize_t got = ::pread(fd_, buffer_.get() + end_, want, static_cast<off_t>(offset_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fs::os::fail();
        if (got == 0) {
          errno = EIO;  // the file was cut short under us
          return fs::os::fail();
        }
        end_ += static_cast<size_t>(got);
        offset_ += static_cast<uint64_t>(got);
        want -= static_cast<size_t>(got);
      }
      return true;
    }

    int fd_;
    const char* name_;
    uint64_t offset_;
    // Twice the largest request, so compaction always leaves room for a full step.
    std::unique_ptr<unsigned char[]> buffer_{new unsigned char[k_buffer]};
    size_t begin_ = 0, end_ = 0;
  };

  reader ctrl_, diff_, extra_;
};

// The new file, written through a buffer as it is produced.
class file_output {
 public:
  file_output(int fd, const char* name) : fd_(fd), name_(name) {}
  unsigned char* area(size_t n) {
    // Requests are at most k_step and the buffer is 16 times that, so one flush always makes
    // enough room.
    if (k_buffer - used_ < n && !flush()) raise_io("unable to write into file \"%s\" because of %s", name_);
    return buffer_.get() + used_;
  }
  void commit(size_t n) { used_ += n; }
  bool flush() {
    // The buffer is emptied even when the write fails.
    const bool ok = fs::impl::write_all(fd_, reinterpret_cast<const char*>(buffer_.get()), used_);
    used_ = 0;
    return ok;
  }

 private:
  static constexpr size_t k_buffer = 16 * k_step;
  int fd_;
  const char* name_;
  std::unique_ptr<unsigned char[]> buffer_{new unsigned char[k_buffer]};
  size_t used_ = 0;
};

}  // namespace

void apply_patch(lstr_t old_data, lstr_t patch, std::string& out) {
  codecs::stat_scope scope(&stat::apply::time);
  const auto* p = reinterpret_cast<const unsigned char*>(patch.data);
  const header_t h = check_header(p, patch.length);
  memory_blocks blocks(p + k_header, h);
  // Built in a local string and swapped in at the end, so out is left untouched if the patch turns
  // out corrupt partway.
  std::string result(static_cast<size_t>(h.new_size), '\0');
  memory_output output(reinterpret_cast<unsigned char*>(result.data()));
  apply(h, blocks, reinterpret_cast<const unsigned char*>(old_data.data), old_data.length, output);
  out.swap(result);
  if (scope.active()) {
    ++stat::apply::calls;
    stat::apply::size += patch.length;
  }
}

void apply_patch(const char* old_file, const char* patch_file, const char* new_file) {
  codecs::stat_scope scope(&stat::apply::time);
  const mapped_file old(old_file);
  const fs::os::fd_guard patch(open_read(patch_file));
  struct stat st {};
  if (::fstat(patch.fd, &st) != 0) raise_io("unable to read file \"%s\" because of %s", patch_file);
  unsigned char head[k_header];
  const uint64_t patch_length = static_cast<uint64_t>(st.st_size);
  // A patch shorter than the header is not read; check_header then rejects it by length.
  if (patch_length >= k_header && !read_at(patch.fd, head, k_header, 0))
    raise_io("unable to read file \"%s\" because of %s", patch_file);
  const header_t h = check_header(head, patch_length);
  ::posix_fadvise(patch.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  file_blocks blocks(patch.fd, patch_file, h);
  // The lambda produces the whole new file and reports through the final flush whether the
  // remaining buffered bytes were written.
  fs::impl::replace_file(lstr_t(new_file), 0, [&](int fd) {
    file_output output(fd, new_file);
    apply(h, blocks, old.data(), static_cast<int64_t>(old.size()), output);
    return output.flush();
  });
  if (scope.active()) {
    ++stat::apply::calls;
    stat::apply::size += patch_length;
  }
}

void make_patch(lstr_t old_data, lstr_t new_data, std::string& out) {
  codecs::stat_scope scope(&stat::create::time);

  const auto* old = reinterpret_cast<const unsigned char*>(old_data.data);
  const auto* nw = reinterpret_cast<const unsigned char*>(new_data.data);
  const int64_t oldsize = old_data.length;
  const int64_t newsize = new_data.length;
  // Null data with zero length is replaced by a one-byte dummy, so pointer arithmetic and memcmp
  // get a valid address.
  static const unsigned char nothing = 0;
  if (old == nullptr) old = &nothing;
  if (nw == nullptr) nw = &nothing;

  // One extra slot for the empty suffix; V is freed as soon as sorting is done.
  std::vector<int64_t> I(static_cast<size_t>(oldsize) + 1);
  {
    std::vector<int64_t> V(static_cast<size_t>(oldsize) + 1);
    qsufsort(I.data(), V.data(), old, oldsize);
  }

  std::string db, eb, ctrl;
  db.reserve(static_cast<size_t>(newsize) + 1);
  eb.reserve(static_cast<size_t>(newsize) + 1);
  ctrl.reserve(static_cast<size_t>(newsize / 2));

  int64_t scan = 0, len = 0, pos = 0, lastscan = 0, lastpos = 0, lastoffset = 0;
  while (scan < newsize) {
    int64_t oldscore = 0;
    // scsc tracks how far the score of the current alignment, old offset by lastoffset, has been
    // counted.
    int64_t scsc = scan += len;
    for (; scan < newsize; ++scan) {
      len = search(I.data(), old, oldsize, nw + scan, newsize - scan, 0, oldsize, &pos);
      for (; scsc < scan + len; ++scsc)
        if (scsc + lastoffset < oldsize && old[scsc + lastoffset] == nw[scsc]) ++oldscore;
      // Stops at a match equal to what the current alignment already gives (nothing new to emit)
      // or one better by more than 8 bytes.
      if ((len == oldscore && len != 0) || len > oldscore + 8) break;
      // Moving scan forward drops this byte from the scored window.
      if (scan + lastoffset < oldsize && old[scan + lastoffset] == nw[scan]) --oldscore;
    }

    if (len != oldscore || scan == newsize) {
      int64_t s = 0, sf = 0, lenf = 0;
      // Extends forward from the last match while matches stay above half: a gap of one mismatch
      // after two matches followed by one match scores 2 either way, so lenf stays 2.
      for (int64_t i = 0; lastscan + i < scan && lastpos + i < oldsize;) {
        if (old[lastpos + i] == nw[lastscan + i]) ++s;
        ++i;
        if (s * 2 - i > sf * 2 - lenf) {
          sf = s;
          lenf = i;
        }
      }

      int64_t lenb = 0;
      if (scan < newsize) {
        int64_t sb = 0;
        s = 0;
        // Extends back from the new match at pos by the same more-than-half rule, bounded by
        // lastscan and the old data's start.
        for (int64_t i = 1; scan >= lastscan + i && pos >= i; ++i) {
          if (old[pos - i] == nw[scan - i]) ++s;
          if (s * 2 - i > sb * 2 - lenb) {
            sb = s;
            lenb = i;
          }
        }
      }

      // If the forward and backward extensions overlap, the split point is placed where forward
      // matches minus backward matches is highest.
      if (lastscan + lenf > scan - lenb) {
        const int64_t overlap = (lastscan + lenf) - (scan - lenb);
        int64_t ss = 0, lens = 0;
        s = 0;
        for (int64_t i = 0; i < overlap; ++i) {
          if (nw[lastscan + lenf - overlap + i] == old[lastpos + lenf - overlap + i]) ++s;
          if (nw[scan - lenb + i] == old[pos - lenb + i]) --s;
          if (s > ss) {
            ss = s;
            lens = i + 1;
          }
        }
        lenf += lens - overlap;
        lenb -= lens;
      }

      for (int64_t i = 0; i < lenf; ++i)
        db.push_back(static_cast<char>(nw[lastscan + i] - old[lastpos + i]));
      // The new bytes between the two extensions go literally into the extra block.
      const int64_t extra = (scan - lenb) - (lastscan + lenf);
      eb.append(reinterpret_cast<const char*>(nw + lastscan + lenf), static_cast<size_t>(extra));

      write_number(lenf, ctrl);
      write_number(extra, ctrl);
      // The seek moves the old position from the end of the diffed stretch to the start of the
      // backward-extended next match.
      write_number((pos - lenb) - (lastpos + lenf), ctrl);

      lastscan = scan - lenb;
      lastpos = pos - lenb;
      // The new alignment is what the scan loop scores against next.
      lastoffset = pos - scan;
    }
  }

  std::string patch;
  // The header is followed by the control, diff and extra blocks in that order, matching what
  // check_header and memory_blocks expect.
  patch.reserve(k_header + ctrl.size() + db.size() + eb.size());
  write_number(k_magic, patch);
  write_number(newsize, patch);
  write_number(static_cast<int64_t>(ctrl.size()), patch);
  write_number(static_cast<int64_t>(db.size()), patch);
  write_number(static_cast<int64_t>(eb.size()), patch);
  patch += ctrl;
  patch += db;
  patch += eb;
  out.swap(patch);
  if (scope.active()) {
    ++stat::create::calls;
    stat::create::size += out.size();
  }
}

}  // namespace runtime::bsdiff
