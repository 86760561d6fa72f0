#include "runtime/codecs/bsdiff.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/support.h"
#include "runtime/exceptions/kinds.h"

namespace runtime::bsdiff {

namespace stat::apply {
atomic::value64u_t calls, size, time;
}  // namespace stat::apply
namespace stat::create {
atomic::value64u_t calls, size, time;
}  // namespace stat::create

namespace {

constexpr int64_t k_magic = 0x00000000ECDF0001LL;
constexpr uint32_t k_header = 40;

// 64-bit sign-magnitude numbers: magnitude in the low 63 bits, little-endian, sign in bit 7
// of the last byte.
int64_t read_number(const unsigned char* p) {
  uint64_t magnitude = p[7] & 0x7F;
  for (int i = 6; i >= 0; --i) magnitude = (magnitude << 8) | p[i];
  const int64_t value = static_cast<int64_t>(magnitude);
  return (p[7] & 0x80) != 0 ? -value : value;
}

void write_number(int64_t value, std::string& out) {
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  unsigned char bytes[8];
  for (unsigned char& b : bytes) {
    b = static_cast<unsigned char>(magnitude & 0xFF);
    magnitude >>= 8;
  }
  if (value < 0) bytes[7] |= 0x80;
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

[[noreturn]] void corrupt(const char* what) {
  exceptions_namespace::BUG_exception::raise("corrupt patch, %s", what);
}

// ---- suffix sorting (Larsson-Sadakane qsufsort) ------------------------------------------

void split(int64_t* I, int64_t* V, int64_t start, int64_t len, int64_t h) {
  for (;;) {
    if (len < 16) {
      int64_t j;
      for (int64_t k = start; k < start + len; k += j) {
        j = 1;
        int64_t x = V[I[k] + h];
        for (int64_t i = 1; k + i < start + len; ++i) {
          if (V[I[k + i] + h] < x) {
            x = V[I[k + i] + h];
            j = 0;
          }
          if (V[I[k + i] + h] == x) {
            std::swap(I[k + j], I[k + i]);
            ++j;
          }
        }
        for (int64_t i = 0; i < j; ++i) V[I[k + i]] = k + j - 1;
        if (j == 1) I[k] = -1;
      }
      return;
    }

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
  for (int64_t i = 0; i < oldsize; ++i) ++buckets[old[i]];
  for (int i = 1; i < 256; ++i) buckets[i] += buckets[i - 1];
  for (int i = 255; i > 0; --i) buckets[i] = buckets[i - 1];
  buckets[0] = 0;

  for (int64_t i = 0; i < oldsize; ++i) I[++buckets[old[i]]] = i;
  I[0] = oldsize;
  for (int64_t i = 0; i < oldsize; ++i) V[i] = buckets[old[i]];
  V[oldsize] = 0;
  for (int i = 1; i < 256; ++i)
    if (buckets[i] == buckets[i - 1] + 1) I[buckets[i]] = -1;
  I[0] = -1;

  for (int64_t h = 1; I[0] != -(oldsize + 1); h += h) {
    int64_t len = 0;
    int64_t i = 0;
    while (i < oldsize + 1) {
      if (I[i] < 0) {
        len -= I[i];
        i -= I[i];
      } else {
        if (len != 0) I[i - len] = -len;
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
  if (x > y) {
    *pos = I[st];
    return x;
  }
  *pos = I[en];
  return y;
}

}  // namespace

void apply_patch(lstr_t old_data, lstr_t patch, std::string& out) {
  codecs::stat_scope scope(&stat::apply::time);

  if (patch.length < k_header) corrupt("header is invalid");
  const auto* p = reinterpret_cast<const unsigned char*>(patch.data);
  const int64_t magic = read_number(p);
  const int64_t new_size = read_number(p + 8);
  // Only the low 32 bits of the block lengths count.
  const uint32_t c_len = static_cast<uint32_t>(read_number(p + 16));
  const uint32_t d_len = static_cast<uint32_t>(read_number(p + 24));
  const uint32_t e_len = static_cast<uint32_t>(read_number(p + 32));
  if (magic != k_magic)
    exceptions_namespace::BUG_exception::raise("corrupt patch, invalid signature: %016llx %016llx",
                                               static_cast<unsigned long long>(magic),
                                               static_cast<unsigned long long>(k_magic));

  const uint32_t body = patch.length - k_header;
  if (body < c_len) corrupt("control block size mismatch");
  if (body - c_len < d_len) corrupt("diff block size mismatch");
  if (body - c_len - d_len < e_len) corrupt("extra block size mismatch");
  if (body - c_len - d_len != e_len) corrupt("there is a data behind the extra block");
  // Every new byte comes from the diff or the extra block: a larger size is a lie of the
  // header, refused before anything is allocated.
  if (new_size < 0 || static_cast<uint64_t>(new_size) > uint64_t{d_len} + e_len)
    corrupt("new data size exceeds diff and extra blocks");

  const unsigned char* ctrl = p + k_header;
  const unsigned char* const ctrl_end = ctrl + c_len;
  const unsigned char* diff = ctrl_end;
  const unsigned char* const diff_end = diff + d_len;
  const unsigned char* extra = diff_end;
  const unsigned char* const extra_end = extra + e_len;
  const auto* old = reinterpret_cast<const unsigned char*>(old_data.data);
  const int64_t old_size = old_data.length;

  std::string result(static_cast<size_t>(new_size), '\0');
  auto* nw = reinterpret_cast<unsigned char*>(result.data());
  int64_t new_pos = 0;
  int64_t old_pos = 0;
  while (new_pos < new_size) {
    int64_t triple[3];
    for (int64_t& t : triple) {
      if (ctrl_end - ctrl < 8) corrupt("control block missed");
      t = read_number(ctrl);
      ctrl += 8;
    }
    const int64_t x = triple[0], y = triple[1], z = triple[2];

    if (x < 0 || x > new_size - new_pos) corrupt("control block (0) size mismatch");
    if (diff_end - diff < x) corrupt("diff block missed");
    // The bytes added to the diff must lie inside the old data.
    if (x > 0 && (old_pos < 0 || old_pos > old_size || x > old_size - old_pos))
      corrupt("control block (2) moves outside the old data");
    unsigned char* dst = nw + new_pos;
    const unsigned char* src = old + old_pos;
    for (int64_t i = 0; i < x; ++i) dst[i] = static_cast<unsigned char>(diff[i] + src[i]);
    diff += x;
    new_pos += x;
    old_pos += x;

    if (y < 0 || y > new_size - new_pos) corrupt("control block (1) size mismatch");
    if (extra_end - extra < y) corrupt("extra block missed");
    std::memcpy(nw + new_pos, extra, static_cast<size_t>(y));
    extra += y;
    new_pos += y;

    // The seek may only land inside the old data or right after its end.
    if ((z < 0 && -z > old_pos) || (z > 0 && z > old_size - old_pos))
      corrupt("control block (2) moves outside the old data");
    old_pos += z;
  }

  out.swap(result);
  if (scope.active()) {
    ++stat::apply::calls;
    stat::apply::size += patch.length;
  }
}

void make_patch(lstr_t old_data, lstr_t new_data, std::string& out) {
  codecs::stat_scope scope(&stat::create::time);

  const auto* old = reinterpret_cast<const unsigned char*>(old_data.data);
  const auto* nw = reinterpret_cast<const unsigned char*>(new_data.data);
  const int64_t oldsize = old_data.length;
  const int64_t newsize = new_data.length;
  static const unsigned char nothing = 0;
  if (old == nullptr) old = &nothing;
  if (nw == nullptr) nw = &nothing;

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
    int64_t scsc = scan += len;
    for (; scan < newsize; ++scan) {
      len = search(I.data(), old, oldsize, nw + scan, newsize - scan, 0, oldsize, &pos);
      for (; scsc < scan + len; ++scsc)
        if (scsc + lastoffset < oldsize && old[scsc + lastoffset] == nw[scsc]) ++oldscore;
      if ((len == oldscore && len != 0) || len > oldscore + 8) break;
      if (scan + lastoffset < oldsize && old[scan + lastoffset] == nw[scan]) --oldscore;
    }

    if (len != oldscore || scan == newsize) {
      int64_t s = 0, sf = 0, lenf = 0;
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
        for (int64_t i = 1; scan >= lastscan + i && pos >= i; ++i) {
          if (old[pos - i] == nw[scan - i]) ++s;
          if (s * 2 - i > sb * 2 - lenb) {
            sb = s;
            lenb = i;
          }
        }
      }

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
      const int64_t extra = (scan - lenb) - (lastscan + lenf);
      eb.append(reinterpret_cast<const char*>(nw + lastscan + lenf), static_cast<size_t>(extra));

      write_number(lenf, ctrl);
      write_number(extra, ctrl);
      write_number((pos - lenb) - (lastpos + lenf), ctrl);

      lastscan = scan - lenb;
      lastpos = pos - lenb;
      lastoffset = pos - scan;
    }
  }

  std::string patch;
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
