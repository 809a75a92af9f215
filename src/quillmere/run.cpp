#include "quillmere/main.h"

// Placeholder until the node core lands.
int Run() { return 0; }
