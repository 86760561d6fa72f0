// Rights sets: a 64-bit value per numbered right (non-zero means on), exchanged as the text
// "<count> <right> <value> ..." in ascending right order, and written in a binary form of
// little-endian words (a 32-bit count, then 64-bit right and value pairs).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace rights {

class rights_t {
 public:
  // Sets a right; a new value for a right already set replaces it with a warning.
  void emplace(unsigned long long right, unsigned long long value);
  // True and the value when the right is in the set; `value` is untouched otherwise.
  bool value_of(unsigned long long right, unsigned long long& value) const;
  // Adds the entries of a text form (entries not in the text stay); parse_exception on a
  // malformed text, keeping the entries read before the error.
  void load(const std::string& text);
  // Append the text form and the binary form.
  void store(std::string& out) const;
  void binary(std::string& out) const;

  // The name of a right, or "#" and its number for one without a name.
  static std::string find_name(unsigned right);
  // The width of the name column in the log lines of load: the longest name.
  static unsigned max_name_length();

 private:
  std::map<unsigned long long, unsigned long long> entries_;
};

}  // namespace rights
