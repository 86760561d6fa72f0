/*
 * Checks dynamic_library_t and its module cache, judging load state by asking dlopen with
 * RTLD_NOLOAD rather than trusting the object. SetUp copies the built test library into the
 * scratch directory under three names, so each test can watch separate modules load and unload.
 * TearDown turns the cache off and resets the dynalib_ttl tunable, so no test passes its cache
 * settings on to the next.
 */
#include "runtime/system/dynamic_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "fs/fixture.h"
#include "init/tunables_internal.h"

#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/text/lstr.h"

namespace {

namespace fs = std::filesystem;
namespace cache = runtime::dynalib::cache;
using runtime::dynamic_library_t;

// Each test loads its own copies of the test library, so that what one test leaves loaded
// never shows in another.
class DynamicLibrary : public kst_test::scratch {
 protected:
  void SetUp() override {
    scratch::SetUp();
    // The copies are separate files, so dlopen keeps a separate module for each name and one can
    // be unloaded while another stays.
    for (const char* name : {"libone.so", "libtwo.so", "libkeep.so"})
      fs::copy_file(std::string(KST_TEST_BINARY_DIR) + "/libkst-test-dynlib.so", dir_ + "/" + name);
  }
  void TearDown() override {
    // Disabling drops what the cache still stores, so the next test starts without these modules
    // loaded.
    cache::set_disabled();
    runtime::tunables::dynalib_ttl = runtime::timegap_t(60, 0);
    scratch::TearDown();
  }

  std::string path(const char* file) const { return at(file); }
  bool loaded(const char* file) const {
    // RTLD_NOLOAD returns a handle only for a module already loaded and never loads one; the
    // reference it adds is released at once so the probe leaves the module as it found it.
    void* h = ::dlopen(path(file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) ::dlclose(h);
    return h != nullptr;
  }
};

// Calls init on a default object so the name it bound can still be read after the throw; bound is
// filled only on failure, and "loaded" is returned when init succeeds.
std::string load_error(const char* name, const char* directory, unsigned options, std::string* bound = nullptr) {
  dynamic_library_t lib;
  try {
    lib.init(name, directory, options);
  } catch (const exceptions_namespace::library_load_exception::shell& e) {
    if (bound != nullptr) *bound = lib.get_name();
    return e.what();
  }
  return "loaded";
}

TEST_F(DynamicLibrary, NameComposition) {
  const struct {
    const char* name;
    const char* directory;
    unsigned options;
    const char* path;
  } cases[] = {
      {"user32", nullptr, 0, "user32.so"},
      {"user32", "", 0, "user32.so"},
      {"lib.x", nullptr, 0, "lib.x"},
      {"dir.d/x", nullptr, 0, "dir.d/x"},
      {"x", nullptr, 4, "x"},
      {"x", "C:\\lib", 0, "C:/lib/x.so"},
      {"sub//x", "/nowhere//a/", 0, "/nowhere/a/sub/x.so"},
  };
  // Every case fails to load, so the composed path is read back from get_name and the message. The
  // cases show a ".so" suffix added unless the name already holds a dot, even in a directory part,
  // or option 4 is given; backslashes become slashes and doubled slashes collapse.
  for (const auto& c : cases) {
    std::string bound;
    const std::string what = load_error(c.name, c.directory, c.options, &bound);
    EXPECT_EQ(bound, c.path);
    EXPECT_EQ(what.rfind(std::string("load library \"") + c.path + "\" failed because of ", 0), 0u) << what;
  }
  EXPECT_EQ(load_error("user32", nullptr, 0),
            "load library \"user32.so\" failed because of user32.so: cannot open shared object file: No such file or "
            "directory");
  EXPECT_THROW(dynamic_library_t("user32", nullptr, 0), exceptions_namespace::api_exception::shell);
}

TEST_F(DynamicLibrary, SymbolsOfOurOwnAndASystemLibrary) {
  dynamic_library_t none;
  EXPECT_EQ(none.get_name(), "");
  EXPECT_EQ(none.get_symbol("kst_test_add", true), nullptr);

  dynamic_library_t lib("libone", dir_.c_str(), 0);
  EXPECT_EQ(lib.get_name(), path("libone.so"));
  auto add = reinterpret_cast<int (*)(int, int)>(lib.get_symbol("kst_test_add", false));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  // A missing symbol yields null when the second argument is true.
  EXPECT_EQ(lib.get_symbol("no_such_symbol", true), nullptr);
  EXPECT_NE(lib.get_symbol("signature", false), nullptr);

  // The name has a dot and no directory is given, so no suffix is added and dlopen's own search
  // finds the system zlib; the test library's signature is absent there, so lookups stay per
  // module.
  dynamic_library_t z("libz.so.1", nullptr, 0);
  auto version = reinterpret_cast<const char* (*)()>(z.get_symbol("zlibVersion", true));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()).rfind("1.", 0), 0u);
  EXPECT_EQ(z.get_symbol("signature", true), nullptr);
}

