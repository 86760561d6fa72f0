// Reading of "@file" include files of the command line.
#pragma once

#include <string>

namespace runtime::cmdline {

// Replaces `content` with the whole file; throws a standard exception whose text says why
// the file could not be read.
void read_include_file(const std::string& name, std::string& content);

}  // namespace runtime::cmdline
