#include <glog/logging.h>

#include "quillmere/main.h"

// Placeholder until the entry point lands.
int prepare(int, char** argv, int* exitCode) {
    google::InitGoogleLogging(argv[0]);
    *exitCode = 0;
    return 0;
}
int quillmereMain(int argc, char** argv) {
    int exitCode = 0;
    if (prepare(argc, argv, &exitCode) != 0) return exitCode;
    return 0;
}
