// runtime::regexp_t: a Perl-compatible regular expression (PCRE 8), compiled and studied once,
// then matched any number of times, also by several threads at once.
//
// Option bits of this class: 1 anchored (qr flag "a"), 2 caseless ("i"), 4 dollar matches
// only at the end ("e"), 8 dot matches line ends ("s"), 16 extended ("x"), 32 multi-line
// ("m"), 64 ungreedy ("u").
//
// Captures are (start, end) byte offsets into the subject; pair 0 is the whole match, a group
// that took no part is (-1, -1). A subject length of -1 (all ones for the unsigned forms)
// means up to the first zero byte. Every failure throws exceptions_namespace::regex_exception.
//
//   runtime::regexp_t re("(\\d+)-(\\d+)");
//   std::string out;
//   re.replace(out, "2021-03", -1, "\\2/\\1", 5);   // out == "03/2021"
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/stats/atomic.h"
#include "runtime/text/lstr.h"

struct real_pcre;
struct pcre_extra;

namespace runtime {

// Adds a log line per compilation (KSTCSD_REGEXP_DEBUG).
extern bool regexp_debug;

class regexp_t {
 public:
  using captures_t = std::vector<std::pair<int, int>>;

  regexp_t(const char* pattern, int options) : options_(trans_opts(options)) { compile(runtime::lstr_t(pattern)); }
  regexp_t(const runtime::lstr_t& pattern, int options) : options_(trans_opts(options)) { compile(pattern); }
  regexp_t(regexp_t&& other) noexcept { move_here(std::move(other)); }
  regexp_t(const regexp_t&) = delete;
  regexp_t& operator=(const regexp_t&) = delete;
  regexp_t& operator=(regexp_t&&) = delete;
  ~regexp_t() { reset(); }

  void assign(regexp_t&& other) noexcept;
  void assign(const regexp_t& other);
  void assign(const runtime::lstr_t& pattern);

  // Whether the pattern matches at or after `offset`.
  bool match(const char* subject, int length, int offset) const;
  // On a match appends pairs 0 up to the highest group that took part; the vector is left as
  // it was when there is none.
  bool match(captures_t& captures, const char* subject, int length, int offset) const;
  // Appends the range of every successive match from `offset` on.
  bool gmatch(captures_t& matches, const char* subject, unsigned length, unsigned offset) const;
  // Replaces `pieces` with the texts between the matches; a non-zero `max_count` makes the
  // last piece run to the end of the subject.
  void split(std::vector<std::string>& pieces, const char* subject, bool keep_empty, unsigned max_count) const;

  void substr(std::string& out, const char* subject, const captures_t& captures, const char* group_name) const;
  static void substr(std::string& out, const char* subject, const captures_t& captures, unsigned index);
  static void substr(std::vector<std::string>& out, const char* subject, const captures_t& captures);

  // Expands the template of the first match into `out` ("\0".."\9" and "\a".."\z" insert
  // captures 0 to 35); false and an empty `out` without a match.
  bool replace(std::string& out, const char* subject, int length, const char* templ, unsigned templ_length) const;
  // Appends the expanded template.
  static void replace(std::string& out, const captures_t& captures, const char* subject, const char* templ,
                      unsigned templ_length);
  // The subject with every match replaced by the literal replacement.
  std::string replace_by(const char* subject, int length, const char* replacement, int replacement_length) const;

  // Reads "qr{pattern}flags": the pattern and the bits of the flag letters (OR'ed into
  // `options`, the letters appended to `flags`).
  static bool parse_qr_expr(const runtime::lstr_t& text, std::string& pattern, int& options, std::string& flags,
                            bool log);
  // The PCRE version, with " (JIT on <target>)" when the library has a JIT compiler.
  static std::string version();

  // Between this class's option bits and PCRE's; other bits are dropped.
  static int trans_opts(int options) noexcept;
  static int trans_opts_back(int pcre_options) noexcept;

  const std::string& pattern() const noexcept { return pattern_; }
  // PCRE option bits (trans_opts_back gives this class's bits).
  int options() const noexcept { return options_; }
  // Whether the expression runs JIT-compiled code (KSTCSD_PCRE_JIT).
  bool jit() const noexcept { return jit_; }

 private:
  void compile(const runtime::lstr_t& pattern);
  void compile();
  void reset() noexcept;
  void move_here(regexp_t&& other) noexcept;
  int exec(const char* subject, int length, int offset, int extra_options, int* ovector, int ovector_size) const;

  std::string pattern_;
  real_pcre* compiled_ = nullptr;
  pcre_extra* study_ = nullptr;
  int options_ = 0;
  bool jit_ = false;
};

// Statistics, updated while statistics are switched on: compilations with their pattern
// bytes, and calls of match and gmatch with their subject bytes; times in 10-ns ticks of
// thread CPU.
namespace pcre::stat::compile {
extern atomic::value64u_t calls;
extern atomic::value64u_t size;
extern atomic::value64u_t time;
}  // namespace pcre::stat::compile
namespace pcre::stat::match {
extern atomic::value64u_t calls;
extern atomic::value64u_t size;
extern atomic::value64u_t time;
}  // namespace pcre::stat::match

}  // namespace runtime
