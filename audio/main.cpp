// SPDX-License-Identifier: MIT
#include "audio/control/entry.h"
#include "audio/platform/platform.h"

int main() { return qelo::control::runProcess(qelo::platform::makeDefault); }
