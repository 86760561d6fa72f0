/*
 * Implements the switch kinds and the create overloads that build them. Each kind stores the
 * matched value into the variable behind its untyped target pointer and records what it took as
 * "--name=value" text in the parser's parsed list; describe appends the current value to help
 * text. Numeric kinds scan text in the C automatic-base style into a 64-bit magnitude and clamp it
 * to the conversion width before casting it to the variable's type. List kinds rely on the parser
 * resetting first_use at the start of each parse, so that they clear their vector once per parse.
 */
#include "runtime/cmdline/switch.h"

#include <limits>
#include <string_view>
#include <type_traits>

#include "cmdline/kinds.h"
#include "cmdline/locals.h"

namespace runtime::cmdline {

namespace {

std::string_view view_of(const runtime::lstr_t& v) { return {v.data, v.length}; }

// Example: name "level" and value "3" give "--level=3".
void record(std::vector<std::string>& parsed, const runtime::lstr_t& name, std::string_view value) {
  std::string text;
  text.reserve(name.length + value.size() + 3);
  text.append("--").append(view_of(name)).append("=").append(value);
  parsed.push_back(std::move(text));
}

std::string named(const char* message, const runtime::lstr_t& name) {
  std::string text(message);
  text.append(" \"").append(view_of(name)).append("\"");
  return text;
}

// Matches space and the characters tab through carriage return: tab, newline, vertical tab, form
// feed and carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is not below any base, so a non-digit ends the scan.
  return 99;
}

// Reads what the C library's automatic-base conversion would read; false when something is
// left over. The magnitude saturates at the 64-bit maximum and `overflow` tells so.
bool scan_number(std::string_view text, bool& negative, std::uint64_t& magnitude, bool& overflow) {
  negative = false;
  magnitude = 0;
  overflow = false;
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  unsigned base = 10;
  // A leading 0 switches to octal; "0x" counts as hexadecimal only when a hex digit follows, so
  // "0x" alone reads the 0 as octal and leaves "x" over.
  if (i < text.size() && text[i] == '0') {
    base = 8;
    if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && digit_value(text[i + 2]) < 16) {
      base = 16;
      i += 2;
    }
  }
  const std::size_t first_digit = i;
  for (; i < text.size(); ++i) {
    const int d = digit_value(text[i]);
    if (d >= static_cast<int>(base)) break;
    // magnitude * base + d would exceed 2^64 − 1 exactly when magnitude exceeds (2^64 − 1 − d) /
    // base; from then on the magnitude stays at the maximum.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / base) {
      overflow = true;
      magnitude = std::numeric_limits<std::uint64_t>::max();
    } else if (!overflow) {
      magnitude = magnitude * base + static_cast<unsigned>(d);
    }
  }
  // So an empty text reads as 0, while " ", "-" or "x" are invalid.
  if (i == first_digit) return text.empty();  // nothing converted: only an empty text is whole
  return i == text.size();
}

template <class T>
void append_decimal(std::string& out, T value) {
  out += std::to_string(value);
}

}  // namespace

namespace impl {

// value_required and first_use are kept as 0/1 flags; first_use starts at 1 so that a list clears
// on its first value.
swtch::swtch(const runtime::lstr_t& name_, const runtime::lstr_t& help_, const action& act_, bool value_required_,
             void* target_)
    : name(name_), help(help_), act(act_), value_required(value_required_ ? 1 : 0), first_use(1), target(target_) {}

swtch::~swtch() = default;

template <class Conv>
Conv to_number(const runtime::lstr_t& text, const runtime::lstr_t& name) {
  bool negative = false;
  bool overflow = false;
  std::uint64_t magnitude = 0;
  if (!scan_number(view_of(text), negative, magnitude, overflow))
    locals::raise(named("invalid numeric value for switch", name), text);
  constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<Conv>::max());
  if constexpr (std::is_signed_v<Conv>) {
    // For signed widths, positives clamp to the maximum and negatives to the minimum; a magnitude
    // of max + 1 is allowed for negatives only.
    if (!negative) return overflow || magnitude > max ? std::numeric_limits<Conv>::max() : static_cast<Conv>(magnitude);
    if (overflow || magnitude > max + 1) return std::numeric_limits<Conv>::min();
    // Example for int32: "-2147483648" gives magnitude 2^31; 0 − 2^31 in 64 bits is
    // 0xFFFFFFFF80000000, whose low 32 bits are INT32_MIN.
    return static_cast<Conv>(0 - magnitude);  // two's complement: -(max + 1) is the minimum
  } else {
    if (overflow || magnitude > max) return std::numeric_limits<Conv>::max();
    // Example for uint32: "-1" gives 2^64 − 1, which is cast to 0xFFFFFFFF; "5000000000" clamps to
    // 0xFFFFFFFF first.
    return negative ? static_cast<Conv>(0 - magnitude) : static_cast<Conv>(magnitude);
  }
}

