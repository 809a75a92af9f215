/*
 * Process entry point: returns whatever quillmereMain returns for the arguments.
 */
#include "quillmere/main.h"

int main(int argc, char** argv) {
    return quillmereMain(argc, argv);
}
