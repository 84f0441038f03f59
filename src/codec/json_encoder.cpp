/*
 * Writes JSON by appending to a string the caller owns, so that records, lists and objects can be
 * built in one buffer. JsonObject keeps its values in a sorted map and writes them out only when
 * encoded; appendSplit does this both for the whole object and for encodeAround, which leaves a
 * gap for one value.
 */
#include "codec/json_encoder.h"

#include <charconv>

#include "common/utf8.h"

namespace todo {

// Copies runs of plain bytes in one append: `start` marks the beginning of the run, `i` the byte
// looked at. flush() does not move `start`, so the code after it must set it past what was
// replaced, or those bytes would also be written raw.
void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    // Zero means no well-formed sequence starts here; only one byte is given up, so that reading
    // can pick up again at the next.
    const size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two are E2 80 A8 and E2 80 A9, and the mask above drops the one bit that differs.
      flush();
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      start = i + 3;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

void appendJsonInt(std::string& out, int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars does not run out of
  // room.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

void appendJsonUint(std::string& out, uint64_t value) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

void appendJsonBool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void appendJsonTime(std::string& out, const Time& value) {
  // RFC 3339 text needs no escaping.
  out.push_back('"');
  out.append(formatRFC3339(value));
  out.push_back('"');
}

JsonObject& JsonObject::put(std::string_view key, Value value) {
  auto it = members_.find(key);
  if (it == members_.end()) {
    members_.emplace(std::string(key), std::move(value));
  } else {
    it->second = std::move(value);
  }
  return *this;
}

JsonObject& JsonObject::setInt(std::string_view key, int64_t value) { return put(key, value); }
JsonObject& JsonObject::setText(std::string_view key, std::string_view value) {
  return put(key, std::string(value));
}
JsonObject& JsonObject::setBool(std::string_view key, bool value) { return put(key, value); }
JsonObject& JsonObject::setNull(std::string_view key) { return put(key, nullptr); }
JsonObject& JsonObject::setFragment(std::string_view key, std::string json) {
  return put(key, Fragment{std::move(json)});
}

// With a = 1, data = null and ok = true, the hole "data" gives `{"a":1,"data":` and `,"ok":true}`:
// the key and its colon stay before the gap, the next comma goes after it. appendTo passes one
// string for both with an empty hole, so `target` does not move.
void JsonObject::appendSplit(std::string& text, std::string_view hole, std::string& after) const {
  std::string* target = &text;
  target->push_back('{');
  bool first = true;
  for (const auto& [key, value] : members_) {
    std::string& out = *target;
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, key);
    out.push_back(':');
    if (!hole.empty() && key == hole) {
      target = &after;
      continue;
    }
    std::visit(
        [&out](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            out.append("null");
          } else if constexpr (std::is_same_v<T, int64_t>) {
            appendJsonInt(out, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            appendJsonBool(out, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            appendJsonString(out, v);
          } else {
            out.append(v.json);
          }
        },
        value);
  }
  target->push_back('}');
}

// When `key` is not set, the whole object ends up in the first string and the second stays empty.
std::pair<std::string, std::string> JsonObject::encodeAround(std::string_view key) const {
  std::pair<std::string, std::string> split;
  appendSplit(split.first, key, split.second);
  return split;
}

std::string JsonObject::encode() const {
  std::string out;
  appendTo(out);
  return out;
}

}  // namespace todo
