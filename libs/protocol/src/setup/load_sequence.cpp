// The load-time set-up of the protocol library: one object, constructed ahead of every other
// static object of the library (after the runtime and the network core have set themselves
// up), runs the steps below in this order.
#include <cstdio>
#include <exception>

#include "network/setup/subsystems.h"
#include "protocol/setup/subsystems.h"
#include "protocol/setup/switches.h"
#include "protocol/sftp/packets.h"
#include "protocol/shaper/controller.h"
#include "runtime/exceptions/exception.h"
#include "runtime/init/tunables.h"

namespace runtime::logging {
constinit subsystem_supervisor_t SS_P2TEXTPROTO;
constinit subsystem_supervisor_t SS_P2CFG;
constinit subsystem_supervisor_t SS_P2SFTP;
constinit subsystem_supervisor_t SS_P2SHAPER;
}  // namespace runtime::logging

namespace network::proto {

std::uint32_t max_memory_body = 64u << 20;

namespace cfg::consts {
bool debug = false;
bool pretty = false;
}  // namespace cfg::consts

namespace debug {
bool dump_repo_commands = false;
}  // namespace debug

namespace sftp {
unsigned DATA_CHUNK_SIZE = 16384;
unsigned NAME_BUNDLE_SIZE = 10;
bool DEBUG = false;
}  // namespace sftp

namespace {

using runtime::check_if_set;

void register_subsystems() {
  using runtime::logging::subsystem_supervisor_t;
  namespace l = runtime::logging;
  l::SS_P2TEXTPROTO = subsystem_supervisor_t(l::SS_NETLRTRANSPORT, "TextProtocol");
  l::SS_P2CFG = subsystem_supervisor_t(l::SS_P2TEXTPROTO, "TextProtocol/Config");
  l::SS_P2SFTP = subsystem_supervisor_t(l::SS_P2TEXTPROTO, "TextProtocol/SFTP");
  l::SS_P2SHAPER = subsystem_supervisor_t(l::SS_P2TEXTPROTO, "TextProtocol/Shaper");
}

void read_switches() {
  cfg::consts::debug = check_if_set("KSTCSD_PROTO_CFG_DEBUG");
  cfg::consts::pretty = check_if_set("KSTCSD_PROTO_CFG_PRETTY");
  debug::dump_repo_commands = check_if_set("KSTCSD_DUMP_REPO_COMMANDS");
}

void read_tunables() {
  max_memory_body =
      static_cast<std::uint32_t>(env_get_number("KSTCSD_PROTO_MAX_MEMORY_BODY", 64u << 20, 0, 0x7FFFFFFF));
}

void set_up_sftp() {
  sftp::DEBUG = check_if_set("KSTCSD_SFTP_DEBUG");
  sftp::DATA_CHUNK_SIZE = static_cast<unsigned>(env_get_number("KSTCSD_SFTP_DATA_CHUNK_SIZE", 16384, 256, 104857600));
  sftp::NAME_BUNDLE_SIZE = static_cast<unsigned>(env_get_number("KSTCSD_SFTP_NAME_BUNDLE_SIZE", 10, 1, 1024));
}

void set_up_shaper() {
  shaper::DEBUG = check_if_set("KSTCSD_SHAPER_DEBUG");
  shaper::DEFAULT_CHUNK_SIZE =
      static_cast<std::uint32_t>(env_get_number("KSTCSD_SHAPER_CHUNK_SIZE", 7168, 1024, UINT32_MAX));
  shaper::DEFAULT_CHUNK_WINDOW = static_cast<std::uint32_t>(env_get_number("KSTCSD_SHAPER_CHUNK_WINDOW", 16, 1, 1024));
  auto bandwidths = std::make_shared<shaper::bandwidths_t>();
  bandwidths->queue_size =
      static_cast<std::uint32_t>(env_get_number("KSTCSD_SHAPER_DEFAULT_QUEUESIZE", 0, 0, UINT32_MAX));
  bandwidths->bandwidth = env_get_number("KSTCSD_SHAPER_DEFAULT_BANDWIDTH", shaper::bandwidth_t::unlimited, 0,
                                         shaper::bandwidth_t::unlimited);
  shaper::empty_bandwidths = std::move(bandwidths);
}

// Runs one step. A step that fails is reported on standard error and the load goes on with
// that step's defaults.
template <class Step>
void run(const char* name, Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kstprotocol-parser: load step \"%s\" failed because of %s\n", name,
                 exceptions::impl::what(e).c_str());
  } catch (...) {
    std::fprintf(stderr, "kstprotocol-parser: load step \"%s\" failed because of general error\n", name);
  }
}

struct load_sequence {
  load_sequence() noexcept {
    run("logging subsystems", register_subsystems);
    run("switches", read_switches);
    run("tunables", read_tunables);
    run("sftp", set_up_sftp);
    run("shaper", set_up_shaper);
  }
};

// Priority 101 puts this object ahead of every static object of the library with the default
// priority.
__attribute__((init_priority(101))) load_sequence g_load_sequence;

}  // namespace
}  // namespace network::proto
