// The control files of a product directory and the uses of its lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_lines.h"
#include "product/product_impl.h"
#include "product_dir.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/regex/regexp.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/module/globals.h"

namespace server::repository {
namespace {

using testing::product_dir_t;

// "pattern/bits" of each expression of a list; "null" for none.
std::vector<std::string> patterns(const sh_regexp_list_t& list) {
  // A null list prints as the single entry "null", so a missing list can be told from an empty
  // one.
  if (!list) return {"null"};
  std::vector<std::string> out;
  for (const auto& e : *list)
    out.push_back(e->pattern() + "/" + std::to_string(runtime::regexp_t::trans_opts_back(e->options())));
  return out;
}

// Keys are split by ';' and spaces, their case does not matter, and a later key overrides an
// earlier one. "approval" sets the delay to 0xFFFFFFFF and "off" to 0. delay_by_list holds only
// with usefilter "1" or "yes"; empty or blank text leaves both fields zero.
TEST(ProductConfig, DelayConfig) {
  const struct {
    std::string text;
    std::uint32_t delay_time;
    bool by_list;
  } cases[] = {
      {"DELAY Approval", 0xFFFFFFFFu, false},
      {"delay off;usefilter 1", 0, true},
      {" delay 24 ; USEFILTER  yes ", 24, true},
      {"delay\t5", 0, false},  // a tab does not separate: one unknown key
      {"delay 5; delay 7; usefilter no", 7, false},
      {"  ", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    product_dir_t dir("20-kstcs");
    dir.control(".delay-config", c.text);
    const sh_product_t product = dir.load();
    EXPECT_EQ(product->impl().delay_time, c.delay_time);
    EXPECT_EQ(product->impl().delay_by_list, c.by_list);
  }
  // A delay value that is no number, or a missing one, raises the number format error out of the
  // product's construction.
  for (const char* bad : {"delay soon", "delay"}) {
    product_dir_t dir("20-kstcs");
    dir.control(".delay-config", bad);
    EXPECT_THROW(dir.load(), exceptions_namespace::number_format_exception::shell) << bad;
  }
}

TEST(ProductConfig, PatternLists) {
  product_dir_t dir("20-kstcs");
  // The file name's case is ignored, lines are trimmed and CRLF and blank lines accepted.
  // "qr{...}i" is unwrapped to its pattern, while the unclosed "qr{abc" stays as literal text.
  dir.control(".Sync-Only", "qr{^bin/.*[.]exe$}i\r\n\r\n  qr{abc \r\nplain[.]txt\n\n");
  dir.control(".notify-only", "qr{^a}ms");
  dir.control(".sync-always", "");  // present but empty: no list, not the default
  testing::log_lines_t log;
  const sh_product_t product = dir.load();
  const product_t::impl_t& impl = product->impl();
  // All three sync-only entries carry bit 2, including the two written without a flag.
  EXPECT_EQ(patterns(impl.sync_only), (std::vector<std::string>{"^bin/.*[.]exe$/2", "qr{abc/2", "plain[.]txt/2"}));
  EXPECT_EQ(patterns(impl.notify_only), std::vector<std::string>{"^a/40"});
  EXPECT_EQ(patterns(impl.sync_always), std::vector<std::string>{"null"});
  // With no state-ignore file the default list holds the shared lua product expression itself, the
  // same pointer.
  EXPECT_EQ(patterns(impl.state_ignore), std::vector<std::string>{"^fleet-.*\\.lua$/0"});  // the default
  EXPECT_EQ(impl.state_ignore->front(), lua_product_regexp);
  EXPECT_EQ(patterns(impl.sync_ignore), std::vector<std::string>{"null"});
  EXPECT_TRUE(
      log.has("Product \"20-kstcs\" UPN synchronization only list has 3 entries <\"^bin/.*[.]exe$\" \"qr{abc\" "
              "\"plain[.]txt\"> (file \"" +
              dir.path() + "/.Sync-Only\")"));
  EXPECT_TRUE(log.has("Empty product \"20-kstcs\" UPN synchronization always list file \".sync-always\" ignored"));
  sh_regexp_list_t only, ignore;
  // notify_excludes hands out the loaded notify-only list and a null ignore list, as no such file
  // was present.
  product->notify_excludes(only, ignore);
  EXPECT_EQ(only, impl.notify_only);
  EXPECT_EQ(ignore, nullptr);

  product_dir_t bad("20-kstcs");
  bad.control(".description", "Console");
  // A list that fails to compile makes loading throw config_exception, naming the product by its
  // description "Console" rather than its directory name.
  bad.control(".state-only", "ok\n(unclosed\n");
  try {
    bad.load();
    FAIL() << "no exception";
  } catch (const exceptions_namespace::config_exception::shell& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("unable to load product \"Console\" client distribution only list because of ", 0),
        0u)
        << e.what();
  }
}

TEST(ProductConfig, DescriptionAndRevisionsToKeep) {
  const struct {
    const char* description;  // null: no file
    std::string expected;
  } descriptions[] = {
      {nullptr, "20-kstcs"}, {" \r\n\t", ""}, {"\n Kestrel  Console \nline two\n", "Kestrel  Console \nline two"}};
  for (const auto& d : descriptions) {
    product_dir_t dir("20-kstcs");
    if (d.description != nullptr) dir.control(".description", d.description);
    EXPECT_EQ(dir.load()->description(), d.expected);
  }
  const struct {
    std::string text;
    std::uint32_t kept;
    bool error;
  } keep[] = {{"", 3, false}, {" 0 \n", 0, false}, {"12", 12, false}, {"abc", 3, true}};
  for (const auto& k : keep) {
    SCOPED_TRACE(k.text);
    product_dir_t dir("20-kstcs");
    dir.control(".rev-to-keep", k.text);
    testing::log_lines_t log;
    EXPECT_EQ(dir.load()->impl().revisions_to_keep, k.kept);
    EXPECT_EQ(log.has("ERR Unable to load 'number of revisions to keep' because of"), k.error);
  }
}

TEST(ProductConfig, FreezeTrigger) {
  const runtime::sh_string_t root("/r");
  // Only the second entry can match the delay-only pattern of the last case.
  const entry_list_t changed = {
      std::make_shared<entry_t>(root, std::string("bin/a.exe"), std::string(32, 'a'), 1, false, entry_t::act_none),
      std::make_shared<entry_t>(root, std::string("Bases/Main.VDB"), std::string(32, 'b'), 2, false,
                                entry_t::act_none)};
  const struct {
    const char* config;  // ".delay-config"
    const char* only;    // ".delay-only", null: none
    bool empty_triggers;
    bool changed_triggers;
  } cases[] = {
      {"delay off", nullptr, false, false},  // no delay, no freeze
      {"delay 24", nullptr, true, true},     // every new revision while a delay is set
      {"delay 24; usefilter yes", nullptr, false, false},
      {"delay 24; usefilter yes", "\\.dll$", false, false},
      {"delay approval; usefilter 1", "^bases/main[.]vdb$", false, true},  // lower-case names, any case pattern
  };
  // A set delay without usefilter triggers on any new revision, even one with no changes. With
  // usefilter only a matching change triggers; the log names the file just when a delay-only list
  // made the match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    product_dir_t dir("20-kstcs");
    dir.control(".delay-config", c.config);
    if (c.only != nullptr) dir.control(".delay-only", c.only);
    testing::log_lines_t log;
    const sh_product_t product = dir.load();
    EXPECT_EQ(product->freeze_triggered({}), c.empty_triggers);
    EXPECT_EQ(product->freeze_triggered(changed), c.changed_triggers);
    EXPECT_EQ(log.has("Product \"20-kstcs\" freeze is triggered by \"Bases/Main.VDB\" file"),
              c.only != nullptr && c.changed_triggers);
  }
}

}  // namespace
}  // namespace server::repository
