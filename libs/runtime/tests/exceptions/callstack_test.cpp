/*
 * Checks how call stacks are captured, resolved and printed for errors. Each test sets the stack
 * switches and the print_exception hook through stack_switches, which collects every printed line,
 * and like() matches those lines against patterns that stand in for addresses and offsets. The
 * tests cover the frame limit of deep stacks, resolving frames in the test library to names and
 * module text, frame layouts built from hand-made resolutions, and module snapshots that keep
 * libraries mapped. The last test runs a copy of this program beside a symbol file it writes; a
 * static initializer turns that copy into a probe that prints one backtrace and exits.
 */
#include "runtime/exceptions/callstack.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../src/exceptions/frame_text.h"
#include "exceptions/raiser.h"
#include "fs/fixture.h"
#include "platform/run_program.h"
#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/modules.h"
#include "symbols/layout_writer.h"

namespace {

using exceptions::callstack_t;
using runtime::symbols::location_t;

// Collects what goes through exceptions::print_exception and sets the stack switches for
// the duration of a test.
class stack_switches {
 public:
  // The hook is a captureless lambda, which can reach the vector only through the static lines_.
  // Only the latest stack_switches receives lines.
  stack_switches(bool on, bool with_address = false, bool with_module = false) {
    lines_ = &lines;
    saved_ = exceptions::print_exception;
    exceptions::print_exception = [](unsigned long, unsigned, const char* text) { lines_->push_back(text); };
    exceptions::print_stack = on;
    exceptions::print_stack_with_address = with_address;
    exceptions::print_stack_with_module = with_module;
  }
  // All three switches go back to false, not to the values they had before.
  ~stack_switches() {
    exceptions::print_exception = saved_;
    exceptions::print_stack = exceptions::print_stack_with_address = exceptions::print_stack_with_module = false;
  }
  std::vector<std::string> lines;

 private:
  static inline std::vector<std::string>* lines_ = nullptr;
  void (*saved_)(unsigned long, unsigned, const char*);
};

// Matches `text` against `pattern`, in which "#" stands for one or more lower-case
// hexadecimal digits (collected into `numbers`), "@" for a pointer's 16 upper-case ones and
// "*" for anything; every other character stands for itself.
bool like(const std::string& text, const std::string& pattern, std::vector<std::string>* numbers = nullptr,
          std::size_t t = 0, std::size_t p = 0) {
  // The end of the pattern matches only at the end of the text.
  if (p == pattern.size()) return t == text.size();
  const char c = pattern[p];
  if (c == '@') {
    // '@' takes exactly 16 characters. Each must be a hex digit that is not lower case; digits
    // pass both tests.
    if (text.size() - t < 16) return false;
    for (std::size_t i = t; i < t + 16; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(text[i])) || std::islower(static_cast<unsigned char>(text[i]))) return false;
    return like(text, pattern, numbers, t + 16, p + 1);
  }
  // '#' and '*' try the shortest non-empty span first. '#' stops at the first character that is
  // not 0-9 or a-f, so it needs at least one digit. '*' may also match nothing, which is tried
  // last.
  if (c == '#' || c == '*') {
    for (std::size_t end = t + 1; end <= text.size(); ++end) {
      if (c == '#' && !(std::isdigit(static_cast<unsigned char>(text[end - 1])) || (text[end - 1] >= 'a' && text[end - 1] <= 'f')))
        break;
      if (!like(text, pattern, numbers, end, p + 1)) continue;
      // A number is recorded only on the path that succeeds. The recursion has already recorded
      // the numbers that come later, so inserting at the front keeps text order; "+0x34
      // ...:42+0x34" with two '#' gives {"34", "34"}.
      if (numbers != nullptr && c == '#') numbers->insert(numbers->begin(), text.substr(t, end - t));
      return true;
    }
    return c == '*' && like(text, pattern, numbers, t, p + 1);
  }
  // Literal match; a backslash in a pattern is a plain character.
  return t < text.size() && text[t] == c && like(text, pattern, numbers, t + 1, p + 1);
}

std::vector<std::string> texts_of(const callstack_t& stack) {
  std::vector<std::string> out;
  stack.enumerate([&](const std::string& text) { out.push_back(text); });
  return out;
}

const char k_raise_io_error[] = "_ZN6raiser14raise_io_errorEPKc";

