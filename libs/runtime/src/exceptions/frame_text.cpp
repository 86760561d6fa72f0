/*
 * Turns one resolved frame into text for callstack printing and enumeration. When the symbol
 * layout file knows the frame, its symbols and source lines are shown with offsets relative to the
 * module base; otherwise the frame is described from the loader's resolution alone. Printed lines
 * start with a backslash for a frame's first line, with "at" on the innermost frame and "by" on
 * the others, and with a bar for continuation lines. Style flags add relative addresses or module
 * details.
 */
#include "exceptions/frame_text.h"

#include <cstdint>

#include "runtime/exceptions/demangle.h"
#include "runtime/text/format.h"
#include "runtime/text/number.h"

namespace exceptions::impl {

namespace {

using runtime::symbols::info_t;
using runtime::symbols::location_t;

std::string pointer_text(std::uintptr_t value) {
  std::string out;
  runtime::add_number_to_string(reinterpret_cast<const void*>(value), out, false, false);
  return out;
}

std::uintptr_t as_number(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// "+0x" and a - b in lower-case hexadecimal, or nothing when they are equal.
std::string offset_text(std::uintptr_t a, std::uintptr_t b) {
  if (a == b) return std::string();
  // For example, a 0x1010 and b 0x1000 give "+0x10".
  return runtime::d_format("+0x%llx", static_cast<unsigned long long>(static_cast<long long>(a - b)));
}

enum class line_kind { first, other };

std::string prefix(int indentation, int index, line_kind kind) {
  if (indentation < 0) indentation = 0;
  std::string out(static_cast<std::size_t>(indentation) + 2, ' ');
  out[static_cast<std::size_t>(indentation)] = kind == line_kind::first ? '\\' : '|';
  out += kind == line_kind::other ? "   " : index == 0 ? "at " : "by ";
  return out;
}

// Shows the absolute address, the module base, the module name and the relative offset; the offset
// is left off when it is 0.
std::string module_tail(const info_t& info, std::uintptr_t relative) {
  const std::uintptr_t base = as_number(info.base);
  return " (" + pointer_text(base + relative) + " " + pointer_text(base) + " " + info.module + offset_text(relative, 0) +
         ")";
}

std::string source_text(const location_t::line_t& line, std::uintptr_t relative) {
  return line.path + ":" + std::to_string(line.line) + offset_text(relative, line.address);
}

std::string symbol_text(const location_t::symbol_t& symbol, std::uintptr_t relative, frame_style_t style) {
  std::string out;
  // The relative address goes in front only without module details, since module_tail shows
  // addresses otherwise.
  if (style.with_address && !style.with_module) out += pointer_text(relative) + " ";
  return out + symbol.name + offset_text(relative, symbol.address);
}

bool has_content(const location_t* location) {
  return location != nullptr && (!location->symbols.empty() || !location->lines.empty());
}

void make_readable(location_t& location) {
  for (auto& symbol : location.symbols) symbol.name = readable_symbol(symbol.name);
}

}  // namespace

std::string readable_symbol(const std::string& name) {
  // Only decorated names go through the demangler: a plain C name such as "f" would
  // otherwise read as a type.
  if (name.compare(0, 2, "_Z") != 0) return name;
  runtime::demangle_t readable;
  readable.assign(name.c_str());
  return readable.name != nullptr ? std::string(readable.name) : name;
}

std::string frame_plain_text(const void* frame, const info_t& info, frame_style_t style) {
  const std::uintptr_t pc = as_number(frame);
  std::string out;
  // Loader resolution: the nearest exported symbol plus an offset, else the raw address.
  if (info.symbol != nullptr) {
    out = readable_symbol(info.symbol) + offset_text(pc, as_number(info.symbol_address));
  } else {
    out = pointer_text(pc);
  }
  if (info.module != nullptr) {
    if (style.with_module) {
      out += " (PC:" + pointer_text(pc) + " SYM:" + pointer_text(as_number(info.symbol_address)) +
             " MOD:" + pointer_text(as_number(info.base)) + " " + info.module + offset_text(pc, as_number(info.base)) + ")";
    } else {
      out += " ";
      out += info.module;
      // Without a symbol, the offset from the module base locates the frame instead.
      if (info.symbol == nullptr) out += offset_text(pc, as_number(info.base));
    }
  } else if (style.with_module) {
    out += " (no module)";
  }
  return out;
}

std::vector<std::string> frame_lines(const void* frame, const info_t& info, location_t* location, int index,
                                     int indentation, frame_style_t style) {
  std::vector<std::string> out;
  // Neither symbols nor lines are known, so one plain line is produced.
  if (!has_content(location)) {
    out.push_back(prefix(indentation, index, line_kind::first) + frame_plain_text(frame, info, style));
    return out;
  }
  make_readable(*location);
  // Symbol and line addresses from `location` are compared against this value, so those addresses
  // are module-relative.
  const std::uintptr_t relative = as_number(frame) - as_number(info.base);
  const auto& symbols = location->symbols;
  // No symbol, or a single symbol of 40 characters or fewer, fits everything on one line;
  // otherwise the frame spreads over several lines.
  if (symbols.empty() || (symbols.size() == 1 && symbols.front().name.size() <= 40)) {
    std::string line = prefix(indentation, index, line_kind::first);
    if (style.with_address && !style.with_module) line += pointer_text(relative) + " ";
    if (!symbols.empty()) line += symbols.front().name + offset_text(relative, symbols.front().address);
    for (const auto& source : location->lines) line += " " + source_text(source, relative);
    if (style.with_module) line += module_tail(info, relative);
    out.push_back(std::move(line));
    return out;
  }
  // The first symbol goes on the backslash line and later ones on bar lines, then all source lines
  // share one line, then the module tail.
  for (std::size_t i = 0; i < symbols.size(); ++i)
    out.push_back(prefix(indentation, index, i == 0 ? line_kind::first : line_kind::other) +
                  symbol_text(symbols[i], relative, style));
  if (!location->lines.empty()) {
    std::string line = prefix(indentation, index, line_kind::other);
    for (std::size_t i = 0; i < location->lines.size(); ++i) {
      if (i != 0) line += " ";
      line += source_text(location->lines[i], relative);
    }
    out.push_back(std::move(line));
  }
  if (style.with_module) out.push_back(prefix(indentation, index, line_kind::other) + module_tail(info, relative));
  return out;
}

std::vector<std::string> frame_texts(const void* frame, const info_t& info, location_t* location, frame_style_t style) {
  std::vector<std::string> out;
  // Unlike frame_lines, source lines alone are not enough here: a location without symbols falls
  // back to plain text.
  if (location == nullptr || location->symbols.empty()) {
    out.push_back(frame_plain_text(frame, info, style));
    return out;
  }
  make_readable(*location);
  const std::uintptr_t relative = as_number(frame) - as_number(info.base);
  for (const auto& symbol : location->symbols) out.push_back(symbol_text(symbol, relative, style));
  return out;
}

}  // namespace exceptions::impl
