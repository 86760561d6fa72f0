// The record of an administrator's message, carried as blank-separated tokens in versions
// '7' (8 items), '8' (9 items, with a time) and '9' (10 items, with a trailing plain word).
#pragma once

#include <string>

#include "runtime/time/timestamp.h"

struct admin_message_settings_t {
  // Parses a record; text_protocol_error on a malformed one.
  explicit admin_message_settings_t(const std::string& text);

  // Replace `out` by the record's text in the given version's form, or in its own.
  void store(std::string& out, char to_version) const;
  void store(std::string& out) const { store(out, version); }
  // Rewrites a record text in place to another version.
  static void to_version(char to_version, std::string& text);

  char version = '7';
  std::string item1, item2;
  std::string item3;   // "-" on the wire when empty
  bool item4 = false;  // "T" or "F"
  std::string item5, item6, item7;
  runtime::timestamp_t item8;  // versions 8 and 9; else the time the record was parsed
  std::string item9;           // version 9; written and read unquoted
};
