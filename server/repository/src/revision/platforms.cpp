/*
 * Builds a revision's platform data lazily and under the revision's lock. build_tree makes one
 * platform per top-level directory and links each to a parent, build_lists gives each platform its
 * own files plus those it inherits, and build_meta writes a platform's meta text from those lists.
 * Each step first calls the one before it and runs at most once, guarded by tree_built_,
 * lists_built_ or meta_. Lua products skip all this and get a single "win" platform holding every
 * file.
 */
#include <string_view>
#include <unordered_set>

#include "network/requests/request_queue.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/sync/guards.h"
#include "revision/revision_impl.h"

namespace server::repository {
namespace {

using exceptions_namespace::BUG_exception;
using runtime::logging::SS_REPOSITORY;
using spin_guard = runtime::syncers::xlock_guard<runtime::syncers::spinlock>;
namespace msgclass = runtime::logging::msgclass;

// The platform an entry's lower-case name belongs to: its first component; empty for a file at
// the top.
std::string platform_of(const entry_t& entry) {
  // For example "win-x64/bin/a.dll" gives "win-x64", a top-level directory "common" gives
  // "common", and a top-level file gives "".
  const std::string& name = entry.namelc();
  const std::size_t slash = name.find('/');
  if (slash != std::string::npos) return name.substr(0, slash);
  return entry.is_dir() ? name : std::string();
}

// The cast holds because every platform in a revision's list is made by build_tree as an
// impl_t::platform_t.
revision_t::impl_t::platform_t* find(const platform_list_t& platforms, const std::string& name) {
  return static_cast<revision_t::impl_t::platform_t*>(utils::find_platform(platforms, name).get());
}

// Appends the bytes of every request of the content.
void append_content(std::string& text, const network::request_queue& content) {
  for (const network::request_queue::request* request = content.front(); request != nullptr;
       request = request->next()) {
    const auto bytes = request->const_buffer();
    text.append(static_cast<const char*>(bytes.data()), bytes.size());
  }
}

}  // namespace

sh_platform_t utils::find_platform(const platform_list_t& platforms, const std::string& name) {
  // Linear search with an exact, case-sensitive comparison; the first match wins and null means
  // none.
  for (const sh_platform_t& platform : platforms) {
    if (platform->name() == name) return platform;
  }
  return nullptr;
}

void revision_t::impl_t::build_tree() {
  // Callers hold lock_, so the flag check and the build that follows cannot interleave with
  // another caller's.
  if (tree_built_) return;
  utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Create platform tree for product %s (\"%s\") revision \"%s\"",
                  product_.c_str(), description_.c_str(), text_.c_str());
  // A Lua product has no platform directories: all of its files go to one platform named "win"
  // (see build_lists).
  if (lua_) {
    platforms_.push_back(std::make_shared<platform_t>("win", *this));
    tree_built_ = true;
    return;
  }
  sh_entry_t script;
  for (const sh_entry_t& entry : entries_) {
    std::string name = platform_of(*entry);
    if (name.empty()) {
      // A top-level file named script.rexx in any case is remembered; every other top-level file
      // belongs to no platform.
      if (runtime::lstr_t(entry->namelc()).ic_eq("script.rexx")) script = entry;
      continue;
    }
    if (find(platforms_, name) == nullptr) platforms_.push_back(std::make_shared<platform_t>(std::move(name), *this));
  }
  if (script) {
    script_entry_ = script;
    // One line of size, MD5 and name, for example "1200 <md5> script.rexx", which build_meta puts
    // at the head of every Windows platform's meta.
    script_ += std::to_string(script->size()) + " " + script->md5() + " script.rexx\n";
  }
  // Sorting by name puts a prefix before its longer forms ("win" before "win-x64"); build_lists
  // relies on parents coming first, and build_meta uses the sorted position as the platform's
  // index.
  std::sort(platforms_.begin(), platforms_.end(),
            [](const sh_platform_t& a, const sh_platform_t& b) { return a->less(*b); });
  for (const sh_platform_t& sh : platforms_) {
    auto& platform = static_cast<platform_t&>(*sh);
    if (platform.name_ == "common") continue;
    // The parent is the name up to the last dash: "win-x64-srv" looks for "win-x64", and "win"
    // with no dash looks for "common". If that platform does not exist, "common" is used; if there
    // is no "common" either, parent_ stays null.
    const std::size_t dash = platform.name_.rfind('-');
    platform.parent_ = find(platforms_, dash == std::string::npos ? "common" : platform.name_.substr(0, dash));
    if (platform.parent_ == nullptr) platform.parent_ = find(platforms_, "common");
  }
  tree_built_ = true;
}

void revision_t::impl_t::build_lists() {
  // Called first even when the lists are built already, because build_tree returns at once once
  // tree_built_ is set.
  build_tree();
  if (lists_built_) return;
  utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Create unique files list for product %s (\"%s\") revision \"%s\"",
                  product_.c_str(), description_.c_str(), text_.c_str());
  if (lua_) {
    if (platforms_.empty()) BUG_exception::raise("assertion failed: %s", "!platforms_.empty()");
    auto& platform = static_cast<platform_t&>(*platforms_.front());
    for (const sh_entry_t& entry : entries_) {
      // The single Lua platform takes every non-directory entry, whatever its path.
      if (!entry->is_dir()) platform.files_.push_back(entry);
    }
    lists_built_ = true;
    return;
  }
  for (const sh_entry_t& entry : entries_) {
    const std::string name = platform_of(*entry);
    if (name.empty()) continue;
    platform_t* platform = find(platforms_, name);
    // Every non-empty platform name came from these same entries in build_tree, so a missing one
    // is raised as a bug.
    if (platform == nullptr) BUG_exception::raise("assertion failed: %s", "p");
    if (!entry->is_dir()) platform->files_.push_back(entry);
  }
  // A platform takes the files of its parent whose last name component none of its own has;
  // parents sort before their children, so a parent's list is complete when it is copied.
  for (const sh_platform_t& sh : platforms_) {
    auto& platform = static_cast<platform_t&>(*sh);
    if (platform.parent_ == nullptr) continue;
    std::unordered_set<std::string_view> own;
    // The views point into the entries' own basenames, which outlive this loop because the entries
    // are held in files_.
    for (const sh_entry_t& file : platform.files_) own.emplace(file->basename().data, file->basename().length);
    std::deque<sh_entry_t> inherited;
    for (const sh_entry_t& file : platform.parent_->files_) {
      // For example, if "common" holds a.dll and b.dll and "win" holds its own a.dll, "win" gains
      // only "common"'s b.dll, appended after its own files.
      if (own.count(std::string_view(file->basename().data, file->basename().length)) == 0) inherited.push_back(file);
    }
    platform.files_.insert(platform.files_.end(), inherited.begin(), inherited.end());
  }
  lists_built_ = true;
}

void revision_t::impl_t::build_meta(platform_t& platform) {
  build_lists();
  // Meta is built once per platform; later calls return the text that is already held.
  if (platform.meta_) return;
  utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Create platform \"%s\" meta for product \"%s\" revision \"%s\"",
                  platform.name_.c_str(), description_.c_str(), text_.c_str());
  std::string text;
  if (lua_) {
    // The reserve guesses 46 bytes of size and digest per file on top of its name.
    std::size_t reserve = 1024;
    for (const sh_entry_t& file : platform.files_) reserve += file->name().size() + 46;
    text.reserve(reserve);
    // The Lua meta is headed by index 0, the position of its one platform.
    text = "\n0\n";
    for (const sh_entry_t& file : platform.files_) {
      if (file->in_state()) file->store_meta_info(text, true);
    }
    if (agent_) {
      text += ":products-xml:";
      for (const sh_entry_t& entry : entries_) {
        // Only the first entry whose name ends in products.xml, in any case, is appended; with
        // none, the two markers stand with nothing between them.
        if (!runtime::lstr_t(entry->name()).ends_ic("products.xml")) continue;
        append_content(text, *entry->get_file(0));
        break;
      }
      text += ":products-xml:";
    }
  } else {
    std::size_t reserve = 2048;
    for (const sh_entry_t& file : platform.files_) {
      if (!file->is_dir() && file->in_state()) reserve += file->name().size() + 46;
    }
    text.reserve(reserve);
    std::size_t index = 0;
    while (index < platforms_.size() && platforms_[index].get() != &platform) ++index;
    if (index == platforms_.size()) BUG_exception::raise("assertion failed: %s", "i != platforms_.cend()");
    text = "\n" + std::to_string(index) + "\n";
    // Only platforms whose name starts with "win" in any case get the script line, placed before
    // their file lines.
    if (platform.is_windows() && !script_.empty()) text += script_;
    for (const sh_entry_t& file : platform.files_) {
      // Directories and files that mark_for_agents took out of agent updates are left out of the
      // meta.
      if (!file->is_dir() && file->in_state()) file->store_meta_info(text, true);
    }
  }
  text.shrink_to_fit();
  platform.meta_ = runtime::sh_string_t(std::move(text));
  if (SHOW_GENERATED_META) {
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG3,
                    "Platform \"%s\" meta for product \"%s\" revision \"%s\" meta <%s>", platform.name_.c_str(),
                    description_.c_str(), text_.c_str(), platform.meta_->c_str());
  }
}

