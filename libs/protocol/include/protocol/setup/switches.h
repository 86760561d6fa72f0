// Switches and tunables of the protocol library, read once while it loads.
#pragma once

#include <cstdint>

namespace network::proto {

// KSTCSD_PROTO_MAX_MEMORY_BODY: the largest body a command parser keeps in memory (bodies
// handed to a body writer are not limited); 64M, at most 2G - 1.
extern std::uint32_t max_memory_body;

namespace cfg::consts {
extern bool debug;   // KSTCSD_PROTO_CFG_DEBUG: log lines and dumps of configuration trees
extern bool pretty;  // KSTCSD_PROTO_CFG_PRETTY: configuration trees written as indented JSON
}  // namespace cfg::consts

namespace debug {
// KSTCSD_DUMP_REPO_COMMANDS, for the programs that load the library.
extern bool dump_repo_commands;
}  // namespace debug

}  // namespace network::proto
