// Writes symbol layout files for tests. The SHA-256 trailer comes from coreutils' sha256sum,
// so that the reader's check is tested against an independent implementation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/run_program.h"

namespace test_support {

struct layout_t {
  struct line_t {
    std::uint32_t address;
    std::string file, directory;
    std::uint32_t line;
  };
  struct symbol_t {
    std::uint32_t address;
    std::string name;
  };
  struct module_t {
    std::string name;
    std::vector<line_t> lines;
    std::vector<symbol_t> symbols;
  };
  std::vector<module_t> modules;
};

// Where the writer put the parts that tests damage on purpose.
struct layout_offsets_t {
  std::uint32_t list = 0;                   // the module list (its count)
  std::vector<std::uint32_t> names;         // each module's name string
  std::vector<std::uint32_t> line_blocks;   // each module's line block (its count)
  std::vector<std::uint32_t> symbol_blocks; // each module's symbol block (its count)
  std::vector<std::uint32_t> symbol_names;  // the name string of every symbol, in order
};

inline void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

inline void set32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

inline std::uint32_t put_string(std::string& out, const std::string& text) {
  const auto at = static_cast<std::uint32_t>(out.size());
  out.push_back(static_cast<char>(text.size() & 0xFF));
  out.push_back(static_cast<char>(text.size() >> 8));
  out += text;
  return at;
}

// The file up to and including the module-list offset (no digest yet).
inline std::string layout_body(const layout_t& layout, layout_offsets_t* offsets = nullptr) {
  layout_offsets_t where;
  std::string out = "Sym1";
  struct placed_t {
    std::uint32_t name, lines, symbols;
  };
  std::vector<placed_t> placed;
  for (const auto& m : layout.modules) {
    placed_t p{};
    p.name = put_string(out, m.name);
    std::vector<std::uint32_t> files, dirs, names;
    for (const auto& l : m.lines) {
      files.push_back(put_string(out, l.file));
      dirs.push_back(put_string(out, l.directory));
    }
    for (const auto& s : m.symbols) names.push_back(put_string(out, s.name));
    p.lines = static_cast<std::uint32_t>(out.size());
    put32(out, static_cast<std::uint32_t>(m.lines.size()));
    for (std::size_t i = 0; i < m.lines.size(); ++i) {
      put32(out, m.lines[i].address);
      put32(out, files[i]);
      put32(out, dirs[i]);
      put32(out, m.lines[i].line);
    }
    p.symbols = static_cast<std::uint32_t>(out.size());
    put32(out, static_cast<std::uint32_t>(m.symbols.size()));
    for (std::size_t i = 0; i < m.symbols.size(); ++i) {
      put32(out, m.symbols[i].address);
      put32(out, names[i]);
    }
    placed.push_back(p);
    where.names.push_back(p.name);
    where.line_blocks.push_back(p.lines);
    where.symbol_blocks.push_back(p.symbols);
    where.symbol_names.insert(where.symbol_names.end(), names.begin(), names.end());
  }
  where.list = static_cast<std::uint32_t>(out.size());
  put32(out, static_cast<std::uint32_t>(placed.size()));
  for (const auto& p : placed) {
    put32(out, p.name);
    put32(out, p.lines);
    put32(out, p.symbols);
  }
  put32(out, where.list);
  if (offsets != nullptr) *offsets = where;
  return out;
}

// Writes `body` followed by its SHA-256.
inline bool write_sealed(const std::string& path, const std::string& body) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(body.data(), static_cast<std::streamsize>(body.size()));
    if (!f) return false;
  }
  const auto sum = run_program({"/usr/bin/sha256sum", path});
  if (sum.status != 0 || sum.output.size() < 64) return false;
  std::string digest;
  for (std::size_t i = 0; i < 64; i += 2) digest.push_back(static_cast<char>(std::stoi(sum.output.substr(i, 2), nullptr, 16)));
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f.write(digest.data(), static_cast<std::streamsize>(digest.size()));
  return static_cast<bool>(f);
}

inline bool write_layout(const std::string& path, const layout_t& layout) { return write_sealed(path, layout_body(layout)); }

}  // namespace test_support
