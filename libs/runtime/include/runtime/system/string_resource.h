// Strings from a module's string table, with a default for strings that are missing.
//
// A module's string table lives in blocks of 16 strings: block (id / 16) + 1 holds the
// identifiers 16 * (block - 1) to 16 * (block - 1) + 15, each entry a 16-bit length and that
// many UTF-16 code units, an empty entry for a missing string. The blocks are registered in
// memory per module handle (null standing for the program's own module), either built from
// the strings or given as they are laid out; each block exists in one language.
#pragma once

#include <map>
#include <string>

#include "win32/types.h"

namespace runtime {

// The string `id` of `module` (null: the program's own module); `default_text` when the
// module has no such string or its entry is empty.
std::wstring load_string_w(unsigned int id, ::win32::HINSTANCE module, std::wstring default_text);
// The same for texts in the local code page.
std::string load_string(unsigned int id, ::win32::HINSTANCE module, std::string default_text);

namespace resources {
// Adds the strings to the module's table, building (or rebuilding) their blocks.
void register_string_table(::win32::HINSTANCE module, const std::map<unsigned int, std::wstring>& strings);
// Sets the block number `block` of the module as laid out in `units`.
void register_string_block(::win32::HINSTANCE module, unsigned int block, std::u16string units);
// Drops every block of the module.
void unregister_string_tables(::win32::HINSTANCE module);
}  // namespace resources

}  // namespace runtime
