// Paths of the shell's special folders, by folder class number (win32::CSIDL_* values,
// optionally with win32::CSIDL_FLAG_CREATE or CSIDL_FLAG_DONT_VERIFY).
//
// The folders are the XDG base and user directories of the calling user:
//   CSIDL_PROFILE                         $HOME (else the password database's home)
//   CSIDL_APPDATA                         $XDG_CONFIG_HOME, default $HOME/.config
//   CSIDL_LOCAL_APPDATA                   $XDG_DATA_HOME, default $HOME/.local/share
//   CSIDL_INTERNET_CACHE                  $XDG_CACHE_HOME, default $HOME/.cache
//   CSIDL_STARTUP                         $XDG_CONFIG_HOME/autostart
//   CSIDL_DESKTOP, CSIDL_DESKTOPDIRECTORY XDG_DESKTOP_DIR, default $HOME/Desktop
//   CSIDL_PERSONAL                        XDG_DOCUMENTS_DIR, default $HOME
//   CSIDL_MYMUSIC                         XDG_MUSIC_DIR, default $HOME
//   CSIDL_MYPICTURES                      XDG_PICTURES_DIR, default $HOME
//   CSIDL_MYVIDEO                         XDG_VIDEOS_DIR, default $HOME
//   CSIDL_TEMPLATES                       XDG_TEMPLATES_DIR, default $HOME
// XDG_*_HOME values that are not absolute paths are ignored; XDG_*_DIR values come from
// $XDG_CONFIG_HOME/user-dirs.dirs. The virtual folders CSIDL_INTERNET, CSIDL_CONTROLS,
// CSIDL_PRINTERS, CSIDL_BITBUCKET, CSIDL_DRIVES and CSIDL_NETWORK exist but have no path.
//
// A folder that does not exist is an error unless CSIDL_FLAG_CREATE (create it with its
// parents) or CSIDL_FLAG_DONT_VERIFY is given. Errors raise api_exception:
// "unable to get special folder location for class 0x%02x because of %s" (unknown class,
// missing folder, no home directory) and "unable to get path from id list for class 0x%02x
// because of %s" (a folder without a path).
#pragma once

#include <string>

namespace runtime {

std::string get_special_folder_path_a(int folder_class);
std::wstring get_special_folder_path_w(int folder_class);

}  // namespace runtime
