// Platforms of a revision, their file lists and meta texts for agents.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_lines.h"
#include "revision_dir.h"
#include "runtime/regex/regexp.h"
#include "server/repository/revision/revision.h"

namespace server::repository {
namespace {

namespace upn = kst_testing::upn;

// Default revision number; OnePlatformProducts gives other numbers so several revisions can sit
// side by side in one product directory.
const std::string k_rev = "12020210401000000";

class Platforms : public ::testing::Test {
 protected:
  // Writes the given files under product_/number with no key, then opens the revision with an
  // empty keys path. Only the state_ignore list goes in, as the seventh argument.
  sh_revision_t open(const std::string& product, const std::vector<upn::file_t>& files,
                     sh_regexp_list_t state_ignore = nullptr, const std::string& number = k_rev) {
    upn::revision_t description;
    description.files = files;
    testing::write_revision(product_ / number, description, nullptr);
    return std::make_shared<revision_t>(revnum_t(runtime::lstr_t(number), 0), product_.path(), product, "Product",
                                        runtime::sh_string_t(), nullptr, std::move(state_ignore), nullptr, nullptr,
                                        nullptr);
  }

  // "size md5 name\n" of a file of the revision.
  static std::string line(const sh_revision_t& revision, const std::string& name) {
    // Looks the entry up by its lower-cased name, but prints the entry's own name with its case
    // kept.
    const sh_entry_t entry = revision->get_entry(runtime::lstr_t(name).to_lower_string());
    return std::to_string(entry->size()) + " " + entry->md5() + " " + entry->name() + "\n";
  }

  static std::vector<std::string> names(platform_t& platform) {
    std::vector<std::string> out;
    for (const sh_entry_t& e : platform.files()) out.push_back(e->name());
    return out;
  }

  kst_testing::temp_dir_t product_{"kst-product"};
};

// Sorted platform names come from the top-level directories, lower-cased ("Linux" becomes
// "linux"). Files at the top level belong to no platform.
TEST_F(Platforms, TreeInheritanceAndMeta) {
  const sh_revision_t revision = open("20-kstcs", {{"common/a.dll", "common a", false},
                                                   {"common/x.dat", "common x", false},
                                                   {"win/a.dll", "win a", false},
                                                   {"win/b.dll", "win b", false},
                                                   {"win-x86/bin/a.dll", "x86 a", false},
                                                   {"win-x86-64/c.dll", "x64 c", false},
                                                   {"Linux/d.so", "linux d", false},
                                                   {"Script.REXX", "say hello", false},
                                                   {"readme.txt", "top-level files belong to no platform", false}});
  platform_list_t& platforms = revision->get_platforms();
  std::vector<std::string> list;
  for (const sh_platform_t& p : platforms) list.push_back(p->name());
  EXPECT_EQ(list, (std::vector<std::string>{"common", "linux", "win", "win-x86", "win-x86-64"}));

  EXPECT_EQ(names(*revision->get_platform("common")), (std::vector<std::string>{"common/a.dll", "common/x.dat"}));
  // A platform lists its own files first, then the ones it inherits.
  EXPECT_EQ(names(*revision->get_platform("linux")),
            (std::vector<std::string>{"Linux/d.so", "common/a.dll", "common/x.dat"}));
  // win/a.dll hides common/a.dll, so win keeps only common/x.dat from common.
  EXPECT_EQ(names(*revision->get_platform("win")),
            (std::vector<std::string>{"win/a.dll", "win/b.dll", "common/x.dat"}));
  // win-x86 inherits from win and common. win-x86/bin/a.dll hides win/a.dll even though its
  // subdirectory differs, so the base name is what counts.
  EXPECT_EQ(names(*revision->get_platform("win-x86")),
            (std::vector<std::string>{"win-x86/bin/a.dll", "win/b.dll", "common/x.dat"}));
  EXPECT_EQ(names(*revision->get_platform("win-x86-64")),
            (std::vector<std::string>{"win-x86-64/c.dll", "win-x86/bin/a.dll", "win/b.dll", "common/x.dat"}));

  const sh_entry_t script = revision->script_entry();
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script->name(), "Script.REXX");
  // The script's line uses the lower-case name "script.rexx", while the entry keeps "Script.REXX".
  const std::string script_line = std::to_string(script->size()) + " " + script->md5() + " script.rexx\n";
  EXPECT_EQ(*revision->get_platform("common")->meta(),
            "\n0\n" + line(revision, "common/a.dll") + line(revision, "common/x.dat"));
  // For win-x86 the header is "3" and the script's line comes before the file lines. For common it
  // is "0", with no script line.
  EXPECT_EQ(*revision->get_platform("win-x86")->meta(), "\n3\n" + script_line + line(revision, "win-x86/bin/a.dll") +
                                                            line(revision, "win/b.dll") +
                                                            line(revision, "common/x.dat"));
  // Both calls return the same shared text, not two equal copies.
  EXPECT_EQ(revision->get_platform("win-x86")->meta(), revision->get_platform("win-x86")->meta());  // built once

