#include "quillmere/main.h"

// Placeholder until the vote generator lands.
int GenVote() { return 0; }
