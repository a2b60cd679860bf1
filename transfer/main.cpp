/*
 * Passes descriptors 0 and 1 on and exits with transferMain's result.
 */
#include "transfer.h"

int main() { return qelo::transfer::transferMain(0, 1); }
