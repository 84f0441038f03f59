// A small XML reader for request bodies. It reads well-formed XML 1.0 without
// any document type: a DOCTYPE is refused, so no entity can be declared,
// expanded or fetched; only the five predefined entities and numeric
// character references are understood. The input must be UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace todo {

inline constexpr size_t kMaxXmlDepth = 1000;

struct XmlElement {
  std::string name;  // local name: the part after any "prefix:"
  std::string text;  // the element's own character data (not its children's)
};

// Reads a whole document and gives the direct children of its root element,
// in document order. Fails on anything that is not well formed.
Result<std::vector<XmlElement>> readXmlChildren(std::string_view document);

}  // namespace todo