  // Platform lookup is case-sensitive: "Win" is not found, though a platform named "win" exists.
  EXPECT_EQ(revision->get_platform("Win"), nullptr);
  EXPECT_EQ(revision->get_platform("readme.txt"), nullptr);
  for (const sh_platform_t& p : platforms) EXPECT_EQ(p->bases_meta(), nullptr);
  EXPECT_TRUE(revision->get_platform("win-x86")->is_windows());
  EXPECT_FALSE(revision->get_platform("linux")->is_windows());
}

// win-x86-64 takes nothing from win when win-x86 is missing. Only common's file is added, so win/b
// is left out.
TEST_F(Platforms, AChildWithoutItsParentTakesCommon) {
  const sh_revision_t revision =
      open("20-kstcs", {{"common/a", "a", false}, {"win/b", "b", false}, {"win-x86-64/c", "c", false}});
  EXPECT_EQ(names(*revision->get_platform("win-x86-64")), (std::vector<std::string>{"win-x86-64/c", "common/a"}));
}

TEST_F(Platforms, FilesExcludedFromAgentsStayOutOfTheMeta) {
  auto ignore = std::make_shared<regexp_list_t>(regexp_list_t{std::make_shared<runtime::regexp_t>("\\.pdb$", 2)});
  testing::log_lines_t log;
  // The lower-case pattern still excludes "win/a.PDB", and the log says so.
  const sh_revision_t revision = open("20-kstcs", {{"win/a.dll", "a", false}, {"win/a.PDB", "symbols", false}}, ignore);
  EXPECT_TRUE(log.has("File \"win/a.PDB\" is excluded from agent updates by \".state-ignore\" list"));
  // An excluded file stays in the platform's file list; only the meta leaves it out.
  EXPECT_EQ(names(*revision->get_platform("win")), (std::vector<std::string>{"win/a.dll", "win/a.PDB"}));
  EXPECT_EQ(*revision->get_platform("win")->meta(), "\n0\n" + line(revision, "win/a.dll"));
}

TEST_F(Platforms, OnePlatformProducts) {
  const std::vector<upn::file_t> files = {
      {"bin/agent.exe", "agent", false}, {"cfg/Products.XML", "<products/>", false}, {"top.txt", "top", false}};
  // A product named "20-kstagent" gets one platform, "win", holding every file, top-level ones
  // included.
  const sh_revision_t agent = open("20-kstagent", files);
  platform_list_t& platforms = agent->get_platforms();
  ASSERT_EQ(platforms.size(), 1u);
  EXPECT_EQ(platforms[0]->name(), "win");
  // The agent's meta ends with the contents of cfg/Products.XML between two ":products-xml:"
  // markers.
  EXPECT_EQ(*platforms[0]->meta(), "\n0\n" + line(agent, "bin/agent.exe") + line(agent, "cfg/Products.XML") +
                                       line(agent, "top.txt") + ":products-xml:<products/>:products-xml:");

  const sh_revision_t spam = open("10-kstspamdb", {{"bases/a.db", "a", false}}, nullptr, "12020210402000000");
  EXPECT_EQ(*spam->get_platform("win")->meta(), "\n0\n" + line(spam, "bases/a.db"));
  // This product has no script entry, so its meta has no script line and its header is "0".
  EXPECT_EQ(spam->script_entry(), nullptr);

  // Without a products description the agent's meta ends with the marker twice.
  const sh_revision_t bare = open("20-kstagent", {files[0]}, nullptr, "12020210403000000");
  EXPECT_EQ(*bare->get_platform("win")->meta(), "\n0\n" + line(bare, "bin/agent.exe") + ":products-xml::products-xml:");
}

}  // namespace
}  // namespace server::repository
