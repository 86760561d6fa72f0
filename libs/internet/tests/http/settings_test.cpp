/*
 * Checks the text forms of the transfer settings in both directions: protocol names, certificate
 * and SSH modes, HTTP authorisation modes as bit sets, and how those bits become libcurl's
 * CURLAUTH mask. Parsing ignores letter case and throws parse_exception::shell quoting the
 * rejected text. Printing an enum value that has no name gives a placeholder carrying its number
 * instead of throwing.
 */
#include "internet/http/settings.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "http/auth_mask.h"
#include "runtime/exceptions/kinds.h"

namespace {

using network::net_proto;

TEST(SettingWords, ProtocolNamesBothWays) {
  const char* names[] = {"HTTP", "HTTPS", "FTP", "FTPS", "SFTP", "SCP", "FILE", "SMB", "SMBS"};
  // Enum values 0 to 8 follow the order of names, so each index is checked as a round trip from
  // value to text and back.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(network::proto_name(static_cast<net_proto>(i)), names[i]);
    EXPECT_EQ(network::proto_name(runtime::lstr_t(names[i])), static_cast<net_proto>(i));
  }
  EXPECT_EQ(network::proto_name(runtime::lstr_t("sFtP")), net_proto::sftp);
  EXPECT_EQ(network::proto_name(static_cast<net_proto>(9)), "PROTO/#9");
  try {
    // The word is taken by its length: what follows it in memory is not part of the text.
    network::proto_name(runtime::lstr_t("gopherHTTP", 6));
    FAIL();
  } catch (const exceptions_namespace::parse_exception::shell& e) {
    EXPECT_STREQ(e.what(), "unknown proto name \"gopher\"");
  }
}

TEST(SettingWords, CertificateAndSshModes) {
  EXPECT_EQ(network::cert_mode(runtime::lstr_t("Valid")), network::cert_mode_t::valid);
  EXPECT_EQ(network::cert_mode(runtime::lstr_t("KESTREL")), network::cert_mode_t::kestrel);
  EXPECT_EQ(network::cert_mode(network::cert_mode_t::custom), "custom");
  EXPECT_EQ(network::cert_mode(static_cast<network::cert_mode_t>(7)), "CERTMODE/#7");
  EXPECT_THROW(network::cert_mode(runtime::lstr_t("strict")), exceptions_namespace::parse_exception::shell);
  EXPECT_EQ(network::ssh_mode(runtime::lstr_t("PubKey")), network::ssh_mode_t::pubkey);
  EXPECT_EQ(network::ssh_mode(network::ssh_mode_t::pwd), "pwd");
  EXPECT_EQ(network::ssh_mode(static_cast<network::ssh_mode_t>(-1)), "SSHMODE/#-1");
  try {
    network::ssh_mode(runtime::lstr_t("password"));
    FAIL();
  } catch (const exceptions_namespace::parse_exception::shell& e) {
    EXPECT_STREQ(e.what(), "unknown ssh mode \"password\"");
  }
}

TEST(SettingWords, AuthenticationModeTexts) {
  const struct {
    const char* text;
    unsigned long bits;
  } valid[] = {
      {"", 0},         {"  \t ", 0},    {"none", 0},        {" ANY ", 1},          {"safe", 2},
      {"basic ntlm", 0x90}, {"basic  digest", 0x30}, {"only basic", 0x8010}, {"DigestIE NTLMWB negotiate", 0x340},
  };
  // Words combine by OR: basic is 0x10, digest 0x20 and ntlm 0x80, so "basic ntlm" gives 0x90, and
  // "only" adds 0x8000. Blank text reads as none, and runs of spaces between words are allowed.
  for (const auto& c : valid) EXPECT_EQ(network::auth_mode(runtime::lstr_t(c.text)), c.bits) << c.text;
  // any, none and safe must stand alone, and a word may not repeat. Unknown words fail, and so
  // does a tab between words, although blanks with a tab alone are accepted. The message quotes
  // the whole text.
  for (const char* text : {"any basic", "none safe", "any any", "basic kerberos", "basic\tdigest"}) {
    try {
      network::auth_mode(runtime::lstr_t(text));
      ADD_FAILURE() << text;
    } catch (const exceptions_namespace::parse_exception::shell& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown http authorization mode \"") + text + "\"");
    }
  }
  EXPECT_EQ(network::auth_mode(0ul), "none");
  // The value 1 (any) and the value 2 (safe) print alone, dropping the basic bit 0x10. Other words
  // come out in a fixed order, whatever order they were parsed in.
  EXPECT_EQ(network::auth_mode(0x11ul), "any");
  EXPECT_EQ(network::auth_mode(0x12ul), "safe");
  EXPECT_EQ(network::auth_mode(0x230ul), "basic digest ntlmwb");
  EXPECT_EQ(network::auth_mode(0x83F0ul), "basic digest digestie ntlm ntlmwb negotiate only");
  // The value 4 matches no word and prints as empty text.
  EXPECT_EQ(network::auth_mode(4ul), "");
}

TEST(SettingWords, AuthenticationMaskOfTheTransferLibrary) {
  EXPECT_EQ(network::http::auth_mask(0), 0);
  EXPECT_EQ(network::http::auth_mask(1), static_cast<long>(CURLAUTH_ANY));
  EXPECT_EQ(network::http::auth_mask(2), static_cast<long>(CURLAUTH_ANYSAFE));
  EXPECT_EQ(network::http::auth_mask(0x8010), static_cast<long>(CURLAUTH_ONLY | CURLAUTH_BASIC));
  // Word order in the text does not matter: the parsed bit set maps bit by bit to the matching
  // CURLAUTH flags.
  EXPECT_EQ(network::http::auth_mask(network::auth_mode(runtime::lstr_t("digest negotiate ntlm digestie ntlmwb"))),
            static_cast<long>(CURLAUTH_DIGEST | CURLAUTH_NEGOTIATE | CURLAUTH_NTLM | CURLAUTH_DIGEST_IE |
                              CURLAUTH_NTLM_WB));
  // Bits 0 to 3 and 10 to 14 are dropped once other bits are set.
  EXPECT_EQ(network::http::auth_mask(0x7C13), static_cast<long>(CURLAUTH_BASIC));
}

TEST(SettingWords, TlsProtocols) {
  std::string tls;
  for (int i = 0; i < 9; ++i) {
    // is_ssl_proto is true for these five only; HTTP, FTP, FILE and SMB are false.
    if (network::is_ssl_proto(static_cast<net_proto>(i))) tls += network::proto_name(static_cast<net_proto>(i)) + " ";
  }
  EXPECT_EQ(tls, "HTTPS FTPS SFTP SCP SMBS ");
}

}  // namespace
