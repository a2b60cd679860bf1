#include "audio/control/entry.h"

int main() { return qelo::control::runProcess(); }
