// runtime::kstar::ar_t writes, appends to and reads archive containers (runtime/kstar/format.h)
// through one stdio stream.
//
//   New archive:  ar_t ar(path, false); ar.create(); ar.add_file(...) ...; ar.close();
//   Appending:    ar.open(false); ar.find_eof(); ar.add_file(...) ...; ar.close();
//   Reading:      ar.open(true); ar.enumerate(...); ar.extract(...) ...; ar.close();
//
// Each distinct content is stored once: a later file with the same bytes becomes a back
// reference to the first copy. Faults of the stream and of the archive's contents throw
// error_t; misuse (no stream, a stream already open) throws BUG_exception. Contents are
// decoded in memory, at most runtime::kstar::fs::max_data_size bytes each
// (runtime/init/tunables.h). Traces go to the root subsystem at INFO while
// runtime::kstar::fs::DEBUG is set. One object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/kstar/format.h"

namespace runtime::kstar {

// The archive code's exception; not derived from the standard exception. `message` is, as a
// rule, the archive's path followed by the text of the failure.
struct error_t {
  // 1 no archive (open), 2 writing failed, 5 brotli compression failed, 7 reading failed or
  // the contents are damaged.
  std::string message;
  int code;
};

class ar_t {
 public:
  // Once per entry. `packed` is the stored byte count of the content, or for a back reference
  // the byte count of its number; `hash` points to the digest (20 zero bytes for a directory
  // or an empty file); `pos` is the content's position (0 without content); `cmode` the
  // compression code (2 without content).
  using enumfunc = std::function<void(const std::string& name, flag_t flags, std::uint64_t packed, std::uint64_t ulen,
                                      unsigned char* hash, unsigned hash_len, std::uint64_t pos, unsigned cmode)>;
  // Once per content read back, before enumfunc, with the decoded bytes.
  using datafunc = std::function<void(unsigned char* data, unsigned len)>;

  // A name without extension gets ".kar". Nothing is opened.
  ar_t(const std::string& name, bool no_dedup);
  ~ar_t();
  ar_t(const ar_t&) = delete;
  ar_t& operator=(const ar_t&) = delete;

  // Creates or truncates the file and writes the empty archive; true when the stream then
  // stands at the first entry.
  bool create();
  // Opens an existing archive read-only or for appending and checks its frame: false when the
  // file cannot be opened or read, error_t code 1 when it is no archive.
  bool open(bool read_only);
  // Writes the end record when entries were added, then closes the stream; never throws.
  void close();

  // Appends one entry at the current position: a file (its content read from the path `name`
  // unless `size` is 0) or a directory (`file` false). The content is read and compressed
  // before anything is written, and a failed write cuts the archive back to the entry's
  // start, so what was stored before stays intact. The stored name is `name`, lower-cased
  // when `lower_case`. Compression: with `text` brotli is tried first, else LZMA; a stored
  // form that is not shorter than the content is replaced by the content. Returns the stored
  // size in percent of the content (100 for an empty content), 0 for a directory, an empty
  // file or a back reference; `compression` receives the code used (1: back reference).
  unsigned add_file(const std::string& name, std::uint64_t size, int quality, bool text, bool file, bool lower_case,
                    bool lzma, bool brotli, compression_t* compression);
  // Writes the end record and the trailer at the current position; with `quiet` a failure is
  // swallowed.
  void write_eof(bool quiet);

  // Reads the entries from the current position to the end record and leaves the stream at
  // its start. With `check`, every content is verified (its flags then carry
  // flag_hash_error on a mismatch) and the result is false when the control digest differs.
  // An object is enumerated once.
  bool enumerate(const enumfunc& on_entry, bool check, const datafunc& on_data);
  // Reads, decodes and verifies the content stored at `pos` into `buf`, which must be exactly
  // its size.
  void extract(unsigned char* buf, unsigned size, std::uint64_t pos);
  // Reads every entry (learning the stored contents for de-duplication) and stops at the start
  // of the end record, where the next entry goes.
  void find_eof();

  bool exists() const;
  // Modification time of the archive file in seconds since 1970; 0 when unknown.
  long mtime() const;
  const std::string& name() const;
  // Stored bytes in percent of the content bytes added through this object; 0 before any.
  unsigned total_compression() const;
  // Feeds bytes to the control digest.
  void update_control(const void* data, unsigned len);

  struct impl_t;

 private:
  impl_t* impl_;
};

}  // namespace runtime::kstar
