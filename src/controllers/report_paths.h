// Where the report endpoints write their files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace todo {

// The last path element of a caller's file name: the text after the last
// "/" or "\" (all of it when it holds neither).
std::string reduceFileName(std::string_view fileName);

// "generated_files/" + reduceFileName(fileName) + extension, or nothing when
// that text would not name a file directly inside generated_files: when it
// holds a NUL byte (the system call would stop there and write another
// file), or when the last element is empty, "." or ".." (the directory itself
// or its parent; with a non-empty extension this cannot happen). An empty
// name with an extension is valid: "generated_files/.xlsx".
std::optional<std::string> reportPath(std::string_view fileName, std::string_view extension);

}  // namespace todo
