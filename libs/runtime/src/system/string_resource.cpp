/*
 * Emulates Windows string tables in memory. For each module, string ids are grouped into blocks of
 * 16 (block number id / 16 + 1), and each block is stored as UTF-16 entries, each preceded by its
 * length in one code unit. load_string_w finds the block and skips to the entry: id 35, for
 * example, is in block 3 at position 3, so three entries are skipped. Registration merges new
 * strings into the existing blocks, and all access goes through one mutex.
 */
#include "runtime/system/string_resource.h"

#include <mutex>
#include <vector>

#include "unicode/unicode.h"

namespace runtime {
namespace {

using key_t = std::pair<win32::HINSTANCE, unsigned int>;

std::mutex g_lock;
std::map<key_t, std::u16string> g_blocks;

// The 16 entries of a block, or empty entries where the block ends early.
std::vector<std::u16string> split_block(const std::u16string& block) {
  std::vector<std::u16string> entries(16);
  std::size_t at = 0;
  for (auto& e : entries) {
    if (at >= block.size()) break;
    const std::size_t length = block[at++];
    // A length that runs past the end stops the split, leaving that entry and those after it
    // empty.
    if (length > block.size() - at) break;
    e.assign(block, at, length);
    at += length;
  }
  return entries;
}

}  // namespace

std::wstring load_string_w(unsigned int id, win32::HINSTANCE module, std::wstring default_text) {
  std::lock_guard<std::mutex> guard(g_lock);
  const auto found = g_blocks.find({module, id / 16 + 1});
  if (found == g_blocks.end()) return default_text;
  const std::u16string& block = found->second;
  std::size_t at = 0;
  // Each skip moves past one length unit plus that many text units; running off the end of a short
  // block returns the default.
  for (unsigned skip = id % 16; skip > 0 && at < block.size(); --skip) at += 1 + static_cast<std::size_t>(block[at]);
  if (at >= block.size()) return default_text;
  const std::size_t length = block[at];
  // An empty entry also yields the default text, so a string cannot be registered as deliberately
  // empty.
  if (length == 0 || length > block.size() - at - 1) return default_text;
  return unicode::utf16_2_unicode(std::u16string_view(block).substr(at + 1, length));
}

std::string load_string(unsigned int id, win32::HINSTANCE module, std::string default_text) {
  return unicode::from_unicode_to_ansi(load_string_w(id, module, unicode::from_ansi_to_unicode(default_text)));
}

namespace resources {

void register_string_table(win32::HINSTANCE module, const std::map<unsigned int, std::wstring>& strings) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::map<unsigned int, std::vector<std::u16string>> touched;
  for (const auto& [id, text] : strings) {
    const unsigned int block = id / 16 + 1;
    auto [entry, fresh] = touched.try_emplace(block);
    if (fresh) {
      const auto old = g_blocks.find({module, block});
      // A block is decoded only the first time this call touches it, so strings already registered
      // for that block survive the merge.
      entry->second = old != g_blocks.end() ? split_block(old->second) : std::vector<std::u16string>(16);
    }
    std::u16string& units = entry->second[id % 16] = unicode::unicode_2_utf16(text);
    if (units.size() > 0xFFFF) units.resize(0xFFFF);  // the most an entry's length can say
  }
  for (auto& [block, entries] : touched) {
    std::u16string units;
    for (const auto& e : entries) {
      // The length goes into a single code unit, which is why entries are cut to 0xFFFF above.
      units += static_cast<char16_t>(e.size());
      units += e;
    }
    g_blocks[{module, block}] = std::move(units);
  }
}

// Stores the units as given, with no check that they follow the length-prefixed layout;
// load_string_w tolerates short or truncated blocks.
void register_string_block(win32::HINSTANCE module, unsigned int block, std::u16string units) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_blocks[{module, block}] = std::move(units);
}

void unregister_string_tables(win32::HINSTANCE module) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::erase_if(g_blocks, [module](const auto& kv) { return kv.first.first == module; });
}

}  // namespace resources
}  // namespace runtime
