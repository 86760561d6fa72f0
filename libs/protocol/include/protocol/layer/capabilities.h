// What peers of the agent protocol say of themselves, and whether a connection is compressed
// and encrypted.
//
// capabilities is a set of flag words with a comma-separated text form ("FL:FLEET,CNAME:DNS");
// one set may be shared between threads. check_compress and check_crypt decide, from the local
// setting and the peer's flag, whether the channel is used; the caller then adds the filters.
//
//   bool use = false;
//   if (!network::proto::check_compress(peer_compresses, mine, use, name.c_str())) disconnect();
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "runtime/sync/spinlock.h"

namespace network::proto {

class capabilities {
 public:
  static constexpr char fl_nimbus[] = "FL:NIMBUS";
  static constexpr char fl_fleet[] = "FL:FLEET";
  static constexpr char cname_nbt[] = "CNAME:NBT";
  static constexpr char cname_dns[] = "CNAME:DNS";
  static constexpr char cname_fqdn[] = "CNAME:FQDN";

  // Flags compare byte for byte: case matters.
  // True when the flag was not there.
  bool add(const std::string& flag);
  bool has(const std::string& flag) const;
  bool has(const char* flag) const;
  // True when the flag was there.
  bool remove(const std::string& flag);
  // The set becomes the flags of the text form: the pieces between commas, empty ones left out,
  // blanks kept.
  void reset(const std::string& text);
  // The flags joined by commas, in no particular order; empty for an empty set.
  std::string to_string() const;

 private:
  struct hash_t {
    std::size_t operator()(const std::string& flag) const noexcept;
  };

  void fill(const std::string& text);

  std::unordered_set<std::string, hash_t> flags_;
  mutable runtime::syncers::spinlock lock_;
};

// The local setting of the compressed and of the encrypted channel.
enum compress_trafic_t : int { compress_no = 0, compress_yes = 1, compress_possible = 2, compress_error = 3 };
enum crypt_trafic_t : int { crypt_no = 0, crypt_yes = 1, crypt_possible = 2, crypt_error = 3 };

// Whether the channel is used: `peer` tells whether the peer uses it, `mine` is the local
// setting; `use` gets the decision and `name` (the connection's name) labels the log lines.
// False when the local setting demands the channel and the peer does not use it (`use` is left
// as it was); BUG_exception for a setting other than 0 to 2.
bool check_compress(bool peer, int mine, bool& use, const char* name);
bool check_crypt(bool peer, int mine, bool& use, const char* name);

// "no", "yes", "possible" in any case; any other text is the error value.
compress_trafic_t translate_compress(const char* text);
crypt_trafic_t translate_crypt(const char* text);
// "No", "Yes", "Possible", "Error"; "Unknown" for a value outside 0 to 3.
const char* translate_compress(int value);
const char* translate_crypt(int value);

}  // namespace network::proto
