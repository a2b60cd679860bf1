// SPDX-License-Identifier: MIT
#include "transfer.h"

int main() { return qelo::transfer::transferMain(0, 1); }