// The exported function of the test library, as the loader resolves it.
const char* raise_io_error_address() { return static_cast<const char*>(dlsym(RTLD_DEFAULT, k_raise_io_error)); }

// noinline and the empty asm keep each of the depth + 1 levels a frame of its own, so the capture
// below sees them all.
__attribute__((noinline)) int capture_at_depth(int depth, int skip) {
  if (depth > 0) {
    const int size = capture_at_depth(depth - 1, skip);
    asm volatile("" ::: "memory");  // keeps the recursion a real call
    return size;
  }
  return callstack_t::create(skip)->size();
}

// With the switch off, create captures no frames, and print and enumerate give nothing.
TEST(CallStacks, SwitchedOffCapturesAndPrintsNothing) {
  stack_switches printed(false);
  const auto stack = callstack_t::create(0);
  EXPECT_EQ(stack->size(), 0);
  stack->print(0, 1, 0);
  EXPECT_TRUE(printed.lines.empty());
  EXPECT_TRUE(texts_of(*stack).empty());
}

TEST(CallStacks, AStackWithoutFramesPrintsOneLine) {
  stack_switches printed(true);
  // Skipping 1000 frames leaves none. Code 0 prints nothing, and code 1 prints the one fixed line.
  const auto stack = callstack_t::create(1000);
  EXPECT_EQ(stack->size(), 0);
  stack->print(0, 0, 0);
  EXPECT_TRUE(printed.lines.empty()) << "code 0 logs nothing";
  stack->print(0, 1, 3);
  EXPECT_EQ(printed.lines, std::vector<std::string>{"Last message cought with no hardware stack information"});
}

TEST(CallStacks, DeepStacksKeepTheInnermostFrames) {
  stack_switches printed(true);
  // Past the cap, the skip argument moves the count by one frame: skip 0 gives 63, skip 1 gives 62
  // and skip -1 gives 64.
  EXPECT_EQ(capture_at_depth(100, 0), 63);
  EXPECT_EQ(capture_at_depth(100, 1), 62);
  EXPECT_EQ(capture_at_depth(100, -1), 64);
}

TEST(CallStacks, FramesResolveToModulesAndExportedFunctions) {
  stack_switches printed(false);
  const char* fn = raise_io_error_address();
  ASSERT_NE(fn, nullptr);
  int on_the_stack = 0;
  // The three non-null addresses give three frames: the exact export, one byte into it, and a
  // stack variable outside any module.
  const auto stack = callstack_t::create(fn, fn + 1, static_cast<const void*>(&on_the_stack), nullptr);
  ASSERT_EQ(stack->size(), 3);
  const auto texts = texts_of(*stack);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "raiser::raise_io_error(char const*) libkst-test-raiser.so");
  EXPECT_EQ(texts[1], "raiser::raise_io_error(char const*)+0x1 libkst-test-raiser.so");
  // An address in no module prints as 0x followed by 16 upper-case digits.
  EXPECT_TRUE(like(texts[2], "0x@")) << texts[2];

  // With module detail on, the PC, symbol and module addresses are added, with the offset into the
  // module.
  exceptions::print_stack_with_module = true;
  const auto detailed = texts_of(*stack);
  EXPECT_TRUE(like(detailed[1], "raiser::raise_io_error(char const*)+0x1 (PC:0x@ SYM:0x@ MOD:0x@ libkst-test-raiser.so+0x#)"))
      << detailed[1];
  EXPECT_TRUE(like(detailed[2], "0x@ (no module)")) << detailed[2];
}

TEST(CallStacks, ErrorsCarryTheFramesWhereTheyWereRaised) {
  stack_switches printed(true);
  try {
    raiser::raise_own_kind();
  } catch (const exceptions::impl::exception::shell& e) {
    // raise_own_kind's error wraps an eof_io_exception reason; code 1 prints the error with its
    // stacks into printed.lines.
    e.get_sh().ptr->backtrace(0, 1, 0);
  }
  // The reason's stack starts in the raise helper, called by the library's functions.
  std::vector<std::string> reason_frames;
  bool in_reason = false;
  for (const auto& line : printed.lines) {
    // The lines after the reason's header are its frames.
    if (line.rfind(" exceptions_namespace::eof_io_exception: ", 0) == 0) in_reason = true;
    else if (in_reason) reason_frames.push_back(line);
  }
  ASSERT_GE(reason_frames.size(), 3u);
  // The raise helper is inline: the program's copy may serve the library too.
  EXPECT_TRUE(like(reason_frames[0], " \\ at exceptions_namespace::eof_io_exception::raise(char const*, ...)+0x# *"))
      << reason_frames[0];
  EXPECT_TRUE(like(reason_frames[1], " \\ by raiser::raise_io_error(char const*)+0x# libkst-test-raiser.so")) << reason_frames[1];
  EXPECT_TRUE(like(reason_frames[2], " \\ by raiser::raise_own_kind()+0x# libkst-test-raiser.so")) << reason_frames[2];
}

