// The process-wide settings and the command line that fills them.
//
// The settings are plain globals. init_flags writes them once on the main
// thread before any other thread exists; afterwards every thread only reads
// them, so they need no lock.
#pragma once

#include <cstdint>
#include <string>

namespace dev::utils {

extern uint16_t tcpPort;        // --tcpPort, 30303
extern uint16_t udpPort;        // --udpPort, 30303
extern bool genVote;            // --genVote
extern bool http;               // --http
extern uint16_t httpPort;       // --httpPort, 8545
extern std::string httpAddr;    // --httpAddr, "127.0.0.1"
extern std::string db;          // --db, "leveldb"
extern uint32_t blockTxLimit;   // --blockTxLimit, 8192
extern std::string version;     // setVersion

// Exit statuses used when the program stops before running a mode.
constexpr int c_exitOk = 0;
constexpr int c_exitStartupFailure = 1;
constexpr int c_exitUsage = 2;

// Parses the command line into the settings and sets the data directory
// (creating a --dataDir that does not exist yet). Returns 0 to go on, or -1 to
// stop; then *exitCode (when given) is c_exitOk after help or version output,
// c_exitUsage after a command-line error and c_exitStartupFailure when the
// data directory cannot be made or resolved.
int init_flags(int argc, char** argv, int* exitCode = nullptr);

// Builds the nine-line version text into `version` (no trailing newline).
void setVersion();

}  // namespace dev::utils
