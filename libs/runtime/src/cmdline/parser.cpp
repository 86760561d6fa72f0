/*
 * Turns argv into file names by expanding "@file" items into their lines, then matching each dash
 * item against the registered switches by exact name or unique prefix and handing it its value.
 * The switches' apply calls fill the caller's variables and append to parsed, which
 * store_parsed_switches and reconstruct_command_line read back. taken keeps every expanded item
 * with the switch its value belonged to. Each parse resets that state and the switches' first_use
 * flags, so list switches start empty again.
 */
#include "runtime/cmdline/parser.h"

#include <algorithm>

#include "cmdline/include_file.h"
#include "cmdline/kinds.h"
#include "cmdline/locals.h"

namespace runtime::cmdline {

namespace {

constexpr unsigned max_include_depth = 8;
// Include files opened and lines read from them for one command line, so that includes that
// name each other many times over cannot multiply into an endless read.
constexpr unsigned max_include_files = 256;
constexpr unsigned max_included_lines = 65536;
constexpr uint32_t not_found = 0xFFFFFFFF;

struct included_t {
  unsigned files = 0;
  unsigned lines = 0;
};

// Appends the items of one argument text: itself, or the lines of the file it names.
// `included` counts what was read from include files so far.
void expand(std::vector<argument_t>& items, const runtime::lstr_t& text, unsigned depth, included_t& included) {
  // Argv items come in at depth 1 and each file's lines one level deeper, so an item found at
  // depth 9 raises.
  if (depth > max_include_depth) locals::raise("too deep command line include level", text);
  if (text.length == 0) return;
  // A lone "@" is an ordinary item, not an include.
  if (text.data[0] != '@' || text.length == 1) {
    items.push_back({text.to_string(), {}, 0});
    return;
  }
  if (++included.files > max_include_files) locals::raise("too many command line include files", text);
  const std::string file_name(text.data + 1, text.length - 1);
  std::string content;
  try {
    read_include_file(file_name, content);
  } catch (const std::exception& e) {
    // Read failures become parser errors carrying the read error's text and the file name.
    locals::raise(e.what(), file_name);
  }
  runtime::lstr_t rest(content);
  while (rest.length != 0) {
    const runtime::lstr_t line = rest.word('\n', false).trim();
    // Blank lines are skipped before the line limit is counted.
    if (line.length == 0) continue;
    if (++included.lines > max_included_lines) locals::raise("too many arguments in command line includes", text);
    expand(items, line, depth + 1, included);
  }
}

// Parsed texts and positional arguments are never empty, so a blank goes before every text
// but the first of `out`.
template <class Texts>
void append_quoted_joined(std::string& out, const Texts& texts) {
  for (const auto& text : texts) {
    if (!out.empty()) out += ' ';
    locals::append_quoted(out, text);
  }
}

}  // namespace

struct parser::data_t {
  std::vector<impl::rswitch> switches;
  std::vector<std::string> parsed;
  // Holds every argument after include expansion, each marked with the switch whose value it
  // holds.
  std::vector<argument_t> taken;
  std::string description;

  enum class found { none, one, ambiguous };

