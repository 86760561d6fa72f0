/*
 * Converts protocol, certificate, SSH and HTTP authorization settings between their enum or bit
 * values and words, ignoring case on input. Each name table is indexed by the enum's value, so its
 * order must follow the enum. Printing an unknown value falls back to a prefixed number, while
 * parsing an unknown word raises a parse exception. Authorization modes are bit masks: 0 is none,
 * 1 any, 2 safe, and the words of k_auth_bits set higher bits that may be combined.
 */
#include "internet/http/settings.h"

#include <algorithm>
#include <iterator>

#include "internet/module/constants.h"
#include "runtime/exceptions/kinds.h"

namespace network {

namespace {

// Indexed by net_proto value; the prefix and port tables in talk.cpp use the same order.
const runtime::lstr_t* const k_proto_names[] = {&cons::lstr_HTTP, &cons::lstr_HTTPS, &cons::lstr_FTP,
                                                &cons::lstr_FTPS, &cons::lstr_SFTP,  &cons::lstr_SCP,
                                                &cons::lstr_FILE, &cons::lstr_SMB,   &cons::lstr_SMBS};
// Indexed by the cert_mode_t and ssh_mode_t values respectively.
const char* const k_cert_modes[] = {"any", "valid", "kestrel", "custom"};
const char* const k_ssh_modes[] = {"pwd", "pubkey"};

// The words of mode bits 4 and up, in the order they are printed.
struct auth_word_t {
  const char* word;
  unsigned long bit;
};
// Listed out of numeric order, so e.g. 0x280 prints as "ntlm ntlmwb" and 0x30 as "basic digest".
const auth_word_t k_auth_bits[] = {{"basic", 0x10},  {"digest", 0x20}, {"digestie", 0x100}, {"ntlm", 0x80},
                                   {"ntlmwb", 0x200}, {"negotiate", 0x40}, {"only", 0x8000}};

// E.g. value 7 over the four cert words gives "CERTMODE/#7"; negative values also take the prefix.
template <std::size_t N>
std::string word_or_number(const char* const (&words)[N], int value, const char* prefix) {
  if (value >= 0 && static_cast<std::size_t>(value) < N) return words[value];
  return prefix + std::to_string(value);
}

// Returns the index of the first case-insensitive match, or -1 so callers can raise with the
// original word.
template <std::size_t N>
int find_word(const char* const (&words)[N], const runtime::lstr_t& word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (word.ic_eq(runtime::lstr_t(words[i]))) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::string proto_name(net_proto proto) {
  const int value = static_cast<int>(proto);
  if (value >= 0 && value < static_cast<int>(std::size(k_proto_names))) return k_proto_names[value]->to_string();
  return "PROTO/#" + std::to_string(value);
}

// The name is compared with each table entry ignoring case; the matching index is the enum value.
net_proto proto_name(const runtime::lstr_t& name) {
  for (std::size_t i = 0; i < std::size(k_proto_names); ++i) {
    if (name.ic_eq(*k_proto_names[i])) return static_cast<net_proto>(i);
  }
  exceptions_namespace::parse_exception::raise("unknown proto name \"%.*s\"", static_cast<int>(name.length), name.data);
}

std::string cert_mode(cert_mode_t mode) { return word_or_number(k_cert_modes, static_cast<int>(mode), "CERTMODE/#"); }

cert_mode_t cert_mode(const runtime::lstr_t& word) {
  const int found = find_word(k_cert_modes, word);
  if (found < 0) {
    exceptions_namespace::parse_exception::raise("unknown cert mode \"%.*s\"", static_cast<int>(word.length), word.data);
  }
  return static_cast<cert_mode_t>(found);
}

std::string ssh_mode(ssh_mode_t mode) { return word_or_number(k_ssh_modes, static_cast<int>(mode), "SSHMODE/#"); }

ssh_mode_t ssh_mode(const runtime::lstr_t& word) {
  const int found = find_word(k_ssh_modes, word);
  if (found < 0) {
    exceptions_namespace::parse_exception::raise("unknown ssh mode \"%.*s\"", static_cast<int>(word.length), word.data);
  }
  return static_cast<ssh_mode_t>(found);
}

// Accepts space-separated words; an all-blank text means 0. Mechanism words may be combined, e.g.
// "basic ntlm" gives 0x90 and "basic basic" 0x10, but "any basic", "none none" or an unknown word
// raises.
unsigned long auth_mode(const runtime::lstr_t& text) {
  runtime::lstr_t rest = text.trim();
  if (rest.length == 0) return 0;
  int none = 0, any = 0, safe = 0;
  bool valid = true;
  unsigned long bits = 0;
  while (rest.length != 0) {
    const runtime::lstr_t word = rest.word(' ', false);
    runtime::lstr_t::drop(rest, runtime::consts::lstr_WS);
    if (word.ic_eq("none")) {
      ++none;
    } else if (word.ic_eq("any")) {
      ++any;
    } else if (word.ic_eq("safe")) {
      ++safe;
    } else {
      const auto* found = std::find_if(std::begin(k_auth_bits), std::end(k_auth_bits),
                                       [&](const auth_word_t& w) { return word.ic_eq(w.word); });
      if (found == std::end(k_auth_bits)) valid = false;
      else bits |= found->bit;
    }
  }
  // Each occurrence of none, any or safe counts once and all mechanism bits together count once,
  // so the total allows exactly one group.
  if (valid && none + any + safe + (bits != 0 ? 1 : 0) <= 1) {
    if (none != 0) return 0;
    if (any != 0) return 1;
    if (safe != 0) return 2;
    return bits;
  }
  exceptions_namespace::parse_exception::raise("unknown http authorization mode \"%.*s\"",
                                               static_cast<int>(text.length), text.data);
}

// Bits 0 and 1 take precedence over mechanism bits, e.g. 0x11 prints "any"; bits outside the table
// are not printed, so 0x4 gives an empty text.
std::string auth_mode(unsigned long bits) {
  if (bits == 0) return "none";
  if ((bits & 1) != 0) return "any";
  if ((bits & 2) != 0) return "safe";
  std::string text;
  for (const auth_word_t& w : k_auth_bits) {
    if ((bits & w.bit) == 0) continue;
    if (!text.empty()) text += ' ';
    text += w.word;
  }
  return text;
}

// SFTP and SCP count here too, so talk also compares certificate policies for them.
bool is_ssl_proto(net_proto proto) {
  switch (proto) {
    case net_proto::https:
    case net_proto::ftps:
    case net_proto::sftp:
    case net_proto::scp:
    case net_proto::smbs:
      return true;
    default:
      return false;
  }
}

}  // namespace network
