/*
 * Tests the readers of one-setting files, of the servers list and of the authorization file, and
 * how connection options are copied into an update request. The fixture writes each file into a
 * temporary directory and captures the log. Each check pairs the value left in the options with
 * the message the reader logged. The checks share one options object, so a case that depends on
 * the starting value sets it before the call. The protocol, mode and retry readers keep the
 * previous value on text they cannot parse, and log the reason.
 */
#include "server/repository/settings/settings_files.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "log_lines.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "server/repository/host/server.h"
#include "server/repository/update/update_req.h"
#include "temp_dir.h"

namespace server::repository::utils {
namespace {

// Each test gets a fresh directory and a fresh log capture.
class SettingsFiles : public ::testing::Test {
 protected:
  // The file of that name with the content.
  runtime::file_t file(const std::string& name, const std::string& content) {
    // The file is written before the handle is built, so it exists when a reader opens it. A
    // second call with the same name overwrites it, so ".proto" can be reused with new content.
    kst_testing::write_file(dir_ / name, content);
    return runtime::file_t(runtime::lstr_t(dir_ / name));
  }

  // Temporary directory where file() places every test file.
  kst_testing::temp_dir_t dir_;
  // Captures log output. has() matches a fragment of a message, and take() drains the captured
  // lines.
  testing::log_lines_t log_;
};

TEST_F(SettingsFiles, OneValueFilesAndTheirConversions) {
  connopts_t options;
  // The comment line, the blank line, the surrounding blanks and the trailing "# the one" are
  // dropped, leaving "SFTP". Upper case still selects sftp.
  load_connopts_proto(file(".proto", "# protocol\n\n   SFTP   # the one\n"), options);
  EXPECT_EQ(options.proto, network::net_proto::sftp);
  EXPECT_FALSE(log_.has("extra data"));
  // Set to another protocol so the next check proves the reader wrote sftp again.
  options.proto = network::net_proto::https;
  // Only the first value line counts. The later "ftp" is reported as extra data and does not
  // replace it.
  load_connopts_proto(file(".proto", "# protocol\n\n   SFTP   # the one\nftp\n"), options);
  EXPECT_EQ(options.proto, network::net_proto::sftp);
  EXPECT_TRUE(log_.has("Rest of protocol file \".proto\" contains extra data \"ftp\""));
  EXPECT_TRUE(log_.has("Update protocol <SFTP> loaded from file \".proto\""));
  // An unknown name leaves the earlier sftp in place.
  load_connopts_proto(file(".proto", "gopher"), options);
  EXPECT_EQ(options.proto, network::net_proto::sftp);
  // The reasons follow on lines of their own.
  EXPECT_TRUE(log_.has("Unable to parse protocol name \"gopher\" because of"));
  EXPECT_TRUE(log_.has("unknown proto name \"gopher\""));

  struct cdn_row_t {
    const char* content;
    bool cdn;
  };
  // Each row starts from cdn = true. off, no, 0 and unrecognised text such as "maybe" give false;
  // ON and Yes match in any case. An empty or comment-only file leaves true.
  for (const cdn_row_t& row : {cdn_row_t{"off", false}, {"no", false}, {"0", false}, {"maybe", false},
                               {"ON", true}, {"Yes", true}, {"1", true}, {"", true}, {"# only a comment\n", true}}) {
    options.cdn = true;
    load_connopts_cdn(file(".cdn-mode", row.content), options);
    EXPECT_EQ(options.cdn, row.cdn) << row.content;
  }

  struct retry_row_t {
    const char* content;
    int retries;
  };
  // Numbers take C prefixes: 0x10 is 16, and the leading zero makes 010 octal 8. -1 passes
  // through. Text, a value too large for int and an empty file all leave the preset 3.
  for (const retry_row_t& row : {retry_row_t{"0x10", 16}, {"010", 8}, {"-1", -1}, {"7", 7}, {"many", 3},
                                 {"99999999999", 3}, {"", 3}}) {
    options.max_retry = 3;
    load_connopts_max_retry(file(".max-retry", row.content), options);
    EXPECT_EQ(options.max_retry, row.retries) << row.content;
  }
  EXPECT_TRUE(log_.has("Unable to parse max entry value \"many\" because  of"));

  // Mode names match in any case. An unknown name keeps the previous mode and logs the reason.
  load_connopts_cert_mode(file(".cert-mode", "Custom"), options);
  EXPECT_EQ(options.cert_mode, network::cert_mode_t::custom);
  load_connopts_cert_mode(file(".cert-mode", "strict"), options);
  EXPECT_EQ(options.cert_mode, network::cert_mode_t::custom);
  EXPECT_TRUE(log_.has("Unable to parse certificate mode \"strict\" because of"));
  load_connopts_ssh_mode(file(".ssh-mode", "PUBKEY"), options);
  EXPECT_EQ(options.ssh_mode, network::ssh_mode_t::pubkey);
  load_connopts_ssh_mode(file(".ssh-mode", "key"), options);
  EXPECT_EQ(options.ssh_mode, network::ssh_mode_t::pubkey);
  EXPECT_TRUE(log_.has("Unable to parse SSH mode \"key\" because of"));

  // Path values lose the blanks around them and the line end.
  load_connopts_cert_file(file(".cert-file", "  /etc/ssl/bundle.pem  \n"), options);
  load_connopts_ssh_pubkey(file(".ssh-pubkey", "/keys/id.pub"), options);
  load_connopts_ssh_prikey(file(".ssh-prikey", "/keys/id"), options);
  EXPECT_EQ(options.cert_file, "/etc/ssl/bundle.pem");
  EXPECT_EQ(options.ssh_pubkey, "/keys/id.pub");
  EXPECT_EQ(options.ssh_prikey, "/keys/id");

  std::string url = "/update";
  // A file with only blank and comment lines leaves url as it was and logs that it was ignored.
  load_setting_file(file(".url", "\n# nothing here\n"), "URL", url);
  EXPECT_EQ(url, "/update");
  EXPECT_TRUE(log_.has("Empty URL file \".url\" ignored"));
  // The CR before the LF is stripped as well.
  load_setting_file(file(".url", "/mirror/upd\r\n"), "URL", url);
  EXPECT_EQ(url, "/mirror/upd");

  // A file that cannot be read is the caller's error.
  EXPECT_ANY_THROW(load_setting_file(runtime::file_t(runtime::lstr_t(dir_ / "missing")), "URL", url));
}

TEST_F(SettingsFiles, ServersAndAuthorization) {
  std::deque<std::string> servers;
  // One server per non-empty line, in file order. A port suffix stays part of the name, and the
  // trailing comment is dropped.
  load_servers_file(file(".servers", "# servers\nupd1.example.com\n\nupd2.example.com:8080  # backup\n"), servers);
  EXPECT_EQ(servers, (std::deque<std::string>{"upd1.example.com", "upd2.example.com:8080"}));
  EXPECT_TRUE(log_.has("Total 2 servers loaded from file \".servers\" <'upd1.example.com', 'upd2.example.com:8080'>"));
  // A separate deque, so its emptiness shows nothing was added.
  std::deque<std::string> none;
  load_servers_file(file(".servers", "# nobody\n"), none);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(log_.has("Empty servers file \".servers\" ignored"));

  auth_settings_t auth;
  // The first line is the mode and the second the user name, with its comment stripped. Everything
  // after that is the password, kept verbatim with its "#" and CR. Only the final line end is
  // removed.
  load_auth_file(file(".auth", "basic\n  user  # the name\nfirst # line\r\nsecond line\n"), auth);
  EXPECT_EQ(auth.mode, 0x10u);
  EXPECT_EQ(*auth.user, "user");
  EXPECT_EQ(*auth.password, "first # line\r\nsecond line");
  EXPECT_TRUE(log_.has("UPN authorization loaded from file \".auth\""));

  // With no password line the password becomes empty. The mode name "any" gives 1.
  load_auth_file(file(".auth", "any\nuser\n"), auth);  // an empty password
  EXPECT_EQ(auth.mode, 1u);
  EXPECT_EQ(*auth.password, "");

  // Without a user name line the mode drops to 0 and the missing name is logged.
  load_auth_file(file(".auth", "basic\n"), auth);
  EXPECT_EQ(auth.mode, 0u);
  EXPECT_TRUE(log_.has("Authorization file \".auth\" does not contain username"));

  // Preset to 1 to show that an unknown mode name clears it to 0, while user and password keep the
  // earlier values.
  auth.mode = 1;
  load_auth_file(file(".auth", "wizard\nother\nsecret\n"), auth);
  EXPECT_EQ(auth.mode, 0u);
  EXPECT_EQ(*auth.user, "user");  // user and password stay as they were
  EXPECT_TRUE(log_.has("Unable to load UPN authorization because of"));
  EXPECT_TRUE(log_.has("unknown http authorization mode \"wizard\""));

  auth.mode = 1;
  // A file of only blanks and comments is ignored and keeps mode 1, unlike the unknown-mode case.
  load_auth_file(file(".auth", "  \n# all comments\n"), auth);
  EXPECT_EQ(auth.mode, 1u);
  EXPECT_TRUE(log_.has("Empty authorization file \".auth\" ignored"));
  // The password never reaches the log.
  for (const std::string& line : log_.take()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST(ConnectionOptions, RequestsGetTheHostsBundles) {
  kst_testing::temp_dir_t dir;
  server_t::settings_t settings;
  settings.work_dir = dir / ".server";
  // The host's work directory lies in the temp dir, so the bundle paths below are built from it.
  server_t host(settings);
  update_req_t request("10-kstbases", host, nullptr);
  // A new request starts with rc 100. There is no public key file under the host's etc, so its
  // keys are empty.
  EXPECT_EQ(request.rc, 100);
  EXPECT_TRUE(request.keys.empty());  // no ".upub" in etc

  connopts_t options;
  options.cert_file = "/mine.pem";
  options.max_retry = 9;
  struct row_t {
    network::cert_mode_t mode;
    std::string bundle;
  };
  // any and custom keep the options' own file. valid takes the host's root bundle, and the kestrel
  // value takes its update bundle under etc. Every mode gets the root revocation list, and
  // max_retry is copied.
  for (const row_t& row : {row_t{network::cert_mode_t::any, "/mine.pem"},
                           {network::cert_mode_t::valid, dir / ".server/etc/http-root-certs.pem"},
                           {network::cert_mode_t::kestrel, dir / ".server/etc/http-update-certs.pem"},
                           {network::cert_mode_t::custom, "/mine.pem"}}) {
    options.cert_mode = row.mode;
    set_req_connopts(request, options);
    EXPECT_EQ(request.connopts.cert_file, row.bundle);
    EXPECT_EQ(request.connopts.cert_revoked, dir / ".server/etc/http-root-certs.clr");
    EXPECT_EQ(request.connopts.max_retry, 9);
  }

  // Equality leaves the retries out.
  connopts_t a, b;
  // a and b differ only in max_retry yet compare equal. Changing cdn then makes them unequal.
  b.max_retry = 7;
  EXPECT_TRUE(a == b);
  b.cdn = false;
  EXPECT_TRUE(a != b);
}

}  // namespace
}  // namespace server::repository::utils
