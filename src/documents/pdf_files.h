// Whole-file writes for the PDF report, with failures worded as
// "open PATH: reason", "write PATH: reason", "close PATH: reason" (the
// report itself: FileReplacement in common/file.h).
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace todo {

// Writes `bytes` under a unique temporary name beside `path` and renames it
// into place, so concurrent writers never mix their contents and a reader
// sees either the old file or a complete new one. Failures to create or
// replace the file read "open PATH: reason".
Status replaceFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace todo