// The frame layouts, from a resolution and a symbol-file location made by hand.
class FrameLayout : public ::testing::Test {
 protected:
  FrameLayout() {
    info.module = strdup("kst.dll");
    info.path = strdup("/opt/kst/kst.dll");
    // kst.dll at base 0x10000000. The strings are strdup'd because the test frees symbol before
    // replacing it below.
    info.base = reinterpret_cast<const void*>(std::uintptr_t(0x10000000));
  }
  // Turns a module-relative offset into an address: 0x1234 becomes 0x10001234.
  const void* frame(std::uintptr_t relative) const { return reinterpret_cast<const void*>(0x10000000 + relative); }
  std::vector<std::string> lines(location_t location, std::uintptr_t relative, int index, int indentation,
                                 exceptions::impl::frame_style_t style = {}) const {
    return exceptions::impl::frame_lines(frame(relative), info, &location, index, indentation, style);
  }
  runtime::symbols::info_t info;
};

TEST_F(FrameLayout, OneSymbolAndOneSourceLineMakeOneLine) {
  // Source entries are (file, address, line) and symbols are (name, address). At 0x1234 against
  // 0x1200, +0x34 goes after both the name and the line. Index 0 prints "at", 1 prints "by", and
  // indentation 2 adds two spaces. {true, false} puts the relative address before the name; {true,
  // true} gives the parenthesised tail.
  location_t at_symbol{{{"/src/main.cpp", 0x1200, 42}}, {{"_ZN3kst4mainEv", 0x1200}}};
  EXPECT_EQ(lines(at_symbol, 0x1200, 0, 0), std::vector<std::string>{"\\ at kst::main() /src/main.cpp:42"});
  EXPECT_EQ(lines(at_symbol, 0x1234, 1, 2), std::vector<std::string>{"  \\ by kst::main()+0x34 /src/main.cpp:42+0x34"});
  EXPECT_EQ(lines(at_symbol, 0x1234, 1, 0, {true, false}),
            std::vector<std::string>{"\\ by 0x0000000000001234 kst::main()+0x34 /src/main.cpp:42+0x34"});
  EXPECT_EQ(lines(at_symbol, 0x1234, 0, 0, {true, true}),
            std::vector<std::string>{"\\ at kst::main()+0x34 /src/main.cpp:42+0x34 (0x0000000010001234 0x0000000010000000 kst.dll+0x1234)"});
  location_t only_line{{{"/src/main.cpp", 0x1200, 42}}, {}};
  // With no symbol, the name slot stays empty and leaves two spaces.
  EXPECT_EQ(lines(only_line, 0x1200, 0, 0), std::vector<std::string>{"\\ at  /src/main.cpp:42"});
}

TEST_F(FrameLayout, SeveralOrLongSymbolsTakeALineEach) {
  // Each symbol gets its own line and later lines start with "|    ". The source entries share one
  // line, and the module tail goes on a line of its own.
  location_t three{{{"/src/a.cpp", 0x100, 1}, {"/src/a.h", 0x100, 7}},
                   {{"first", 0x100}, {"second", 0x100}, {"third", 0x100}}};
  EXPECT_EQ(lines(three, 0x104, 1, 0, {false, true}),
            (std::vector<std::string>{"\\ by first+0x4", "|    second+0x4", "|    third+0x4",
                                      "|    /src/a.cpp:1+0x4 /src/a.h:7+0x4",
                                      "|     (0x0000000010000104 0x0000000010000000 kst.dll+0x104)"}));

  // Names of 40 and 41 characters both fit one line when modules are off.
  const std::string name41(41, 'f');
  location_t long_name{{}, {{name41, 0x100}}};
  EXPECT_EQ(lines(long_name, 0x100, 0, 0), std::vector<std::string>{"\\ at " + name41});
  location_t name40{{}, {{std::string(40, 'f'), 0x100}}};
  EXPECT_EQ(lines(name40, 0x100, 0, 0), std::vector<std::string>{"\\ at " + std::string(40, 'f')});
  // A long name alone with modules on: the module tail moves to a line of its own.
  EXPECT_EQ(lines(long_name, 0x100, 0, 0, {false, true}).size(), 2u);
}

