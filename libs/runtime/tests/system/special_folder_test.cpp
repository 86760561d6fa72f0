/*
 * Checks get_special_folder_path_a and _w, which map a folder class, with flag bits, to a
 * directory under HOME or the XDG variables. SetUp points HOME at the scratch directory and unsets
 * the three XDG base variables, so each test sees only what it sets itself; error_of returns the
 * api_exception text, which names the class in hex.
 */
#include "runtime/system/special_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fs/fixture.h"

#include "runtime/exceptions/kinds.h"
#include "win32/shell_folders.h"

namespace {

namespace fs = std::filesystem;

// A home directory of its own, with the XDG variables cleared.
class SpecialFolder : public kst_test::scratch {
 protected:
  void SetUp() override {
    scratch::SetUp();
    home_ = dir_;
    setenv("HOME", home_.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
  }

  std::string error_of(int folder_class) {
    try {
      runtime::get_special_folder_path_a(folder_class);
    } catch (const exceptions_namespace::api_exception::shell& e) {
      return e.what();
    }
    return "no error";
  }

  std::string home_;
};

TEST_F(SpecialFolder, BaseDirectoriesAndCreation) {
  using runtime::get_special_folder_path_a;
  EXPECT_EQ(get_special_folder_path_a(win32::CSIDL_PROFILE), home_);
  // Without a flag a missing folder is an error; DONT_VERIFY returns the path without creating it,
  // and CREATE makes the directory with its parents.
  EXPECT_EQ(error_of(win32::CSIDL_LOCAL_APPDATA),
            "unable to get special folder location for class 0x1c because of "
            "The system cannot find the file specified.");
  EXPECT_EQ(get_special_folder_path_a(win32::CSIDL_LOCAL_APPDATA | win32::CSIDL_FLAG_DONT_VERIFY),
            home_ + "/.local/share");
  EXPECT_FALSE(fs::exists(home_ + "/.local"));
  EXPECT_EQ(get_special_folder_path_a(win32::CSIDL_LOCAL_APPDATA | win32::CSIDL_FLAG_CREATE), home_ + "/.local/share");
  EXPECT_TRUE(fs::is_directory(home_ + "/.local/share"));
  // STARTUP lands in .config/autostart and INTERNET_CACHE in .cache, both created here.
  EXPECT_EQ(get_special_folder_path_a(win32::CSIDL_STARTUP | win32::CSIDL_FLAG_CREATE), home_ + "/.config/autostart");
  EXPECT_EQ(get_special_folder_path_a(win32::CSIDL_INTERNET_CACHE | win32::CSIDL_FLAG_CREATE), home_ + "/.cache");
  EXPECT_EQ(runtime::get_special_folder_path_w(win32::CSIDL_APPDATA), std::wstring(home_.begin(), home_.end()) + L"/.config");

  // Absolute XDG variables win; relative ones are ignored.
  setenv("XDG_CONFIG_HOME", (home_ + "/cfg").c_str(), 1);
  setenv("XDG_CACHE_HOME", "relative/cache", 1);
  EXPECT_EQ(get_special_folder_path_a(win32::CSIDL_APPDATA | win32::CSIDL_FLAG_CREATE), home_ + "/cfg");
  EXPECT_EQ(get_special_folder_path_a(win32::CSIDL_INTERNET_CACHE), home_ + "/.cache");

  // A plain file where the folder should be cannot be created over.
  put(home_ + "/.config/autostart2", "");
  setenv("XDG_CONFIG_HOME", (home_ + "/.config/autostart2").c_str(), 1);
  EXPECT_NE(error_of(win32::CSIDL_STARTUP | win32::CSIDL_FLAG_CREATE).find("for class 0x8007 because of "),
            std::string::npos);
}

TEST_F(SpecialFolder, UserDirectories) {
  fs::create_directories(home_ + "/.config");
  // The entries show $HOME expanded, backslash-escaped quotes unescaped, an absolute path kept and
  // a relative one rejected.
  put(home_ + "/.config/user-dirs.dirs",
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n"
      "XDG_MUSIC_DIR=\"/srv/music\"\n"
      "XDG_VIDEOS_DIR=\"relative\"\n");
  using runtime::get_special_folder_path_a;
  const int dont_verify = win32::CSIDL_FLAG_DONT_VERIFY;
  EXPECT_EQ(get_special_folder_path_a(win32::CSIDL_DESKTOP | dont_verify), home_ + "/Schreibtisch");
  // DESKTOP and DESKTOPDIRECTORY both read XDG_DESKTOP_DIR.
  EXPECT_EQ(get_special_folder_path_a(win32::CSIDL_DESKTOPDIRECTORY | dont_verify), home_ + "/Schreibtisch");
  EXPECT_EQ(get_special_folder_path_a(win32::CSIDL_PERSONAL | dont_verify), home_ + "/My \"Docs\"");
  EXPECT_EQ(get_special_folder_path_a(win32::CSIDL_MYMUSIC | dont_verify), "/srv/music");
  EXPECT_EQ(get_special_folder_path_a(win32::CSIDL_MYVIDEO), home_);   // unusable entry: the home
  EXPECT_EQ(get_special_folder_path_a(win32::CSIDL_MYPICTURES), home_);  // no entry: the home

  fs::remove(home_ + "/.config/user-dirs.dirs");
  // Without the file the default name under HOME is used.
  EXPECT_EQ(get_special_folder_path_a(win32::CSIDL_DESKTOP | dont_verify), home_ + "/Desktop");
}

TEST_F(SpecialFolder, UnknownAndVirtualFolders) {
  // Unknown classes are rejected as bad parameters; DRIVES is accepted but has no file-system
  // path, so it fails at a later step.
  EXPECT_EQ(error_of(0x99), "unable to get special folder location for class 0x99 because of The parameter is incorrect.");
  EXPECT_EQ(error_of(0x0f), "unable to get special folder location for class 0x0f because of The parameter is incorrect.");
  EXPECT_EQ(error_of(win32::CSIDL_DRIVES),
            "unable to get path from id list for class 0x11 because of the folder has no file-system path");
}

}  // namespace
