// The switch kinds behind runtime::cmdline::create, one per kind of variable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/cmdline/switch.h"
#include "runtime/text/lstr.h"

namespace runtime::cmdline::impl {

// The whole text as a number of Conv's width: optional leading white space and sign, then
// "0x" hexadecimal, a leading 0 octal or decimal digits; out-of-range values clamp to the
// width's limits, an unsigned width takes a minus as negation modulo 2^width, an empty text
// is 0. Anything left over throws "invalid numeric value for switch \"<name>\"".
template <class Conv>
Conv to_number(const runtime::lstr_t& text, const runtime::lstr_t& name);

template <class Target, class Conv, Conv (*Convert)(const runtime::lstr_t&, const runtime::lstr_t&)>
class numeric : public swtch {
 public:
  numeric(const runtime::lstr_t& name, Target& target, const action& act, const runtime::lstr_t& help)
      : swtch(name, help, act, true, &target) {}
  void apply(const runtime::lstr_t& value, std::vector<std::string>& parsed) override;
  void describe(std::string& out) override;
};

// Lists take comma-separated items and collect every occurrence of the switch in a parse.
template <class Target, class Conv, Conv (*Convert)(const runtime::lstr_t&, const runtime::lstr_t&)>
class vnumeric : public swtch {
 public:
  vnumeric(const runtime::lstr_t& name, std::vector<Target>& target, const action& act, const runtime::lstr_t& help)
      : swtch(name, help, act, true, &target) {}
  void apply(const runtime::lstr_t& value, std::vector<std::string>& parsed) override;
  void describe(std::string& out) override;
};

#define KST_CMDLINE_NUMERIC_KIND(kind, base, target_type, conv_type) \
  class kind : public base<target_type, conv_type, &to_number<conv_type>> { \
   public:                                                                  \
    using base::base;                                                       \
  }

KST_CMDLINE_NUMERIC_KIND(tint, numeric, int, std::int32_t);
KST_CMDLINE_NUMERIC_KIND(tuint, numeric, unsigned, std::uint32_t);
KST_CMDLINE_NUMERIC_KIND(tlong, numeric, long, std::int32_t);
KST_CMDLINE_NUMERIC_KIND(tulong, numeric, unsigned long, std::uint32_t);
KST_CMDLINE_NUMERIC_KIND(tlonglong, numeric, long long, std::int64_t);
KST_CMDLINE_NUMERIC_KIND(tulonglong, numeric, unsigned long long, std::uint64_t);
KST_CMDLINE_NUMERIC_KIND(vint, vnumeric, int, std::int32_t);
KST_CMDLINE_NUMERIC_KIND(vuint, vnumeric, unsigned, std::uint32_t);
KST_CMDLINE_NUMERIC_KIND(vlong, vnumeric, long, std::int32_t);
KST_CMDLINE_NUMERIC_KIND(vulong, vnumeric, unsigned long, std::uint32_t);

#undef KST_CMDLINE_NUMERIC_KIND

class ttext : public swtch {
 public:
  ttext(const runtime::lstr_t& name, std::string& target, const action& act, const runtime::lstr_t& help)
      : swtch(name, help, act, true, &target) {}
  void apply(const runtime::lstr_t& value, std::vector<std::string>& parsed) override;
  void describe(std::string& out) override;
};

class vtext : public swtch {
 public:
  vtext(const runtime::lstr_t& name, std::vector<std::string>& target, const action& act,
        const runtime::lstr_t& help)
      : swtch(name, help, act, true, &target) {}
  void apply(const runtime::lstr_t& value, std::vector<std::string>& parsed) override;
  void describe(std::string& out) override;
};

// Takes no value, or one of the words yes/on/true and no/off/false (with case).
class tbool : public swtch {
 public:
  tbool(const runtime::lstr_t& name, bool& target, const action& act, const runtime::lstr_t& help)
      : swtch(name, help, act, false, &target) {}
  void apply(const runtime::lstr_t& value, std::vector<std::string>& parsed) override;
  void describe(std::string& out) override;
};

class taction : public swtch {
 public:
  taction(const runtime::lstr_t& name, const action& act, const runtime::lstr_t& help)
      : swtch(name, help, act, false, nullptr) {}
  void apply(const runtime::lstr_t& value, std::vector<std::string>& parsed) override;
  void describe(std::string& out) override;
};

}  // namespace runtime::cmdline::impl
