// The filesystem daemon's program.
#include "sorvelfsd.h"

int main(int argc, char *argv[]) { return sfs_main(argc, argv); }
