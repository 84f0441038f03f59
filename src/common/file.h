// Whole-file reading for settings files and report inputs.
#pragma once

#include <string>

#include "common/status.h"

namespace todo {

// The whole content of the file at `path`. Failures read "open PATH: reason"
// or "read PATH: reason", the reason in lower case ("no such file or
// directory"); callers that word their own messages put them in front of
// this text.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace todo
