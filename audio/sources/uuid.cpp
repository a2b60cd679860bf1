// SPDX-License-Identifier: MIT
#include <uuid/uuid.h>

#include "audio/sources/system_tap.h"

namespace qelo::sources {

// Generates a random UUID as text; 37 bytes hold 36 characters and the terminator.
std::string newUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

}  // namespace qelo::sources