TEST_F(DynamicLibrary, WithoutTheCacheEveryObjectFreesItsOwnLoad) {
  // With the cache off, the two objects on one file each hold their own load: the module survives
  // the first reset and goes with the second.
  auto a = std::make_unique<dynamic_library_t>("libone.so", dir_.c_str(), 4);
  auto b = std::make_unique<dynamic_library_t>("libone.so", dir_.c_str(), 4);
  a.reset();
  EXPECT_TRUE(loaded("libone.so"));
  b.reset();
  EXPECT_FALSE(loaded("libone.so"));

  // A file entry names the library exactly: no suffix is added.
  {
    const dynamic_library_t from_file(runtime::file_t(runtime::lstr_t(path("libone.so"))), 0);
    EXPECT_EQ(from_file.get_name(), path("libone.so"));
    EXPECT_TRUE(loaded("libone.so"));
  }
  EXPECT_FALSE(loaded("libone.so"));
  fs::copy_file(path("libone.so"), path("libnodot"));
  const dynamic_library_t exact(runtime::file_t(runtime::lstr_t(path("libnodot"))), 0);
  EXPECT_EQ(exact.get_name(), path("libnodot"));

  // Rebinding releases the module held before.
  dynamic_library_t c("libone", dir_.c_str(), 0);
  c.init("libtwo", dir_.c_str(), 0);
  EXPECT_FALSE(loaded("libone.so"));
  EXPECT_TRUE(loaded("libtwo.so"));
  EXPECT_EQ(c.get_name(), path("libtwo.so"));
}

TEST_F(DynamicLibrary, CacheKeepsModulesUntilAFlush) {
  cache::set_enabled();
  cache::set_enabled();  // already enabled: nothing changes
  {
    dynamic_library_t a("libone", dir_.c_str(), 0);
    dynamic_library_t b("libone", dir_.c_str(), 0);
    dynamic_library_t c("libtwo", dir_.c_str(), 0);
  }
  // Both modules outlive their objects because the cache keeps them after release.
  EXPECT_TRUE(loaded("libone.so"));
  EXPECT_TRUE(loaded("libtwo.so"));

  cache::flush_if_need();  // used just now: both stay
  EXPECT_TRUE(loaded("libone.so"));

  cache::flush_by_name("libone");  // the name must carry the suffix
  EXPECT_TRUE(loaded("libone.so"));
  // Matching ignores case and uses the file name with its suffix, not the directory.
  cache::flush_by_name("LIBONE.SO");
  EXPECT_FALSE(loaded("libone.so"));
  EXPECT_TRUE(loaded("libtwo.so"));

  // A module that an object still holds outlives a flush by age.
  runtime::tunables::dynalib_ttl = runtime::timegap_t(0, 0);
  {
    dynamic_library_t held("libone", dir_.c_str(), 0);
    // With the gap set to zero the idle libtwo is old enough to go, but libone is in use and
    // survives.
    cache::flush_if_need();
    EXPECT_FALSE(loaded("libtwo.so"));
    EXPECT_TRUE(loaded("libone.so"));
  }
  EXPECT_TRUE(loaded("libone.so"));  // stored again on release

  cache::flush_all_now();
  EXPECT_FALSE(loaded("libone.so"));
  cache::flush_all_now();  // not enabled any more
  {
    dynamic_library_t later("libone", dir_.c_str(), 0);
  }
  EXPECT_FALSE(loaded("libone.so"));
}

TEST_F(DynamicLibrary, OptionsNeverCacheAndKeepLoaded) {
  cache::set_enabled();
  { dynamic_library_t uncached("libone", dir_.c_str(), 2); }
  // Option 2 keeps the module out of the cache, so release unloads it.
  EXPECT_FALSE(loaded("libone.so"));

  { dynamic_library_t kept("libkeep", dir_.c_str(), 16 | 2); }
  // Adding 16 leaves the module loaded after release; with 16 alone it also survives
  // flush_all_now.
  EXPECT_TRUE(loaded("libkeep.so"));
  { dynamic_library_t kept("libkeep", dir_.c_str(), 16); }
  cache::flush_all_now();
  EXPECT_TRUE(loaded("libkeep.so"));
}

TEST_F(DynamicLibrary, DisablingDropsStoredModules) {
  cache::set_libdir(dir_);
  cache::set_enabled();
  { dynamic_library_t a("libone", dir_.c_str(), 0); }
  EXPECT_TRUE(loaded("libone.so"));
  cache::set_disabled();
  EXPECT_FALSE(loaded("libone.so"));
  cache::set_libdir("");
}

}  // namespace