  // An exact name wins; otherwise a single switch whose name begins with the text.
  found lookup(const runtime::lstr_t& text, impl::swtch*& result) const {
    impl::swtch* candidate = nullptr;
    unsigned candidates = 0;
    for (const auto& s : switches) {
      // Example: with "verbose" and "version", "ver" is ambiguous and "verb" finds verbose; an
      // exact name wins even when it is also a prefix of other names.
      if (s->name.eq(text)) {
        result = s.get();
        return found::one;
      }
      if (s->name.starts(text)) {
        candidate = s.get();
        ++candidates;
      }
    }
    if (candidates == 1) {
      result = candidate;
      return found::one;
    }
    return candidates == 0 ? found::none : found::ambiguous;
  }
};

parser::parser(std::initializer_list<impl::rswitch> switches) : parser(runtime::lstr_t(), switches) {}

parser::parser(const runtime::lstr_t& description, std::initializer_list<impl::rswitch> switches)
    : data_(std::make_unique<data_t>()) {
  data_->switches.assign(switches.begin(), switches.end());
  data_->description = description.to_string();
  // Each pair is compared once, and a repeated name raises at construction.
  for (std::size_t i = 0; i < data_->switches.size(); ++i)
    for (std::size_t j = i + 1; j < data_->switches.size(); ++j)
      if (data_->switches[i]->name.eq(data_->switches[j]->name))
        locals::raise("duplicate switch definition", data_->switches[i]->name);
}

parser::~parser() = default;

file_names parser::parse(int argc, const char* const* argv) const {
  data_->parsed.clear();
  data_->taken.clear();
  // Resetting first_use makes each list switch clear its vector on its first value in this parse.
  for (const auto& s : data_->switches) s->first_use = 1;

  std::vector<argument_t>& items = data_->taken;
  included_t included;
  for (int i = 1; i < argc; ++i) expand(items, runtime::lstr_t(argv[i]), 1, included);

  file_names result;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& item = items[i].text;
    // Items are never empty, since expand drops empty texts, so front() has a character to read.
    if (item.front() != '-') {
      result.push_back(item);
      continue;
    }
    if (item == "--") {
      // Everything after "--" is a file name, dashes included.
      for (++i; i < items.size(); ++i) result.push_back(items[i].text);
      break;
    }
    runtime::lstr_t text(item);
    runtime::lstr_t::drop(text, '-');
    const uint32_t equals = text.find('=');
    const bool has_value = equals != not_found;
    runtime::lstr_t value;
    if (has_value) {
      // Example: "--level=3" splits into name "level" and value "3"; an empty value after "="
      // still counts as given.
      value = runtime::lstr_t(text.data + equals + 1, text.length - equals - 1);
      text.length = equals;
    }

    impl::swtch* sw = nullptr;
    data_t::found how = data_->lookup(text, sw);
    // When no switch has the full name, "--no-color" applies the boolean switch "color" with the
    // value "no", which sets it to false.
    if (how == data_t::found::none && value.length == 0 && text.starts("no-")) {
      impl::swtch* negated = nullptr;
      if (data_->lookup(runtime::lstr_t(text.data + 3, text.length - 3), negated) == data_t::found::one &&
          dynamic_cast<impl::tbool*>(negated) != nullptr) {
        sw = negated;
        how = data_t::found::one;
        value = "no";
      }
    }
    if (how == data_t::found::none) locals::raise("unknown switch", item);
    if (how == data_t::found::ambiguous) locals::raise("ambiguous switch", item);

    if (has_value) {
      items[i].value_of = sw->name;
      // value_at is the value's index in the item: for "--level=3", with both dashes dropped, 2 +
      // 5 + 1 = 8, the index of "3".
      items[i].value_at = static_cast<std::size_t>(text.data - item.data()) + equals + 1;
    } else if (sw->value_required != 0) {
      // The next item is taken as the value even if it begins with a dash.
      if (i + 1 >= items.size()) locals::raise("no value", item);
      items[++i].value_of = sw->name;
      value = items[i].text;
    }
    sw->apply(value, data_->parsed);
    // The action runs after apply, so it sees the variable already set.
    if (sw->act) sw->act(sw->name);
  }
  return result;
}

std::string parser::help(bool sorted) const {
  std::string out;
  if (!data_->description.empty()) out.append(data_->description).append("\n");

  std::vector<impl::swtch*> shown;
  std::size_t width = 0;
  for (const auto& s : data_->switches) {
    // Switches without help text are left out of the listing and of the width.
    if (s->help.length == 0) continue;
    shown.push_back(s.get());
    width = std::max<std::size_t>(width, s->name.length);
  }
  if (sorted)
    std::sort(shown.begin(), shown.end(),
              [](const impl::swtch* a, const impl::swtch* b) { return a->name.lt(b->name); });
  for (impl::swtch* s : shown) {
    // Names are padded to one column past the longest: with "a" and "level", "--a" gets 5 spaces
    // and "--level" gets 1.
    out.append("--").append(s->name.data, s->name.length).append(width + 1 - s->name.length, ' ');
    out.append(s->help.data, s->help.length);
    s->describe(out);
    out += '\n';
  }
  return out;
}

const std::vector<argument_t>& parser::taken_arguments() const { return data_->taken; }

void parser::store_parsed_switches(std::string& out) const {
  // Unlike the vector form below, this replaces what out held.
  out.clear();
  append_quoted_joined(out, data_->parsed);
}

void parser::store_parsed_switches(std::vector<std::string>& out) const {
  out.insert(out.end(), data_->parsed.begin(), data_->parsed.end());
}

std::string parser::reconstruct_command_line(const file_names& names) const {
  std::string out;
  // Switches come before file names, and all of them are quoted as locals::append_quoted does.
  append_quoted_joined(out, data_->parsed);
  append_quoted_joined(out, names);
  return out;
}

}  // namespace runtime::cmdline
