/*
 * Implements Win32 security calls over plain byte buffers. A SID is a revision byte, a
 * sub-authority count, six authority bytes and four bytes per sub-authority. An ACL is an ACL
 * header followed by entries that each begin with an ACE_HEADER giving their size. Each ACL call
 * first walks the entries with ace_offset, refuses a list whose sizes do not add up, then shifts
 * bytes in place. Tokens are heap objects whose addresses sit in a locked set shared by
 * OpenProcessToken, GetTokenInformation and CloseHandle. Failures return 0 with the code kept by
 * set_last_error.
 */
#include "win32/security.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "sid_bytes.h"
#include "win32/last_error.h"

namespace win32 {
namespace {

constexpr std::size_t k_acl_header = sizeof(ACL);
constexpr std::size_t k_ace_fixed = sizeof(ACE_HEADER) + sizeof(DWORD);  // header and mask
constexpr WORD k_max_acl = 0xFFFC;

// Returns 0 after storing the code, so every failing call here reports its reason through the
// thread's last error.
BOOL fail(std::uint32_t code) {
  set_last_error(code);
  return 0;
}

// ---- SIDs ---------------------------------------------------------------------------------

std::size_t sid_length(const BYTE* sid) { return 8 + 4 * static_cast<std::size_t>(sid[1]); }

// ---- ACLs ---------------------------------------------------------------------------------

// The offset of entry `index` (or, for index == count, of the end of the entries); 0 when the
// list is malformed.
std::size_t ace_offset(const ACL* acl, DWORD index) {
  const auto* bytes = reinterpret_cast<const BYTE*>(acl);
  std::size_t at = k_acl_header;
  for (DWORD i = 0; i < index; ++i) {
    // Stops at the first entry whose header or declared size would run past AclSize, or whose size
    // is smaller than a header and so would never advance.
    if (at + sizeof(ACE_HEADER) > acl->AclSize) return 0;
    ACE_HEADER h;
    std::memcpy(&h, bytes + at, sizeof(h));
    if (h.AceSize < sizeof(ACE_HEADER) || at + h.AceSize > acl->AclSize) return 0;
    at += h.AceSize;
  }
  return at;
}

bool acl_usable(const ACL* acl) {
  // A list is usable only when its header fits and all AceCount entries lie within AclSize; every
  // ACL call checks this before trusting the offsets.
  return acl != nullptr && acl->AclSize >= k_acl_header && ace_offset(acl, acl->AceCount) != 0;
}

BOOL add_entry(ACL* acl, DWORD revision, BYTE type, DWORD mask, PSID sid) {
  if (!acl_usable(acl) || revision != ACL_REVISION || !IsValidSid(sid)) return fail(ERROR_INVALID_PARAMETER_CODE);
  const std::size_t sid_size = sid_length(static_cast<const BYTE*>(sid));
  // The entry is the header, the four-byte mask and the SID: a SID with one sub-authority is 12
  // bytes, so with a four-byte header the entry is 20 bytes.
  std::vector<BYTE> ace(k_ace_fixed + sid_size);
  ACE_HEADER h{type, 0, static_cast<WORD>(ace.size())};
  std::memcpy(ace.data(), &h, sizeof(h));
  std::memcpy(ace.data() + sizeof(h), &mask, sizeof(mask));
  std::memcpy(ace.data() + k_ace_fixed, sid, sid_size);
  // AddAce clamps the MAXDWORD start to AceCount, so the entry goes after the existing ones.
  return AddAce(acl, revision, MAXDWORD, ace.data(), static_cast<DWORD>(ace.size()));
}

// ---- the process token --------------------------------------------------------------------

std::atomic<bool> g_interactive{true};
// Both flags start true, so until set_process_token is called a token reports all three groups.
std::atomic<bool> g_administrator{true};

std::vector<std::vector<BYTE>> token_groups() {
  std::vector<std::vector<BYTE>> groups;
  // The world group is reported whatever the flags say.
  groups.push_back(make_sid(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}));
  if (g_interactive) groups.push_back(make_sid(SECURITY_NT_AUTHORITY, {SECURITY_INTERACTIVE_RID}));
  if (g_administrator)
    groups.push_back(make_sid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}));
  return groups;
}

struct token_t {
  DWORD access;
};

std::mutex g_tokens_lock;
// Holds the address of each open token; a handle is accepted only while it is in the set, which
// g_tokens_lock guards.
std::unordered_set<void*> g_tokens;

}  // namespace

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (authority == nullptr || sid == nullptr || count == 0 || count > 8) return fail(ERROR_INVALID_PARAMETER_CODE);
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  // Two sub-authorities give 8 + 4 * 2 = 16 bytes; FreeSid releases the buffer with free.
  auto* bytes = static_cast<BYTE*>(std::malloc(8 + 4 * count));
  if (bytes == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY_CODE);
  bytes[0] = 1;
  bytes[1] = count;
  std::memcpy(bytes + 2, authority->Value, 6);
  std::memcpy(bytes + 8, subs, 4 * count);
  *sid = bytes;
  return 1;
}

void* FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

BOOL IsValidSid(PSID sid) {
  const auto* b = static_cast<const BYTE*>(sid);
  // Only the revision byte and a count of at most 15 are checked, which caps the length the other
  // calls compute at 8 + 4 * 15 = 68 bytes.
  return b != nullptr && b[0] == 1 && b[1] <= 15;
}

DWORD GetLengthSid(PSID sid) {
  return IsValidSid(sid) ? static_cast<DWORD>(sid_length(static_cast<const BYTE*>(sid))) : 0;
}

BOOL EqualSid(PSID a, PSID b) {
  if (!IsValidSid(a) || !IsValidSid(b)) return fail(ERROR_INVALID_PARAMETER_CODE);
  const std::size_t n = sid_length(static_cast<const BYTE*>(a));
  // Clearing the last error lets a caller tell a mismatch (0 with no error) from invalid input (0
  // with the parameter error).
  set_last_error(0);
  return n == sid_length(static_cast<const BYTE*>(b)) && std::memcmp(a, b, n) == 0 ? 1 : 0;
}

BOOL InitializeAcl(ACL* acl, DWORD length, DWORD revision) {
  if (acl == nullptr || length < k_acl_header || length > k_max_acl || revision != ACL_REVISION)
    return fail(ERROR_INVALID_PARAMETER_CODE);
  acl->AclRevision = static_cast<BYTE>(revision);
  acl->Sbz1 = 0;
  // The size is rounded down to a multiple of four: a length of 30 gives an AclSize of 28.
  acl->AclSize = static_cast<WORD>(length & ~DWORD{3});
  acl->AceCount = 0;
  acl->Sbz2 = 0;
  return 1;
}

BOOL GetAclInformation(ACL* acl, void* information, DWORD length, ACL_INFORMATION_CLASS kind) {
  if (!acl_usable(acl) || information == nullptr) return fail(ERROR_INVALID_PARAMETER_CODE);
  if (kind != AclSizeInformation || length < sizeof(ACL_SIZE_INFORMATION)) return fail(ERROR_INVALID_PARAMETER_CODE);
  ACL_SIZE_INFORMATION info;
  info.AceCount = acl->AceCount;
  info.AclBytesInUse = static_cast<DWORD>(ace_offset(acl, acl->AceCount));
  // With an AclSize of 64 and 28 bytes in use, 36 bytes are reported free.
  info.AclBytesFree = acl->AclSize - info.AclBytesInUse;
  std::memcpy(information, &info, sizeof(info));
  return 1;
}

BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid) {
  return add_entry(acl, revision, ACCESS_ALLOWED_ACE_TYPE, mask, sid);
}

BOOL AddAccessDeniedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid) {
  return add_entry(acl, revision, ACCESS_DENIED_ACE_TYPE, mask, sid);
}

BOOL AddAce(ACL* acl, DWORD revision, DWORD start, void* list, DWORD length) {
  if (!acl_usable(acl) || list == nullptr || revision != ACL_REVISION) return fail(ERROR_INVALID_PARAMETER_CODE);
  // Count the whole entries of the list.
  const auto* src = static_cast<const BYTE*>(list);
  DWORD count = 0;
  // The list must be an exact run of whole entries; an entry smaller than a header or running past
  // length fails before the ACL is touched, and a length of 0 adds nothing.
  for (std::size_t at = 0; at < length; ++count) {
    ACE_HEADER h;
    if (at + sizeof(h) > length) return fail(ERROR_INVALID_PARAMETER_CODE);
    std::memcpy(&h, src + at, sizeof(h));
    if (h.AceSize < sizeof(h) || at + h.AceSize > length) return fail(ERROR_INVALID_PARAMETER_CODE);
    at += h.AceSize;
  }
  const std::size_t used = ace_offset(acl, acl->AceCount);
  // 40 bytes in use plus a 20-byte list fit an AclSize of 64 but not one of 56.
  if (used + length > acl->AclSize) return fail(ERROR_ALLOTTED_SPACE_EXCEEDED_CODE);
  const DWORD index = start > acl->AceCount ? acl->AceCount : start;
  auto* bytes = reinterpret_cast<BYTE*>(acl);
  const std::size_t at = ace_offset(acl, index);
  std::memmove(bytes + at + length, bytes + at, used - at);
  std::memcpy(bytes + at, src, length);
  acl->AceCount = static_cast<WORD>(acl->AceCount + count);
  return 1;
}

