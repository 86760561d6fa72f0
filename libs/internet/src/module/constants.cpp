/*
 * Defines the shared length-counted strings for URL schemes, HTTP and mail header names and SMTP
 * words. Each length argument matches its literal's character count.
 */
#include "internet/module/constants.h"

namespace network::cons {

const runtime::lstr_t lstr_CRLF("\r\n", 2);
const runtime::lstr_t lstr_HTTPSlash("HTTP/", 5);
const runtime::lstr_t lstr_Identity("IDENTITY", 8);
// The separator set for splitting words: space, tab, LF and CR.
const runtime::lstr_t lstr_LWS(" \t\n\r", 4);

const runtime::lstr_t lstr_ProtoHTTP("http://", 7);
const runtime::lstr_t lstr_ProtoHTTPS("https://", 8);
const runtime::lstr_t lstr_ProtoFTP("ftp://", 6);
const runtime::lstr_t lstr_ProtoFTPS("ftps://", 7);
const runtime::lstr_t lstr_ProtoSFTP("sftp://", 7);
const runtime::lstr_t lstr_ProtoSCP("scp://", 6);
const runtime::lstr_t lstr_ProtoFILE("file://", 7);
const runtime::lstr_t lstr_ProtoSMB("smb://", 6);
const runtime::lstr_t lstr_ProtoSMBS("smbs://", 7);

const runtime::lstr_t lstr_HTTP("HTTP", 4);
const runtime::lstr_t lstr_HTTPS("HTTPS", 5);
const runtime::lstr_t lstr_FTP("FTP", 3);
const runtime::lstr_t lstr_FTPS("FTPS", 4);
const runtime::lstr_t lstr_SFTP("SFTP", 4);
const runtime::lstr_t lstr_SCP("SCP", 3);
const runtime::lstr_t lstr_FILE("FILE", 4);
const runtime::lstr_t lstr_SMB("SMB", 3);
const runtime::lstr_t lstr_SMBS("SMBS", 4);

const runtime::lstr_t lstr_TrEnc("Transfer-Encoding", 17);
const runtime::lstr_t lstr_ContentRange("Content-Range", 13);
// Marks the end of a URL's protocol. url_parts keeps it as part of proto.
const runtime::lstr_t lstr_proto_delim("://", 3);
const runtime::lstr_t lstr_form_urlencoded("application/x-www-form-urlencoded", 33);
const runtime::lstr_t lstr_cdn_location("X-Kestrel-Location", 18);
// Header prefixes include their ": ", so a value can be appended directly.
const runtime::lstr_t lstr_CT("Content-Type: ", 14);

const runtime::lstr_t lstr_From("From: ", 6);
const runtime::lstr_t lstr_To("To: ", 4);
const runtime::lstr_t lstr_Subj("Subject: ", 9);
const runtime::lstr_t lstr_XMailer("X-Mailer: ", 10);
const runtime::lstr_t lstr_MessageId("Message-Id: ", 12);
const runtime::lstr_t lstr_Date("Date: ", 6);
const runtime::lstr_t lstr_ComaSpace(", ", 2);
const runtime::lstr_t lstr_QUIT("QUIT\r\n", 6);
const runtime::lstr_t lstr_HELO("HELO", 4);
const runtime::lstr_t lstr_EHLO("EHLO", 4);
const runtime::lstr_t lstr_250("250", 3);
// The multi-line EHLO reply that announces AUTH, matched case-insensitively by the mail trace.
const runtime::lstr_t lstr_250mAUTH("250-AUTH", 8);
const runtime::lstr_t lstr_250sAUTH("250 AUTH", 8);
// The prefix of each login-options item, as in "AUTH=PLAIN;".
const runtime::lstr_t lstr_AUTH("AUTH=", 5);
const runtime::lstr_t lstr_PLAIN("PLAIN", 5);
const runtime::lstr_t lstr_LOGIN("LOGIN", 5);
const runtime::lstr_t lstr_CRAM_MD5("CRAM-MD5", 8);
const runtime::lstr_t lstr_DIGEST_MD5("DIGEST-MD5", 10);
const runtime::lstr_t lstr_NTLM("NTLM", 4);
// Starts each MIME boundary line. Repeated after the boundary, it also ends the closing one.
const runtime::lstr_t lstr_DoubleDash("--", 2);
const runtime::lstr_t lstr_CD("Content-Disposition: ", 21);
const runtime::lstr_t lstr_CTE("Content-Transfer-Encoding: ", 27);
// A whole header line, to which the mail code adds CR LF.
const runtime::lstr_t lstr_MimeVer("MIME-Version: 1.0", 17);

}  // namespace network::cons
