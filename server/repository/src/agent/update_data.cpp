/*
 * Serves the file contents of an update. srs_update_data parses a request made of a revision
 * number, a platform index and a files map. It then walks the platform's files in order and,
 * through append_update_file, queues each file whose map character is '1'. An optional
 * "position:offset" resume string makes one file start part way in. Everything is built in a local
 * queue and moved into the output only at the end, so a throw leaves the output untouched. When
 * monitoring is on, the counters in stat::update::client add up the files and bytes handed out.
 */
#include "server/repository/agent/update_data.h"

#include "network/requests/request_queue.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/stats/monitoring.h"
#include "server/repository/agent/agent_replies.h"
#include "server/repository/cache/lzma_twin.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/revision/revnum.h"

namespace server::repository {

namespace stat::update::client {
runtime::atomic::value64u_t files;
runtime::atomic::value64u_t bytes;
}  // namespace stat::update::client

namespace utils {
namespace {

using exceptions_namespace::update_protocol_exception;

// The version part of a revision number read from Unix time without one.
constexpr std::uint64_t k_unix_time_version = 60 * revnum_t::k_version_unit;

}  // namespace

void append_update_file(char map, network::request_queue& output, const sh_revision_t& revision,
                        const sh_entry_t& entry, const std::shared_ptr<lzma_twin_t>& twin, bool& resume,
                        unsigned resume_position, unsigned resume_offset, unsigned position) {
  // '0' skips the file and '1' sends it; any other character is a protocol error.
  if (map == '0') return;
  if (map != '1') update_protocol_exception::raise("invalid files map value 0x%02x", static_cast<unsigned char>(map));
  network::sh_request_queue content;
  // Resuming applies only to the file at resume_position, and only when that file is served
  // without a twin. resume is cleared so that it happens once. The offset must fall inside the
  // file: 100 is accepted for a 4096-byte file, 4096 is not.
  if (resume && position == resume_position && !twin) {
    if (resume_offset >= entry->size()) {
      update_protocol_exception::raise("partial's offset <%lu> is not less than file size <%lu>",
                                       static_cast<unsigned long>(resume_offset),
                                       static_cast<unsigned long>(entry->size()));
    }
    content = entry->get_file(resume_offset);
    resume = false;
  } else if (twin) {
    content = twin->get_file(revision->location(), entry);
  } else {
    content = entry->get_file(0);
  }
  if (runtime::monitoring::stat::enabled()) {
    stat::update::client::files += 1;
    stat::update::client::bytes += content->data_size();
  }
  output.push_back(std::move(*content));
}

void srs_update_data(const proto::client_t* client, const sh_product_t& product, runtime::lstr_t request,
                     network::request_queue& output, const std::string& resume) {
  if (!product) exceptions_namespace::BUG_exception::raise("srs_update_data: product not found in repository");

  const runtime::lstr_t revision_text = request.word(' ', false);
  const runtime::lstr_t index_text = request.word(' ', false);
  const runtime::lstr_t map = request;

  revnum_t number(revision_text, 0);
  // A revision number read with the Unix-time version part is rebuilt from its number alone, with
  // version 0, before the lookup.
  if (number.version_base == k_unix_time_version) number = revnum_t(number.number, 0);
  sh_revision_t revision;
  // contains gives a number of 0 when the product lacks the revision; on-demand products get their
  // own message.
  if (const revnum_t found = product->contains(number); found.number != 0) revision = product->get_revision(found);
  if (!revision) {
    const std::string text = revision_text.to_string();
    if (product->is_on_demand()) {
      exceptions_namespace::missed_revision_exception::raise(
          "revision \"%s\" not found in product \"%s\" which is marked \"on-demand\"", text.c_str(),
          product->name().c_str());
    }
    exceptions_namespace::missed_revision_exception::raise("revision \"%s\" not found in product \"%s\"", text.c_str(),
                                                           product->name().c_str());
  }

  const platform_list_t& platforms = revision->get_platforms();
  const unsigned long long index = index_text.tou64(10);
  sh_platform_t platform;
  // Lua products always use the "win" platform and ignore the index. For other products, an index
  // outside the list leaves platform null and throws.
  if (product->lua_product()) {
    platform = find_platform(platforms, "win");
  } else if (index < platforms.size()) {
    platform = platforms[index];
  }
  if (!platform) {
    update_protocol_exception::raise("platform index \"%lu\" not found in product \"%s\"",
                                     static_cast<unsigned long>(index), product->name().c_str());
  }

  bool resuming = false;
  unsigned resume_position = 0;
  unsigned resume_offset = 0;
  // "3:512" resumes the file at map position 3 from byte 512. A parse failure is rethrown as a
  // protocol error that quotes the string.
  if (!resume.empty()) {
    try {
      runtime::lstr_t rest(resume);
      const runtime::lstr_t position = rest.word(':', false);
      resume_position = static_cast<unsigned>(position.toul(10));
      resume_offset = static_cast<unsigned>(rest.toul(10));
    } catch (const exceptions::impl::exception::shell& e) {
      update_protocol_exception::raise_because(e, "invalid partial format \"%s\" because of %s", resume.c_str(),
                                               e.what());
    }
    resuming = true;
  }

  network::request_queue built;
  std::uint32_t next = 0;
  const auto take_map = [&]() { return map.data[next++]; };
  // On Windows platforms the revision's script, when there is one, takes the first map character
  // at position 0, ahead of the files, provided the map is not empty.
  if (const sh_entry_t script = revision->script_entry(); script && platform->is_windows() && map.length != 0) {
    append_update_file(take_map(), built, revision, script, nullptr, resuming, resume_position, resume_offset, 0);
  }
  const bool twins = uses_twin_meta(product, client);
  for (const sh_entry_t& entry : platform->files()) {
    // Directories and entries outside the state take no map character. The length check comes
    // before the twin skip, so a skipped "win/" entry still needs next to be inside the map,
    // although it consumes nothing.
    if (entry->is_dir() || !entry->in_state()) continue;
    if (next >= map.length) update_protocol_exception::raise("arq update map is too short");
    if (twins && runtime::lstr_t(entry->name()).starts_ic("win/")) continue;
    std::shared_ptr<lzma_twin_t> twin;
    if (twins && entry->lzma()) {
      twin = entry->lzma_twin();
      if (!twin) {
        exceptions_namespace::repository_exception::raise("unable to get lzma twin of file \"%s\"",
                                                          entry->name().c_str());
      }
    }
    // A file's position is its index in the map. With map "101" and a script, the script at 0 is
    // sent, the file at 1 is skipped and the file at 2 is sent.
    const unsigned position = next;
    append_update_file(take_map(), built, revision, entry, twin, resuming, resume_position, resume_offset, position);
  }
  // A resume still pending means no sent file matched its position: the position lay past the
  // files, its character was '0', or its file had a twin.
  if (resuming) update_protocol_exception::raise("invalid partial's file index <%u>", resume_position);
  output.assign(std::move(built));
}

}  // namespace utils
}  // namespace server::repository
