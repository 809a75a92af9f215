// The entry point's steps, kept in a library so tests can drive them.
//
// Everything here runs on the main thread. Exit statuses: 0 after help,
// version, a completed vote generation or an orderly stop of the node; 2 for a
// command-line error; 1 for a start-up failure (an unusable data or keystore
// directory, a key that cannot be loaded or saved, ...).
#pragma once

// Sets up logging and the version text, parses the command line and creates
// the keystore directory (owner-only). 0 to go on, -1 to stop (help, version,
// a command-line error, an unusable data directory); *exitCode tells the exit
// status to use (0 when going on).
int prepare(int argc, char** argv, int* exitCode);
// Vote-generator mode: prints a signed founding vote and the enode line.
// Returns the process exit status.
int GenVote();
// Node mode: runs the node until it is stopped. Returns the exit status.
int Run();
// prepare, then GenVote or Run; the process exit status.
int quillmereMain(int argc, char** argv);
