// Text constants of the internet clients.
#pragma once

#include "runtime/text/lstr.h"

namespace network::cons {

extern const runtime::lstr_t lstr_CRLF;
extern const runtime::lstr_t lstr_HTTPSlash;  // "HTTP/"
extern const runtime::lstr_t lstr_Identity;   // "IDENTITY"
extern const runtime::lstr_t lstr_LWS;        // blank, tab, LF, CR

// Scheme prefixes of network::net_proto, in its order.
extern const runtime::lstr_t lstr_ProtoHTTP;
extern const runtime::lstr_t lstr_ProtoHTTPS;
extern const runtime::lstr_t lstr_ProtoFTP;
extern const runtime::lstr_t lstr_ProtoFTPS;
extern const runtime::lstr_t lstr_ProtoSFTP;
extern const runtime::lstr_t lstr_ProtoSCP;
extern const runtime::lstr_t lstr_ProtoFILE;
extern const runtime::lstr_t lstr_ProtoSMB;
extern const runtime::lstr_t lstr_ProtoSMBS;

// Name words of network::net_proto, in its order.
extern const runtime::lstr_t lstr_HTTP;
extern const runtime::lstr_t lstr_HTTPS;
extern const runtime::lstr_t lstr_FTP;
extern const runtime::lstr_t lstr_FTPS;
extern const runtime::lstr_t lstr_SFTP;
extern const runtime::lstr_t lstr_SCP;
extern const runtime::lstr_t lstr_FILE;
extern const runtime::lstr_t lstr_SMB;
extern const runtime::lstr_t lstr_SMBS;

extern const runtime::lstr_t lstr_TrEnc;                // "Transfer-Encoding"
extern const runtime::lstr_t lstr_ContentRange;         // "Content-Range"
extern const runtime::lstr_t lstr_proto_delim;          // "://"
extern const runtime::lstr_t lstr_form_urlencoded;      // "application/x-www-form-urlencoded"
extern const runtime::lstr_t lstr_cdn_location;         // "X-Kestrel-Location"
extern const runtime::lstr_t lstr_CT;                   // "Content-Type: "

// The mailer's.
extern const runtime::lstr_t lstr_From;         // "From: "
extern const runtime::lstr_t lstr_To;           // "To: "
extern const runtime::lstr_t lstr_Subj;         // "Subject: "
extern const runtime::lstr_t lstr_XMailer;      // "X-Mailer: "
extern const runtime::lstr_t lstr_MessageId;    // "Message-Id: "
extern const runtime::lstr_t lstr_Date;         // "Date: "
extern const runtime::lstr_t lstr_ComaSpace;    // ", "
extern const runtime::lstr_t lstr_QUIT;         // "QUIT" CR LF
extern const runtime::lstr_t lstr_HELO;         // "HELO"
extern const runtime::lstr_t lstr_EHLO;         // "EHLO"
extern const runtime::lstr_t lstr_250;          // "250"
extern const runtime::lstr_t lstr_250mAUTH;     // "250-AUTH"
extern const runtime::lstr_t lstr_250sAUTH;     // "250 AUTH"
extern const runtime::lstr_t lstr_AUTH;         // "AUTH="
extern const runtime::lstr_t lstr_PLAIN;        // "PLAIN"
extern const runtime::lstr_t lstr_LOGIN;        // "LOGIN"
extern const runtime::lstr_t lstr_CRAM_MD5;     // "CRAM-MD5"
extern const runtime::lstr_t lstr_DIGEST_MD5;   // "DIGEST-MD5"
extern const runtime::lstr_t lstr_NTLM;         // "NTLM"
extern const runtime::lstr_t lstr_DoubleDash;   // "--"
extern const runtime::lstr_t lstr_CD;           // "Content-Disposition: "
extern const runtime::lstr_t lstr_CTE;          // "Content-Transfer-Encoding: "
extern const runtime::lstr_t lstr_MimeVer;      // "MIME-Version: 1.0"

}  // namespace network::cons
