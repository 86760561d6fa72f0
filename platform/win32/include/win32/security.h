// Security identifiers, access lists, the process token and local memory of the Win32 model.
//
// The binary layouts are those the Win32 functions work on, so that code which walks access
// lists by their headers and sizes runs unchanged:
// - a SID: revision 1, the number N of sub-authorities, the 6-byte identifier authority
//   (big-endian), then N 32-bit sub-authorities;
// - an ACL: an 8-byte header (revision, pad, total size, entry count, pad) followed by
//   entries; each entry starts with a header (type, flags, size) followed by a 32-bit access
//   mask and the SID.
//
// The process token of this substitute lists the groups Everyone (S-1-1-0) and, as chosen by
// set_process_token (both on by default), INTERACTIVE (S-1-5-4) and Administrators
// (S-1-5-32-544). The service control manager grants access by the token's groups.
#pragma once

#include <cstddef>

#include "win32/types.h"

namespace win32 {

using PSID = void*;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
inline constexpr DWORD SECURITY_WORLD_RID = 0;
inline constexpr DWORD SECURITY_INTERACTIVE_RID = 4;
inline constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;

// Builds a SID of `count` (1 to 8) sub-authorities; free it with FreeSid.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
// Releases a SID of AllocateAndInitializeSid; returns null.
void* FreeSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
// The layout of both the allowing and the denying entry: the SID starts at SidStart.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  DWORD Mask;
  DWORD SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;

inline constexpr DWORD ACL_REVISION = 2;
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr DWORD MAXDWORD = 0xFFFFFFFF;

enum ACL_INFORMATION_CLASS { AclRevisionInformation = 1, AclSizeInformation = 2 };
struct ACL_SIZE_INFORMATION {
  DWORD AceCount;
  DWORD AclBytesInUse;
  DWORD AclBytesFree;
};

BOOL InitializeAcl(ACL* acl, DWORD length, DWORD revision);
BOOL GetAclInformation(ACL* acl, void* information, DWORD length, ACL_INFORMATION_CLASS kind);
// Add an entry at the end; an entry that does not fit fails with 1344.
BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid);
BOOL AddAccessDeniedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid);
// Inserts the entries of `list` (`length` bytes of whole entries) before entry `start`
// (MAXDWORD: at the end); 1344 when they do not fit.
BOOL AddAce(ACL* acl, DWORD revision, DWORD start, void* list, DWORD length);
BOOL GetAce(ACL* acl, DWORD index, void** ace);
BOOL DeleteAce(ACL* acl, DWORD index);

// Local memory: LPTR (LMEM_ZEROINIT) gives zeroed bytes. LocalFree returns null on success.
inline constexpr DWORD LMEM_FIXED = 0;
inline constexpr DWORD LMEM_ZEROINIT = 0x40;
inline constexpr DWORD LPTR = LMEM_FIXED | LMEM_ZEROINIT;
void* LocalAlloc(DWORD flags, std::size_t bytes);
void* LocalFree(void* memory);

// Security information of an object.
enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1, SE_SERVICE = 2 };
using SECURITY_INFORMATION = DWORD;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
// For SE_SERVICE the handle is a service handle (SC_HANDLE). The descriptor returned through
// `descriptor` holds the list `*dacl` points into (null for a service without a list); free
// it with LocalFree. Results are 0 or a Win32 error code.
DWORD GetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      ACL** dacl, ACL** sacl, void** descriptor);
DWORD SetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                      ACL* dacl, ACL* sacl);

// The process token.
inline constexpr DWORD TOKEN_QUERY = 0x0008;
enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenGroups = 2 };
struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};
HANDLE GetCurrentProcess();
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
// TokenGroups only; a buffer smaller than needed fails with 122 and the size in `*returned`.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* buffer, DWORD length, DWORD* returned);
BOOL CloseHandle(HANDLE object);

// Chooses the groups of the process token beside Everyone.
void set_process_token(bool interactive, bool administrator);
// Whether the token holds a group equal to `sid`.
bool token_has_group(PSID sid);

}  // namespace win32
