// Where things are: the program's executable, the current, temporary and per-user
// directories, fresh temporary names, and the computer's name. These never fail: each has a
// fall-back ("." for directories, "unknown" for the name, empty for the executable), except
// temp_filename, which raises when it finds no free name.
#pragma once

#include <string>

namespace runtime {

// The full path of the program's executable; empty when the system cannot say.
template <class C>
std::basic_string<C> my_exe_name();
// The executable's directory, without the last separator; "." when there is none.
template <class C>
std::basic_string<C> my_exe_dir();

template <>
std::string my_exe_name<char>();
template <>
std::wstring my_exe_name<wchar_t>();
template <>
std::string my_exe_dir<char>();
template <>
std::wstring my_exe_dir<wchar_t>();

// The value of TEMP, else TMP, else TMPDIR, else "/tmp".
const char* temp_dir();

// The per-user base directory (LOCALAPPDATA, else the local application-data folder, made
// when missing), absolute with "/" separators; the directory "Halden Soft Fleetwatch" inside
// it is made too. The absolute current directory when no usable base exists.
std::string get_home_dir();

}  // namespace runtime

// The current directory with "/" separators and a trailing "/" ("./" when it cannot be read).
void get_current_dir(std::string& out);

// A name in the temporary directory (temp_dir) made of a fresh UUID, that names nothing at
// the moment of the call. The file is not created: create it exclusively (O_EXCL). Raises
// io_error_exception "unable to create temporary filename" when 100 candidates all exist,
// BUG_exception "GetTempPathW returns empty path" for an empty temporary directory.
std::wstring temp_filename();

// The computer's host name with every white-space character replaced by "_"; "unknown" when
// it cannot be read. machine_name gives it in the local code page.
std::wstring machine_name_w();
std::string machine_name();
