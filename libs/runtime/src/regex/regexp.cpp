/*
 * regexp_t wraps PCRE. compile keeps the pattern, compiles it with the masked options, studies it
 * (JIT when enabled from the environment) and may log its sizes. exec adds a per-thread recursion
 * limit and rejects backwards ranges, and match, gmatch, split, substr and replace are built on
 * it. Compile and match calls, bytes and time go to pcre::stat. parse_qr_expr turns "qr{...}flags"
 * text into a pattern and option bits using the same letter table that trans_opts uses.
 */
#include "runtime/regex/regexp.h"

#include <pcre.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "regex/settings.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/log.h"
#include "runtime/stats/monitoring.h"
#include "runtime/text/format.h"

namespace runtime {

// Set by read_environment; together with the DEBUG3 class of SS_REGEXP it decides whether compile
// logs sizes and JIT state.
bool regexp_debug = false;

namespace pcre::stat::compile {
atomic::value64u_t calls, size, time;
}  // namespace pcre::stat::compile
namespace pcre::stat::match {
atomic::value64u_t calls, size, time;
}  // namespace pcre::stat::match

namespace regex_settings {

// When set, compile asks pcre_study for a JIT compilation.
bool jit = false;

// Only the presence of each variable counts, so even an empty value turns the feature on.
void read_environment() {
  regexp_debug = std::getenv("KSTCSD_REGEXP_DEBUG") != nullptr;
  jit = std::getenv("KSTCSD_PCRE_JIT") != nullptr;
}

}  // namespace regex_settings

namespace {

using regex_error = exceptions_namespace::regex_exception;

// Masks applied to options_ before compiling and before matching, so bits outside them never reach
// PCRE.
constexpr int public_compile_options = 0x23FC7A7F;
constexpr int public_match_options = 0x1DF0A590;
// Counts a call and its bytes while statistics are on; its CPU time goes to the operation's
// time counter through a monitoring::stat scope that the caller holds.
void count(atomic::value64u_t& calls, atomic::value64u_t& size, std::size_t length) noexcept {
  if (!monitoring::stat::enabled()) return;
  ++calls;
  size += length;
}
void count_compile(std::size_t pattern_length) noexcept {
  count(pcre::stat::compile::calls, pcre::stat::compile::size, pattern_length);
}
void count_match(std::size_t subject_length) noexcept {
  count(pcre::stat::match::calls, pcre::stat::match::size, subject_length);
}

// One row per option: its bit in this library's option set, its letter in qr{} flags, and the PCRE
// flag it stands for.
struct option_bit {
  int bit;
  char letter;
  int pcre;
};

// For example options 3 map to PCRE_ANCHORED | PCRE_CASELESS, written as the flags "ai"; any bit
// or flag not listed is ignored.
constexpr option_bit option_bits[] = {
    {1, 'a', PCRE_ANCHORED},  {2, 'i', PCRE_CASELESS},  {4, 'e', PCRE_DOLLAR_ENDONLY}, {8, 's', PCRE_DOTALL},
    {16, 'x', PCRE_EXTENDED}, {32, 'm', PCRE_MULTILINE}, {64, 'u', PCRE_UNGREEDY},
};

// Texts of PCRE's matching errors -2 to -33.
constexpr const char* match_errors[] = {
    "null subject string",
    "unrecognized option",
    "bad magic code",
    "unknown opcode in compiled program",
    "no enough memory",
    "no such substring",
    "match limit was reached",
    "callout error",
    "bad UTF string",
    "bad offset inside UTF string",
    "partial match",
    "pattern contains items not supported for partial matching",
    "internal error",
    "negative ovecsize was passed",
    "unsupported DFA item",
    "back references as conditions are not supported for partial matching in DFA",
    "PCRE_ERROR_DFA_UMLIMIT",
    "PCRE_ERROR_DFA_WSSIZE",
    "DFA recursion limit reached",
    "recursion limit reached",
    "PCRE_ERROR_NULLWSLIMIT",
    "invalid combination of newline flags",
    "starting offset is negative or greater than the length of the string",
    "short UTF string",
    "recursion loop within the pattern",
    "the memory available for the JIT processing stack is not large enough",
    "pattern was compiled for another character length",
    "PCRE_ERROR_BADENDIANNESS",
    "PCRE_ERROR_DFA_BADRESTART",
    "invalid JIT options",
    "length argument is set to negative value",
    "the requested field is not set",
};

// Code -2 picks entry 0 and -33 the last entry; other codes are shown as a number. The subject is
// quoted up to length bytes, and a null subject is shown as "<null pointer>".
[[noreturn]] void raise_match_error(int code, const char* subject, int length, int offset) {
  std::string text;
  if (code <= -2 && code >= -33)
    text = match_errors[-code - 2];
  else
    text = d_format("unknown error %d", code);
  if (subject == nullptr) regex_error::raise("%s (length=%d offset=%d '%s')", text.c_str(), length, offset, "<null pointer>");
  regex_error::raise("%s (length=%d offset=%d '%.*s')", text.c_str(), length, offset, length > 0 ? length : 0, subject);
}

// -1 means a NUL-terminated subject, and a null subject then counts as length 0; every other
// value, negative or not, is passed through.
int resolve_length(const char* subject, int length) {
  if (length != -1) return length;
  return subject != nullptr ? static_cast<int>(std::strlen(subject)) : 0;
}

}  // namespace

int regexp_t::trans_opts(int options) noexcept {
  int out = 0;
  for (const auto& o : option_bits)
    if ((options & o.bit) != 0) out |= o.pcre;
  return out;
}

int regexp_t::trans_opts_back(int pcre_options) noexcept {
  int out = 0;
  for (const auto& o : option_bits)
    if ((pcre_options & o.pcre) != 0) out |= o.bit;
  return out;
}

// Frees the study data before the compiled pattern and nulls both, so a second reset frees
// nothing; the pattern and options are kept.
void regexp_t::reset() noexcept {
  if (study_ != nullptr) pcre_free_study(study_);
  if (compiled_ != nullptr) pcre_free(compiled_);
  study_ = nullptr;
  compiled_ = nullptr;
}

// Takes over the compiled data and nulls it in other, so a reset of other cannot free what this
// object now owns.
void regexp_t::move_here(regexp_t&& other) noexcept {
  pattern_ = std::move(other.pattern_);
  compiled_ = other.compiled_;
  study_ = other.study_;
  options_ = other.options_;
  jit_ = other.jit_;
  other.compiled_ = nullptr;
  other.study_ = nullptr;
  other.jit_ = false;
}

void regexp_t::assign(regexp_t&& other) noexcept {
  // Without the self check, reset would free the data and move_here would then copy the null
  // pointers back.
  if (this == &other) return;
  reset();
  move_here(std::move(other));
}

// A copy recompiles from the pattern and options rather than sharing PCRE's compiled data.
void regexp_t::assign(const regexp_t& other) {
  reset();
  options_ = other.options_;
  pattern_ = other.pattern_;
  compile();
}

void regexp_t::assign(const runtime::lstr_t& pattern) {
  reset();
  compile(pattern);
}

void regexp_t::compile(const runtime::lstr_t& pattern) {
  // With length 0 the data pointer is not read and the pattern becomes empty.
  if (pattern.length == 0)
    pattern_.clear();
  else
    pattern_.assign(pattern.data, pattern.length);
  compile();
}

// Expects compiled_ and study_ to be free already (the assign overloads call reset first), since
// it overwrites both. jit_ is cleared first so a raised error leaves it false.
void regexp_t::compile() {
  jit_ = false;
  const monitoring::stat timing(&pcre::stat::compile::time, false);
  count_compile(pattern_.size());
  const int options = options_ & public_compile_options;
  int code = 0;
  const char* error = nullptr;
  int error_offset = 0;
  compiled_ = pcre_compile2(pattern_.c_str(), options, &code, &error, &error_offset, nullptr);
  if (compiled_ == nullptr) {
    // The error names the rest of the pattern from the failing offset; an offset at or past the
    // end, such as 3 for "a(b", gives the "at end" form.
    if (error_offset >= 0 && static_cast<std::size_t>(error_offset) < pattern_.size())
      regex_error::raise("%s at \"%.*s\"", error, static_cast<int>(pattern_.size() - error_offset),
                         pattern_.c_str() + error_offset);
    regex_error::raise("%s at end of regular expression (%lu length)", error,
                       static_cast<unsigned long>(pattern_.size()));
  }
  error = nullptr;
  // pcre_study may return null without an error when it has nothing to add; only a set error
  // string raises.
  study_ = pcre_study(compiled_, regex_settings::jit ? PCRE_STUDY_JIT_COMPILE : 0, &error);
  if (error != nullptr) regex_error::raise("study failed because of %s", error);
  int has_jit = 0;
  // JIT counts as on only when the library confirms that code was made for this pattern.
  jit_ = study_ != nullptr && pcre_fullinfo(compiled_, study_, PCRE_INFO_JIT, &has_jit) == 0 && has_jit != 0;

  if (!regexp_debug) return;
  const unsigned log_code = logging::is_logged(logging::SS_REGEXP, logging::msgclass::DEBUG3);
  if (log_code == 0) return;
  std::size_t size = 0;
  std::size_t study_size = 0;
  std::size_t jit_size = 0;
  pcre_fullinfo(compiled_, nullptr, PCRE_INFO_SIZE, &size);
  if (study_ != nullptr) pcre_fullinfo(compiled_, study_, PCRE_INFO_STUDYSIZE, &study_size);
  if (jit_) pcre_fullinfo(compiled_, study_, PCRE_INFO_JITSIZE, &jit_size);
  logging::log(0, log_code, "Compiled %lu bytes, %lu extra %p, JIT of size %lu is %s, options %X, expr \"%.*s\"",
               static_cast<unsigned long>(size), static_cast<unsigned long>(study_size), static_cast<void*>(study_),
               static_cast<unsigned long>(jit_size), jit_ ? "ON" : "OFF", static_cast<unsigned>(options),
               static_cast<int>(pattern_.size()), pattern_.c_str());
}

namespace {

// The interpreter recurses on the machine stack, one frame per pending backtrack point, so a
// long subject can exhaust the stack of the calling thread. The depth is bounded by the
// thread's stack size (about 4 KiB a level, which leaves room for the caller's own frames);
// a match that would go deeper fails with PCRE_ERROR_RECURSIONLIMIT instead of crashing.
unsigned long recursion_limit() {
  // Computed once per thread from its stack size, falling back to 512 KiB (128 levels) when the
  // attributes cannot be read. An 8 MiB stack gives 2048, and stacks under 256 KiB still get 64.
  thread_local const unsigned long limit = [] {
    std::size_t stack = 512 * 1024;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    return std::max<unsigned long>(stack / 4096, 64);
  }();
  return limit;
}

}  // namespace

int regexp_t::exec(const char* subject, int length, int offset, int extra_options, int* ovector,
                   int ovector_size) const {
  pcre_extra extra{};
  // The study's extra block is copied so setting the per-call limit never changes the shared study
  // data; without a study, the zeroed block carries only the limit.
  if (study_ != nullptr) extra = *study_;
  extra.flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  extra.match_limit_recursion = recursion_limit();
  const int rc = pcre_exec(compiled_, &extra, subject, length, offset,
                           (options_ & public_match_options) | extra_options, ovector, ovector_size);
  // \K in an assertion can set the start of a match after its end: such a range names no text.
  if (rc >= 0 && ovector_size >= 2 && ovector[1] < ovector[0])
    regex_error::raise("match of \"%s\" ends at %d before it starts at %d", pattern_.c_str(), ovector[1], ovector[0]);
  return rc;
}

namespace {

// Raises when PCRE cannot report the group count, rather than sizing an output vector from a wrong
// value.
int capture_count(const real_pcre* compiled) {
  int groups = 0;
  const int rc = pcre_fullinfo(compiled, nullptr, PCRE_INFO_CAPTURECOUNT, &groups);
  if (rc != 0) regex_error::raise("pcre_fullinfo() failed because of error %d", rc);
  return groups;
}

}  // namespace

// Raises for an uncompiled expression or a matching error; no match gives false.
bool regexp_t::match(const char* subject, int length, int offset) const {
  if (compiled_ == nullptr) regex_error::raise("unitialized expression");
  length = resolve_length(subject, length);
  const monitoring::stat timing(&pcre::stat::match::time, false);
  count_match(length > 0 ? static_cast<std::size_t>(length) : 0);
  const int rc = exec(subject, length, offset, 0, nullptr, 0);
  if (rc == PCRE_ERROR_NOMATCH) return false;
  if (rc < 0) raise_match_error(rc, subject, length, offset);
  return true;
}

bool regexp_t::match(captures_t& captures, const char* subject, int length, int offset) const {
  if (compiled_ == nullptr) regex_error::raise("unitialized expression");
  length = resolve_length(subject, length);
  const monitoring::stat timing(&pcre::stat::match::time, false);
  count_match(length > 0 ? static_cast<std::size_t>(length) : 0);
  // PCRE needs three ints per group plus the whole match, so 2 groups give 9 ints, of which only
  // the first two-thirds hold pairs.
  std::vector<int> ovector(static_cast<std::size_t>(capture_count(compiled_) + 1) * 3, 0);
  const int rc = exec(subject, length, offset, 0, ovector.data(), static_cast<int>(ovector.size()));
  if (rc == PCRE_ERROR_NOMATCH) return false;
  if (rc < 0) raise_match_error(rc, subject, length, offset);
  // rc is one more than the highest group that took part. Pairs are appended to captures, which is
  // not cleared, and an unset group shows as (-1, -1).
  for (int i = 0; i < rc; ++i) captures.emplace_back(ovector[2 * i], ovector[2 * i + 1]);
  return true;
}

// Appends each non-overlapping whole-match range to matches and returns whether any was found.
// Length ~0u means a NUL-terminated subject. With "x*" on "ab" the matches are (0,0) and (1,1).
// The search stops once offset reaches length, so no empty match is reported at the very end.
bool regexp_t::gmatch(captures_t& matches, const char* subject, unsigned length, unsigned offset) const {
  if (compiled_ == nullptr) regex_error::raise("unitialized expression");
  if (length == ~0u) length = subject != nullptr ? static_cast<unsigned>(std::strlen(subject)) : 0;
  const monitoring::stat timing(&pcre::stat::match::time, false);
  count_match(length);
  bool found = false;
  // After an empty match the next attempt must not be empty at the same place; when there
  // is no such match the search goes on one character further.
  int retry_options = 0;
  int utf8 = -1;
  while (offset < length) {
    int ovector[3] = {0, 0, 0};
    const int rc = exec(subject, static_cast<int>(length), static_cast<int>(offset), retry_options, ovector, 3);
    // When no retry is pending, any negative result, whether no match or an error, ends the
    // search.
    if (rc < 0) {
      if (retry_options == 0) break;
      retry_options = 0;
      // Whether the pattern is UTF-8 is looked up only once, on the first retry that fails.
      if (utf8 < 0) {
        unsigned long options = 0;
        pcre_fullinfo(compiled_, nullptr, PCRE_INFO_OPTIONS, &options);
        utf8 = (options & PCRE_UTF8) != 0 ? 1 : 0;
      }
      ++offset;
      // In UTF-8 mode the step skips continuation bytes (10xxxxxx), so the offset never lands
      // inside a character.
      if (utf8 != 0)
        while (offset < length && (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80) ++offset;
      continue;
    }
    // Every step moves on: a match that starts before where it was searched for (\K in a
    // lookbehind) would be found again and again.
    if (ovector[0] < static_cast<int>(offset))
      regex_error::raise("match of \"%s\" starts at %d before the search offset %u", pattern_.c_str(), ovector[0],
                         offset);
    matches.emplace_back(ovector[0], ovector[1]);
    found = true;
    // An empty match asks the next attempt to be anchored and non-empty at the same offset.
    retry_options = ovector[0] == ovector[1] ? PCRE_NOTEMPTY_ATSTART | PCRE_ANCHORED : 0;
    offset = static_cast<unsigned>(ovector[1]);
  }
  return found;
}

// Cuts the subject at every match. Empty pieces are dropped unless keep_empty is set. A max_count
// stretches the last kept piece to the subject's end. For "a,,b" split on ",": the result is
// "a","b"; with keep_empty it is "a","","b"; with keep_empty and max_count 2 it is "a",",b".
void regexp_t::split(std::vector<std::string>& pieces, const char* subject, bool keep_empty,
                     unsigned max_count) const {
  const std::size_t length = subject != nullptr ? std::strlen(subject) : 0;
  captures_t matches;
  gmatch(matches, subject, static_cast<unsigned>(length), 0);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t p = 0;
  for (const auto& m : matches) {
    const auto start = static_cast<std::size_t>(m.first);
    if (keep_empty || start > p) ranges.emplace_back(p, start);
    p = static_cast<std::size_t>(m.second);
  }
  if (keep_empty || length > p) ranges.emplace_back(p, length);
  if (max_count != 0 && max_count < ranges.size()) {
    ranges[max_count - 1].second = ranges.back().second;
    ranges.resize(max_count);
  }
  pieces.clear();
  for (const auto& r : ranges) pieces.emplace_back(subject + r.first, r.second - r.first);
}

// A group that did not take part (start -1) gives an empty string, and an index past the captures
// raises.
void regexp_t::substr(std::string& out, const char* subject, const captures_t& captures, unsigned index) {
  if (index >= captures.size()) regex_error::raise("illegal substring index");
  const auto& c = captures[index];
  if (c.first < 0)
    out.clear();
  else
    out.assign(subject + c.first, static_cast<std::size_t>(c.second - c.first));
}

void regexp_t::substr(std::vector<std::string>& out, const char* subject, const captures_t& captures) {
  out.clear();
  for (unsigned i = 0; i < captures.size(); ++i) substr(out.emplace_back(), subject, captures, i);
}

// Rebuilds PCRE's output vector from the captures, padded to (groups+1)×3, and passes at most
// groups+1 pairs. An unknown or unset name gives an empty string. The text PCRE allocates is
// copied and then freed.
void regexp_t::substr(std::string& out, const char* subject, const captures_t& captures,
                      const char* group_name) const {
  if (compiled_ == nullptr) regex_error::raise("unitialized expression");
  std::vector<int> ovector;
  for (const auto& c : captures) {
    ovector.push_back(c.first);
    ovector.push_back(c.second);
  }
  ovector.resize(static_cast<std::size_t>(capture_count(compiled_) + 1) * 3, 0);
  const int count = static_cast<int>(std::min(captures.size(), ovector.size() / 3));
  const char* text = nullptr;
  const int rc = pcre_get_named_substring(compiled_, subject, ovector.data(), count, group_name, &text);
  if (rc == PCRE_ERROR_NOSUBSTRING) {
    out.clear();
    return;
  }
  if (rc < 0) raise_match_error(rc, subject, resolve_length(subject, -1), 0);
  out.assign(text, static_cast<std::size_t>(rc));
  pcre_free_substring(text);
}

// Appends to out. \0 to \9 insert groups 0 to 9, and \a to \z insert groups 10 to 35. Any other
// escaped character is copied literally, so "\\\\" gives one backslash. A missing or unset group
// inserts nothing. For example "<\1>" with group 1 "ab" gives "<ab>".
void regexp_t::replace(std::string& out, const captures_t& captures, const char* subject, const char* templ,
                       unsigned templ_length) {
  for (unsigned i = 0; i < templ_length; ++i) {
    char c = templ[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == templ_length) break;  // a lone backslash at the end is dropped
    c = templ[i];
    unsigned index = 0;
    if (c >= '0' && c <= '9')
      index = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z')
      index = static_cast<unsigned>(c - 'a') + 10;
    else {
      out += c;
      continue;
    }
    if (index < captures.size() && captures[index].first >= 0)
      out.append(subject + captures[index].first, static_cast<std::size_t>(captures[index].second - captures[index].first));
  }
}

// Clears out and expands the template for the first match only; it returns false, with out empty,
// when nothing matches.
bool regexp_t::replace(std::string& out, const char* subject, int length, const char* templ,
                       unsigned templ_length) const {
  out.clear();
  captures_t captures;
  if (!match(captures, subject, length, 0)) return false;
  replace(out, captures, subject, templ, templ_length);
  return true;
}

// Replaces every match from gmatch with the same literal text, with no group references; "a1b22"
// with "\d+" and "#" gives "a#b#". Without a match the subject is returned unchanged.
std::string regexp_t::replace_by(const char* subject, int length, const char* replacement,
                                 int replacement_length) const {
  length = resolve_length(subject, length);
  if (replacement_length == -1) replacement_length = replacement != nullptr ? static_cast<int>(std::strlen(replacement)) : 0;
  captures_t matches;
  gmatch(matches, subject, static_cast<unsigned>(length), 0);
  if (matches.empty()) return subject != nullptr ? std::string(subject, static_cast<std::size_t>(length)) : std::string();
  std::string out;
  int p = 0;
  for (const auto& m : matches) {
    out.append(subject + p, static_cast<std::size_t>(m.first - p));
    out.append(replacement, static_cast<std::size_t>(replacement_length));
    p = m.second;
  }
  out.append(subject + p, static_cast<std::size_t>(length - p));
  return out;
}

// "qr{a.b}is" gives the pattern "a.b", adds bits 2 and 8 to options, and appends "is" to flags.
// The last '}' closes the pattern, so braces may appear inside it. Options and flags are added to,
// not cleared, and a bad flag returns false after the earlier flags were already added.
bool regexp_t::parse_qr_expr(const runtime::lstr_t& text, std::string& pattern, int& options, std::string& flags,
                             bool log) {
  if (text.length < 4 || !text.starts("qr{")) return false;
  const runtime::lstr_t rest(text.data + 3, text.length - 3);
  const uint32_t close = rest.r_find('}');
  if (close == 0xFFFFFFFF) {
    if (log)
      if (const unsigned code = logging::is_logged(logging::SS_REGEXP, logging::msgclass::DEBUG3))
        logging::log(0, code, "Unterminated expression \"%.*s\"", static_cast<int>(text.length), text.data);
    return false;
  }
  pattern.assign(rest.data, close);
  for (const char c : std::string_view(rest.data + close + 1, rest.length - close - 1)) {
    const option_bit* found = nullptr;
    for (const auto& o : option_bits)
      if (o.letter == c) found = &o;
    if (found == nullptr) {
      if (log)
        if (const unsigned code = logging::is_logged(logging::SS_REGEXP, logging::msgclass::DEBUG3))
          logging::log(0, code, "Invalid flag '%c' in expression \"%.*s\"", c, static_cast<int>(text.length), text.data);
      return false;
    }
    options |= found->bit;
    flags += c;
  }
  return true;
}

// The PCRE version string, followed by the JIT target when the library was built with one.
std::string regexp_t::version() {
  std::string out = pcre_version();
  const char* target = nullptr;
  if (pcre_config(PCRE_CONFIG_JITTARGET, &target) == 0 && target != nullptr) out.append(" (JIT on ").append(target).append(")");
  return out;
}

}  // namespace runtime
