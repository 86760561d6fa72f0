/*
 * Loads a whole command-line include file into a string, dropping whatever it held before.
 */
#include "cmdline/include_file.h"

#include "runtime/fs/memreader.h"

namespace runtime::cmdline {

void read_include_file(const std::string& name, std::string& content) {
  content.clear();
  read_file(str_memreader_t(content), name.c_str(), 0, read_whole_file);
}

}  // namespace runtime::cmdline