// The template is defined only here, so the widths the kinds use are instantiated explicitly.
template std::int32_t to_number<std::int32_t>(const runtime::lstr_t&, const runtime::lstr_t&);
template std::uint32_t to_number<std::uint32_t>(const runtime::lstr_t&, const runtime::lstr_t&);
template std::int64_t to_number<std::int64_t>(const runtime::lstr_t&, const runtime::lstr_t&);
template std::uint64_t to_number<std::uint64_t>(const runtime::lstr_t&, const runtime::lstr_t&);

template <class Target, class Conv, Conv (*Convert)(const runtime::lstr_t&, const runtime::lstr_t&)>
void numeric<Target, Conv, Convert>::apply(const runtime::lstr_t& value, std::vector<std::string>& parsed) {
  *static_cast<Target*>(target) = static_cast<Target>(Convert(value, name));
  // The text is recorded as typed, not as the converted value; conversion raises first, so an
  // invalid value records nothing.
  record(parsed, name, view_of(value));
}

template <class Target, class Conv, Conv (*Convert)(const runtime::lstr_t&, const runtime::lstr_t&)>
void numeric<Target, Conv, Convert>::describe(std::string& out) {
  out += " (value: ";
  // Prints the variable's current value, so help shows the default or what the last parse set.
  append_decimal(out, *static_cast<const Target*>(target));
  out += ')';
}

namespace {

// Cuts a list value at each ","; a trailing "," adds no item, two in a row an empty one.
template <class F>
void for_each_item(std::string_view value, F&& f) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = value.find(',', pos);
    // Example: "," yields a single empty item, and "1,,2" yields "1", "" and "2"; for a numeric
    // list the empty item converts to 0.
    f(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) return;
    pos = comma + 1;
    if (pos == value.size()) return;
  }
}

// " (value: a)", " (values: a, b)" or " (no values)".
template <class Vector, class F>
void describe_list(std::string& out, const Vector& items, F&& append_item) {
  if (items.empty()) {
    out += " (no values)";
    return;
  }
  out += items.size() == 1 ? " (value: " : " (values: ";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_item(out, item);
  }
  out += ')';
}

// Empties the variable on the first value of a parse; false when there is nothing to add.
template <class Vector>
bool start_list(swtch& s, Vector& items, const runtime::lstr_t& value) {
  if (s.first_use != 0) {
    items.clear();
    s.first_use = 0;
  }
  // An empty value, such as "--list=", still clears the list on first use but adds nothing.
  return value.length != 0;
}

}  // namespace

template <class Target, class Conv, Conv (*Convert)(const runtime::lstr_t&, const runtime::lstr_t&)>
void vnumeric<Target, Conv, Convert>::apply(const runtime::lstr_t& value, std::vector<std::string>& parsed) {
  auto& items = *static_cast<std::vector<Target>*>(target);
  if (!start_list(*this, items, value)) return;
  for_each_item(view_of(value), [&](std::string_view item) {
    // Each item is converted and recorded on its own, so "--list=1,2" records "--list=1" and
    // "--list=2".
    items.push_back(static_cast<Target>(Convert(runtime::lstr_t(item.data(), static_cast<uint32_t>(item.size())), name)));
    record(parsed, name, item);
  });
}

template <class Target, class Conv, Conv (*Convert)(const runtime::lstr_t&, const runtime::lstr_t&)>
void vnumeric<Target, Conv, Convert>::describe(std::string& out) {
  describe_list(out, *static_cast<const std::vector<Target>*>(target),
                [](std::string& o, Target item) { append_decimal(o, item); });
}

