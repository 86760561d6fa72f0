// Minidumps of the whole process, for programs that want them (nothing in this system
// writes one).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace win {

// Told about each failed dump kind and the result: path, kind text, size in MiB.
using core_dump_progress_t = std::function<void(const std::string& path, const char* kind, std::uint64_t size)>;

// Writes a minidump of the process. Minidumps need the platform's debugging library, which
// does not exist here: the call raises api_exception "unable to load `dbdhelp' library
// because of ..." and leaves no file behind.
bool core_dump(const std::string& path, void* exception_pointers, void* exception_record,
               const core_dump_progress_t& progress);

}  // namespace win