BOOL GetAce(ACL* acl, DWORD index, void** ace) {
  if (!acl_usable(acl) || ace == nullptr || index >= acl->AceCount) return fail(ERROR_INVALID_PARAMETER_CODE);
  *ace = reinterpret_cast<BYTE*>(acl) + ace_offset(acl, index);
  return 1;
}

BOOL DeleteAce(ACL* acl, DWORD index) {
  if (!acl_usable(acl) || index >= acl->AceCount) return fail(ERROR_INVALID_PARAMETER_CODE);
  auto* bytes = reinterpret_cast<BYTE*>(acl);
  const std::size_t at = ace_offset(acl, index);
  const std::size_t next = ace_offset(acl, index + 1);
  const std::size_t used = ace_offset(acl, acl->AceCount);
  // The later entries move down over the deleted one and the freed bytes at the end are zeroed.
  std::memmove(bytes + at, bytes + next, used - next);
  std::memset(bytes + used - (next - at), 0, next - at);
  acl->AceCount = static_cast<WORD>(acl->AceCount - 1);
  return 1;
}

void* LocalAlloc(DWORD flags, std::size_t bytes) {
  // A request for zero bytes still allocates one byte.
  void* p = (flags & LMEM_ZEROINIT) != 0 ? std::calloc(1, bytes == 0 ? 1 : bytes) : std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) set_last_error(ERROR_NOT_ENOUGH_MEMORY_CODE);
  return p;
}

void* LocalFree(void* memory) {
  std::free(memory);
  return nullptr;
}

HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  if (process != GetCurrentProcess() || token == nullptr) return fail(ERROR_INVALID_HANDLE_CODE);
  auto* t = new token_t{access};
  std::lock_guard<std::mutex> guard(g_tokens_lock);
  g_tokens.insert(t);
  *token = t;
  return 1;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* buffer, DWORD length, DWORD* returned) {
  {
    std::lock_guard<std::mutex> guard(g_tokens_lock);
    // The handle is checked and read under the lock so that a concurrent CloseHandle cannot delete
    // the token in between.
    if (g_tokens.count(token) == 0) return fail(ERROR_INVALID_HANDLE_CODE);
    if ((static_cast<token_t*>(token)->access & TOKEN_QUERY) == 0) return fail(ERROR_ACCESS_DENIED_CODE);
  }
  if (kind != TokenGroups || returned == nullptr) return fail(ERROR_INVALID_PARAMETER_CODE);
  const auto groups = token_groups();
  // The buffer holds TOKEN_GROUPS with one SID_AND_ATTRIBUTES per group, then the SID bytes those
  // entries point into; SIDs of 12, 12 and 16 bytes add 40 to the head.
  const std::size_t head = offsetof(TOKEN_GROUPS, Groups) + groups.size() * sizeof(SID_AND_ATTRIBUTES);
  std::size_t total = head;
  for (const auto& g : groups) total += g.size();
  *returned = static_cast<DWORD>(total);
  if (buffer == nullptr || length < total) return fail(ERROR_INSUFFICIENT_BUFFER_CODE);
  auto* bytes = static_cast<BYTE*>(buffer);
  static_cast<TOKEN_GROUPS*>(buffer)->GroupCount = static_cast<DWORD>(groups.size());
  auto* entries = reinterpret_cast<SID_AND_ATTRIBUTES*>(bytes + offsetof(TOKEN_GROUPS, Groups));
  std::size_t at = head;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::memcpy(bytes + at, groups[i].data(), groups[i].size());
    entries[i].Sid = bytes + at;
    entries[i].Attributes = 7;  // mandatory, enabled by default, enabled
    at += groups[i].size();
  }
  return 1;
}

BOOL CloseHandle(HANDLE object) {
  std::lock_guard<std::mutex> guard(g_tokens_lock);
  if (g_tokens.erase(object) == 0) return fail(ERROR_INVALID_HANDLE_CODE);
  delete static_cast<token_t*>(object);
  return 1;
}

std::vector<BYTE> make_sid(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<DWORD> subs) {
  std::vector<BYTE> sid(8 + 4 * subs.size());
  sid[0] = 1;
  sid[1] = static_cast<BYTE>(subs.size());
  std::memcpy(&sid[2], authority.Value, 6);
  std::size_t at = 8;
  for (DWORD s : subs) {
    std::memcpy(&sid[at], &s, 4);
    at += 4;
  }
  return sid;
}

void set_process_token(bool interactive, bool administrator) {
  g_interactive = interactive;
  g_administrator = administrator;
}

// Compares the SID byte for byte with each group the token reports now, so the answer follows
// set_process_token.
bool token_has_group(PSID sid) {
  if (!IsValidSid(sid)) return false;
  const auto* b = static_cast<const BYTE*>(sid);
  for (const auto& g : token_groups())
    if (g.size() == sid_length(b) && std::memcmp(g.data(), b, g.size()) == 0) return true;
  return false;
}

}  // namespace win32