// These explicit instantiations match the kinds declared in kinds.h, whose member definitions live
// only here.
template class numeric<int, std::int32_t, &to_number<std::int32_t>>;
template class numeric<unsigned, std::uint32_t, &to_number<std::uint32_t>>;
template class numeric<long, std::int32_t, &to_number<std::int32_t>>;
template class numeric<unsigned long, std::uint32_t, &to_number<std::uint32_t>>;
template class numeric<long long, std::int64_t, &to_number<std::int64_t>>;
template class numeric<unsigned long long, std::uint64_t, &to_number<std::uint64_t>>;
template class vnumeric<int, std::int32_t, &to_number<std::int32_t>>;
template class vnumeric<unsigned, std::uint32_t, &to_number<std::uint32_t>>;
template class vnumeric<long, std::int32_t, &to_number<std::int32_t>>;
template class vnumeric<unsigned long, std::uint32_t, &to_number<std::uint32_t>>;

void ttext::apply(const runtime::lstr_t& value, std::vector<std::string>& parsed) {
  // The whole value, commas included, replaces the text; a later occurrence replaces it again.
  static_cast<std::string*>(target)->assign(view_of(value));
  record(parsed, name, view_of(value));
}

void ttext::describe(std::string& out) {
  const auto& text = *static_cast<const std::string*>(target);
  if (text.empty()) {
    out += " (no value)";
    return;
  }
  out.append(" (value: ").append(text).append(")");
}

void vtext::apply(const runtime::lstr_t& value, std::vector<std::string>& parsed) {
  auto& items = *static_cast<std::vector<std::string>*>(target);
  if (!start_list(*this, items, value)) return;
  for_each_item(view_of(value), [&](std::string_view item) {
    items.emplace_back(item);
    record(parsed, name, item);
  });
}

void vtext::describe(std::string& out) {
  describe_list(out, *static_cast<const std::vector<std::string>*>(target),
                [](std::string& o, const std::string& item) { locals::append_quoted(o, item); });
}

void tbool::apply(const runtime::lstr_t& value, std::vector<std::string>& parsed) {
  const std::string_view v = view_of(value);
  bool& flag = *static_cast<bool*>(target);
  // An empty value, as from a bare "--flag", sets true; the matching is case-sensitive.
  if (v.empty() || v == "yes" || v == "on" || v == "true")
    flag = true;
  else if (v == "no" || v == "off" || v == "false")
    flag = false;
  else
    locals::raise(named("invalid boolean value for switch", name), value);
  // The record uses one spelling: "--flag=yes" and "--flag" both record "--flag=on".
  record(parsed, name, flag ? "on" : "off");
}

void tbool::describe(std::string& out) { out += *static_cast<const bool*>(target) ? " (value: yes)" : " (value: no)"; }

void taction::apply(const runtime::lstr_t& value, std::vector<std::string>& parsed) {
  // An action switch takes no value, so only "--name=something" can reach this with text; the
  // record is just "--name".
  if (value.length != 0) locals::raise(named("invalid value for switch", name), value);
  parsed.push_back("--" + name.to_string());
}

void taction::describe(std::string&) {}

}  // namespace impl

// Each overload builds the kind that matches its variable type; the switch keeps the variable's
// address, so the variable must stay alive for every parse.
#define KST_CMDLINE_CREATE(kind, target_type)                                                           \
  impl::rswitch create(const runtime::lstr_t& name, target_type& target, const action& act,             \
                       const runtime::lstr_t& help) {                                                   \
    return std::make_shared<impl::kind>(name, target, act, help);                                       \
  }

KST_CMDLINE_CREATE(tint, int)
KST_CMDLINE_CREATE(tuint, unsigned)
KST_CMDLINE_CREATE(tlong, long)
KST_CMDLINE_CREATE(tulong, unsigned long)
KST_CMDLINE_CREATE(tlonglong, long long)
KST_CMDLINE_CREATE(tulonglong, unsigned long long)
KST_CMDLINE_CREATE(ttext, std::string)
KST_CMDLINE_CREATE(vint, std::vector<int>)
KST_CMDLINE_CREATE(vuint, std::vector<unsigned>)
KST_CMDLINE_CREATE(vlong, std::vector<long>)
KST_CMDLINE_CREATE(vulong, std::vector<unsigned long>)
KST_CMDLINE_CREATE(vtext, std::vector<std::string>)
KST_CMDLINE_CREATE(tbool, bool)

#undef KST_CMDLINE_CREATE

impl::rswitch create(const runtime::lstr_t& name, const action& act, const runtime::lstr_t& help) {
  // Action switches hold no variable; their effect is the callback that the parser runs.
  return std::make_shared<impl::taction>(name, act, help);
}

}  // namespace runtime::cmdline
