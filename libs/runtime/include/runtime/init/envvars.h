// The process environment, and the variables file that sets variables for the whole process
// while the library loads.
//
// The file ("envvars.conf" in the "etc" directory beside the program's directory, or the
// file that KSTCSD_ENVVAR_FILE names) holds lines NAME=VALUE: blanks around the name and the
// value are dropped, "#" starts a comment anywhere, and there is no quoting. A file that
// other users could change (writable by group or others, or owned by neither the user nor
// root) is refused as a whole.
#pragma once

#include <string>

#include "runtime/text/lstr.h"

namespace runtime::envvars {

// Whether the variables file was applied at load.
extern bool vars_set;

// The variable's value from the live environment, or `default_value` when it is absent.
const char* get(const char* name, const char* default_value);
// Sets the variable for this process and its children; an empty value removes it.
void set(const char* name, const char* value);
// The environment array (NAME=VALUE entries, null-terminated).
char** pointer();
// Where the variables file is looked for.
std::string file_name();
// Applies the variables file; true when it was opened and read to its end. Never raises.
bool set_from_file();
// Applies one line of a variables file.
void parse_line(lstr_t line);
// Logs under `code` where the variables came from, how many there are and each of them: the
// name always, the value only where it cannot hold a secret.
void print(unsigned code);

}  // namespace runtime::envvars
