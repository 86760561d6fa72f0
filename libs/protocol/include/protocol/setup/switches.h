// Switches of the protocol library, read once while it loads.
#pragma once

namespace network::proto {

namespace cfg::consts {
extern bool debug;   // KSTCSD_PROTO_CFG_DEBUG: log lines and dumps of configuration trees
extern bool pretty;  // KSTCSD_PROTO_CFG_PRETTY: configuration trees written as indented JSON
}  // namespace cfg::consts

namespace debug {
// KSTCSD_DUMP_REPO_COMMANDS, for the programs that load the library.
extern bool dump_repo_commands;
}  // namespace debug

}  // namespace network::proto
