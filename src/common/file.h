// Whole-file reading for settings files and report inputs.
#pragma once

#include <string>

#include "common/status.h"

namespace todo {

// Reads the whole file at `path` into `out` (emptied first, and again on
// failure). Failures read "open PATH: reason" or "read PATH: reason", the
// reason in lower case ("no such file or directory"); callers that word
// their own messages put them in front of this text.
Status readWholeFile(const std::string& path, std::string& out);

}  // namespace todo
