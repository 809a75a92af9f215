// The entry point's steps, kept in a library so tests can drive them.
#pragma once

// Sets up logging and the version text, parses the command line and creates
// the keystore directory. 0 to go on, -1 to stop (help, version, a command-line
// error, an unusable data directory); *exitCode tells the exit status to use.
int prepare(int argc, char** argv, int* exitCode);
// Vote-generator mode: prints a signed founding vote and the enode line.
// Returns the process exit status.
int GenVote();
// Node mode: runs the node until it is stopped. Returns the exit status.
int Run();
// prepare, then GenVote or Run; the process exit status.
int quillmereMain(int argc, char** argv);