TEST_F(FrameLayout, WithoutASymbolFileTheFramePrintsFromItsResolution) {
  // With no location, the frame prints its absolute address and its offset in the module.
  EXPECT_EQ(exceptions::impl::frame_lines(frame(0x2345), info, nullptr, 0, 0, {}),
            std::vector<std::string>{"\\ at 0x0000000010002345 kst.dll+0x2345"});
  // With a symbol, plain text shows the demangled name and its offset from symbol_address; an
  // offset of zero is left out.
  info.symbol = strdup("_ZN3kst4workEi");
  info.symbol_address = frame(0x2300);
  EXPECT_EQ(exceptions::impl::frame_plain_text(frame(0x2345), info, {}), "kst::work(int)+0x45 kst.dll");
  EXPECT_EQ(exceptions::impl::frame_plain_text(frame(0x2300), info, {}), "kst::work(int) kst.dll");
  // An unnamed export keeps its table index.
  free(info.symbol);
  info.symbol = strdup("@17");
  EXPECT_EQ(exceptions::impl::frame_plain_text(frame(0x2300), info, {}), "@17 kst.dll");
  // Plain C names are not taken for decorated ones.
  EXPECT_EQ(exceptions::impl::readable_symbol("f"), "f");
}

// name() must equal the path's tail from name_offset. The module that holds raise_io_error must be
// the test library, with an absolute path.
TEST(ModuleSnapshot, ListsModulesInLowerCaseAndKeepsThemLoaded) {
  {
    const runtime::win32::modules::loaded snapshot;
    ASSERT_TRUE(snapshot.ok());
    const auto address = reinterpret_cast<std::uintptr_t>(raise_io_error_address());
    bool found = false;
    for (const auto& m : snapshot.list()) {
      EXPECT_EQ(std::string(m.name()), m.path.substr(m.name_offset));
      if (!m.contains(address)) continue;
      found = true;
      EXPECT_STREQ(m.name(), "libkst-test-raiser.so");
      EXPECT_EQ(m.path.front(), '/');
    }
    EXPECT_TRUE(found);
    EXPECT_FALSE(snapshot.list().front().path.empty()) << "the program itself has its path";
  }

  // A library unloaded by its user while a snapshot lives stays mapped until the snapshot goes.
  const char* name = "libresolv.so.2";
  // If the program already holds the library, the dlclose below would not drop the last reference.
  if (dlopen(name, RTLD_LAZY | RTLD_NOLOAD) != nullptr) GTEST_SKIP() << name << " is loaded by the test program";
  void* handle = dlopen(name, RTLD_LAZY);
  ASSERT_NE(handle, nullptr);
  // The snapshot is taken while the handle is open. After dlclose, a NOLOAD probe still finds the
  // library. The probe's own reference is closed again, so once the snapshot is reset NOLOAD
  // returns null.
  auto snapshot = std::make_unique<runtime::win32::modules::loaded>();
  dlclose(handle);
  void* probe = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(probe, nullptr);
  if (probe != nullptr) dlclose(probe);
  snapshot.reset();
  EXPECT_EQ(dlopen(name, RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

// With KST_CALLSTACK_PROBE set, this program only prints the backtrace of an error raised in
// the test library and ends (see CallStackWithSymbolFile); KSTCSD_STACK_TRACE switches the
// stacks on at load.
const bool probe_ran = [] {
  // Runs as a static initializer, before main and gtest, and does nothing unless the variable is
  // set.
  if (std::getenv("KST_CALLSTACK_PROBE") == nullptr) return false;
  // The "STACK|" prefix lets the parent pick these lines out of all the output.
  exceptions::print_exception = [](unsigned long, unsigned, const char* text) { std::printf("STACK|%s\n", text); };
  try {
    raiser::raise_own_kind();
  } catch (const exceptions::impl::exception::shell& e) {
    e.get_sh().ptr->backtrace(0, 1, 0);
  }
  // _exit skips stdio's flushing, so stdout is flushed first; the exit status 0 is what the runs
  // below assert.
  std::fflush(stdout);
  _exit(0);
}();

class CallStackWithSymbolFile : public kst_test::scratch {
 protected:
  // The lines the probe printed.
  static std::vector<std::string> printed_by(const std::string& output) {
    std::vector<std::string> out;
    for (const auto& line : test_support::lines_of(output))
      if (line.rfind("STACK|", 0) == 0) out.push_back(line.substr(6));
    return out;
  }
};

TEST_F(CallStackWithSymbolFile, PrintsNamesAndLinesOfTheSymbolFile) {
  // The symbol file lies beside the executable: run a copy of this program in a directory
  // of its own.
  const std::string program = at("kstportable-runtime-tests");
  std::error_code ec;
  // The copy gets owner permissions so it can be run.
  std::filesystem::copy_file("/proc/self/exe", program, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  // dladdr gives the library's load base, and relative() turns each export into an offset from it,
  // which is what the layout stores.
  Dl_info where{};
  ASSERT_NE(dladdr(raise_io_error_address(), &where), 0);
  auto relative = [&](const char* symbol) {
    const void* address = dlsym(RTLD_DEFAULT, symbol);
    EXPECT_NE(address, nullptr) << symbol;
    return static_cast<std::uint32_t>(static_cast<const char*>(address) - static_cast<const char*>(where.dli_fbase));
  };
  const std::uint32_t io_error = relative(k_raise_io_error), own_kind = relative("_ZN6raiser14raise_own_kindEv");
  test_support::layout_t::module_t module{"libkst-test-raiser.so", {}, {{io_error, k_raise_io_error}, {own_kind, "_ZN6raiser14raise_own_kindEv"}}};
  std::sort(module.symbols.begin(), module.symbols.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
  module.lines = {{io_error, "raiser.cpp", "/src/tests/exceptions", 12}, {own_kind, "raiser.cpp", "/src/tests/exceptions", 20}};
  std::sort(module.lines.begin(), module.lines.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
  // Added after sorting so it stays last: an extra line entry 0x1000 past the later function.
  module.lines.push_back({std::max(io_error, own_kind) + 0x1000, "end.cpp", "/src", 1});
  test_support::layout_t layout;
  layout.modules.push_back(module);
  ASSERT_TRUE(test_support::write_layout(at("kstlayout.sym"), layout));

  const auto run = test_support::run_program({program}, {"KST_CALLSTACK_PROBE=1", "KSTCSD_STACK_TRACE=1"});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::vector<std::string> stack = printed_by(run.output);
  // The reason's frames inside the two library functions, named from the file.
  // Both offsets of a line (from the function, from the source line) are equal here.
  auto named = [](const std::string& line, const char* pattern) {
    std::vector<std::string> offsets;
    return like(line, pattern, &offsets) && offsets.size() == 2 && offsets[0] == offsets[1];
  };
  const char* io_error_frame = " \\ by raiser::raise_io_error(char const*)+0x# /src/tests/exceptions/raiser.cpp:12+0x#";
  const char* own_kind_frame = " \\ by raiser::raise_own_kind()+0x# /src/tests/exceptions/raiser.cpp:20+0x#";
  // The frame found must be raise_io_error's, and the frame after it must be its caller,
  // raise_own_kind.
  const auto first = std::find_if(stack.begin(), stack.end(), [&](const std::string& l) { return named(l, io_error_frame); });
  ASSERT_NE(first, stack.end()) << run.output;
  ASSERT_NE(first + 1, stack.end());
  EXPECT_TRUE(named(first[1], own_kind_frame)) << first[1];

  // Without the switch the error's log holds its messages only.
  const auto quiet = test_support::run_program({program}, {"KST_CALLSTACK_PROBE=1"});
  ASSERT_EQ(quiet.status, 0) << quiet.output;
  EXPECT_EQ(printed_by(quiet.output), (std::vector<std::string>{
                          "exceptions_namespace::raiser_network_exception: unable to receive because of unexpected end of \"inner\"",
                          " exceptions_namespace::eof_io_exception: unexpected end of \"inner\""}));
}

}  // namespace
