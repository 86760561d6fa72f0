/*
 * Takes a discovery layer's connection text apart: it trims the blanks at the text's ends, cuts
 * the result into entries at blanks, and splits each entry at '@' into a server name and a client
 * spec.
 */
#include "layers/connect_entries.h"

#include <cctype>

namespace network::detail {

namespace {

bool is_blank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isspace(u) != 0 || std::isblank(u) != 0;
}

}  // namespace

std::string connect_spec(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  // Empty or all-blank text gives the default spec.
  return begin == end ? std::string("udp/ udp/[]") : text.substr(begin, end - begin);
}

std::vector<std::string> connect_entries(const std::string& spec) {
  // The list starts with one empty entry, so an empty spec yields one empty entry; only space and
  // tab cut, not newlines.
  std::vector<std::string> entries(1);
  for (const char c : spec) {
    if (std::isblank(static_cast<unsigned char>(c)) != 0) entries.emplace_back();
    else entries.back() += c;
  }
  return entries;
}

connect_entry_t split_connect_entry(const std::string& entry) {
  // Only the first '@' splits, so later ones stay in the spec.
  const std::size_t at = entry.find('@');
  if (at == std::string::npos) return {std::string(), entry};
  return {entry.substr(0, at), entry.substr(at + 1)};
}

}  // namespace network::detail
