// Small text functions of messages and traces: printable dumps of binary data, white-space
// tests and trimming, a word counter, a hexadecimal digit reader, random strings, and the
// English plural and verb forms of counted messages ("Total %u environment variable%s found").
#pragma once

#include <cstddef>
#include <string>

// "<length>b=?ASCII?Q?<bytes>?=": "=" doubled, bytes below 32 and above 126 as "=" and two
// upper-case hexadecimal digits, the others as they are.
std::string dump_mem(const void* data, std::size_t length);
// Two hexadecimal digits per byte, high half first.
std::string hex_dump_just_mem(const void* data, std::size_t length, bool upper_case);
// The length (8 upper-case hexadecimal digits, or decimal), a blank, then hex_dump_just_mem.
std::string hex_dump_mem(const void* data, std::size_t length, bool length_in_hex, bool upper_case);
// Replaces every white-space byte (the C library's test) by "_".
void decorate_spaces(char* buffer, std::size_t length);

// White space here: tab, line feed, vertical tab, form feed, carriage return and blank.
template <class C>
void trim_string(std::basic_string<C>& text);
extern template void trim_string<char>(std::string& text);
// The first or the last character is white space.
bool need_trim_string(const std::string& text);

// 0 for an empty text, else the number of separators plus one.
std::size_t how_words(const std::string& text, char separator);
// The value of a hexadecimal digit, -1 for any other byte.
int from_hex_dig(unsigned char c);
// Appends random letters and digits: as many as the bounds when they are equal, else from
// the smaller bound up to one less than the larger; nothing when the larger is 0.
void random_string(std::string& text, int first_bound, int second_bound);

namespace grammar_n {
extern const char* const str_s;      // "s"
extern const char* const str_empty;  // ""
extern const char* const str_was;
extern const char* const str_were;
extern const char* const str_is;
extern const char* const str_are;
extern const char* const str_has;
extern const char* const str_have;
extern const char* const str_y;
extern const char* const str_ies;
}  // namespace grammar_n

namespace runtime {
// `singular` when the count is exactly 1, `plural` otherwise.
template <class N>
const char* plural_suffix(const N& count, const char* plural, const char* singular) {
  return count == 1 ? singular : plural;
}
}  // namespace runtime
