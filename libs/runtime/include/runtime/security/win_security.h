// Security helpers: privileges, owners and accounts as text, security identifiers (SIDs) as
// text, and the administrator-rights test.
//
// Here accounts are the password and group databases: an owner reads "user:group" (the
// numeric id where a database has no name), and administrator rights mean an effective user
// id of 0. Privileges need no adjustment, so enabling one succeeds without doing anything.
// A SID in byte form is byte 0 the revision, byte 1 the number N of sub-authorities, bytes 2
// to 7 the identifier authority (48-bit big-endian), then N little-endian 32-bit
// sub-authorities. Texts are in the local code page.
#pragma once

#include <string>

namespace win::security {

// The pseudo handle of the calling process, and of its own token, wherever one is taken.
void* current_process() noexcept;

void enable_priviledge(const char* name);
void enable_priviledge_wide(const wchar_t* name);
void enable_token_priviledge_wide(void* token, const wchar_t* name);

// With `process_flag` 0: the owner and group of the open file whose descriptor the handle
// carries; otherwise the user and primary group of the process behind the handle. Empty when
// they cannot be read.
std::string get_owner(void* handle, int process_flag);
// The account names of two SIDs (owner or user, then group), either may be null, joined by
// ":" when both give text.
std::string format_SID_pair(void* first, void* second);
// "S-1-<authority>-<sub-authority>..."; empty for a SID that is not valid (revision other
// than 1 or more than 15 sub-authorities).
std::string sid_to_str(void* sid);

bool process_has_admin_rights(void* process);
bool token_has_admin_rights(void* token);

}  // namespace win::security