bool revision_t::impl_t::platform_t::is_windows() const { return runtime::lstr_t(name_).starts_ic("win"); }

runtime::sh_string_t revision_t::impl_t::platform_t::meta() {
  // Takes the revision's lock, so build_meta and the list and tree builds it calls run one at a
  // time for all platforms of the revision.
  const spin_guard guard(owner_->lock_);
  owner_->build_meta(*this);
  return meta_;
}

runtime::sh_string_t revision_t::impl_t::platform_t::bases_meta() {
  const spin_guard guard(owner_->lock_);
  return bases_meta_;
}

std::deque<sh_entry_t>& revision_t::impl_t::platform_t::files() {
  const spin_guard guard(owner_->lock_);
  // The lists are built under the lock before the reference is handed out.
  owner_->build_lists();
  return files_;
}

bool revision_t::impl_t::platform_t::less(const server::repository::platform_t& other) const {
  // The ordering build_tree sorts platforms by.
  return runtime::lstr_t(name_).cmp(runtime::lstr_t(other.name())) < 0;
}

std::uint32_t revision_t::impl_t::platform_t::memory() const noexcept {
  // An estimate: the shared pointers in files_ are counted, not the entries they point to, and the
  // sum is cut to 32 bits.
  return static_cast<std::uint32_t>(name_.size() + files_.size() * sizeof(sh_entry_t) + sizeof(platform_t) +
                                    sizeof(sh_platform_t) + (meta_ ? meta_->size() : 0) +
                                    (bases_meta_ ? bases_meta_->size() : 0));
}

platform_list_t& revision_t::get_platforms() {
  const spin_guard guard(impl_->lock_);
  // The tree is built on first request, so the caller sees every platform with its parent set.
  impl_->build_tree();
  return impl_->platforms_;
}

platform_t* revision_t::get_platform(const std::string& name) {
  const spin_guard guard(impl_->lock_);
  impl_->build_tree();
  return find(impl_->platforms_, name);
}

sh_entry_t revision_t::script_entry() const {
  const spin_guard guard(impl_->lock_);
  return impl_->script_entry_;
}

}  // namespace server::repository
