/*
 * Checks that seh_translator_t guards nest and are counted per thread, falling back to zero with
 * no dumper left behind. Also checks that win::core_dump, when its debugging library cannot be
 * loaded, throws an api_exception, never calls the progress callback and creates no dump
 * directory.
 */
#include "runtime/fault/seh_translator.h"
#include "runtime/fault/core_dump.h"

#include <thread>

#include <gtest/gtest.h>

#include "fs/fixture.h"
#include "runtime/exceptions/kinds.h"

namespace {

TEST(SehTranslator, GuardsNestPerThread) {
  EXPECT_EQ(runtime::seh_translator_t::installed(), 0u);
  {
    runtime::seh_translator_t outer;
    EXPECT_EQ(runtime::seh_translator_t::installed(), 1u);
    {
      runtime::seh_translator_t inner;
      EXPECT_EQ(runtime::seh_translator_t::installed(), 2u);
      unsigned elsewhere = 99;
      // A new thread sees zero while this thread holds two guards, so the count belongs to each
      // thread.
      std::thread([&] { elsewhere = runtime::seh_translator_t::installed(); }).join();
      EXPECT_EQ(elsewhere, 0u);
    }
    EXPECT_EQ(runtime::seh_translator_t::installed(), 1u);
  }
  EXPECT_EQ(runtime::seh_translator_t::installed(), 0u);
  // Once the last guard is gone, the static dumper is back to null.
  EXPECT_EQ(runtime::seh_translator_t::dumper, nullptr);
}

class CoreDump : public kst_test::scratch {};

TEST_F(CoreDump, ReportsTheMissingDebuggingLibraryAndLeavesNoFile) {
  const std::string path = at("dumps/kst.dmp");
  bool told = false;
  try {
    win::core_dump(path, nullptr, nullptr, [&](const std::string&, const char*, std::uint64_t) { told = true; });
    FAIL() << "no dump can be written here";
  } catch (const exceptions_namespace::api_exception::shell& e) {
    EXPECT_STREQ(e.what(), "unable to load `dbdhelp' library because of The specified module could not be found (code=126)");
  }
  EXPECT_FALSE(told);
  EXPECT_FALSE(present(at("dumps")));
}

}  // namespace
