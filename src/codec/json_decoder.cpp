/*
 * Fills a record's members straight from the events of a JSON reader, without building a tree. A
 * key at the top level of the object selects the slot to fill, and the next value at that level
 * uses it up, whether it fits or not. Values of the wrong kind are reported with fail() while
 * reading goes on, so the members after them are still filled.
 */
#include "codec/json_decoder.h"

#include <string>

#include "codec/json_reader.h"
#include "codec/json_sax.h"
#include "common/text.h"
#include "common/utf8.h"

namespace todo {
namespace {

class RecordHandler : public JsonBodyHandler<RecordHandler> {
 public:
  explicit RecordHandler(std::span<const FieldSlot> fields) : fields_(fields) {}

  // The depth test skips nested keys. An unknown key makes `pending_` null, so the value after it
  // is ignored.
  bool key(std::string_view key) {
    if (depth() == 1 && rootIsObject_) pending_ = matchJsonKey(key);
    return true;
  }

  bool scalar(JsonKind kind, std::string_view text, bool b) {
    if (depth() == 0) {
      if (kind != JsonKind::kNull)
        fail(std::string("cannot decode ") + jsonKindName(kind) + " into an object");
      return true;
    }
    if (depth() == 1 && rootIsObject_ && pending_ != nullptr) {
      assign(*pending_, kind, text, b);
      pending_ = nullptr;
    }
    return true;
  }

  // depth() does not yet count the container being opened: the root arrives at 0, a member's array
  // at 1. Its contents come deeper and match no slot, so for a member n, {"n":[1,2]} reports the
  // array and ignores 1 and 2.
  bool open(JsonKind kind) {
    if (depth() == 0) {
      rootIsObject_ = kind == JsonKind::kObject;
      if (!rootIsObject_)
        fail(std::string("cannot decode ") + jsonKindName(kind) + " into an object");
    } else if (depth() == 1 && rootIsObject_ && pending_ != nullptr) {
      kindError(*pending_, kind);
      pending_ = nullptr;
    }
    return true;
  }

  bool close() { return true; }

 private:
  const FieldSlot* matchJsonKey(std::string_view key) const {
    return matchKey(fields_, key, [](const FieldSlot& slot) { return slot.jsonKey; });
  }

  // A type added to FieldSlot::target needs a text here and a branch in assign(), whose last
  // branch would parse it as an integer.
  static std::string_view expectedOf(const FieldSlot& slot) {
    return std::visit(
        [](auto* target) -> std::string_view {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) return "a string";
          if constexpr (std::is_same_v<T, bool>) return "a boolean";
          if constexpr (std::is_same_v<T, int64_t>) return "a 64-bit integer";
          if constexpr (std::is_same_v<T, uint64_t>) return "an unsigned 64-bit integer";
          if constexpr (std::is_same_v<T, Time>) return "an RFC 3339 time string";
          return "a value";
        },
        slot.target);
  }

  void kindError(const FieldSlot& slot, JsonKind got, std::string_view literal = {}) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on
    // "literal" + std::string&& in optimised builds.
    std::string message = "\"";
    message.append(slot.jsonKey).append("\": expected ").append(expectedOf(slot)).append(", got ");
    if (literal.empty()) {
      message += jsonKindName(got);
    } else {
      appendForAnswer(message, literal);
    }
    fail(std::move(message));
  }

  // Each mismatch returns before the assignment, so after {"n":1,"n":"x"} an integer n keeps 1
  // although decoding fails.
  void assign(const FieldSlot& slot, JsonKind kind, std::string_view text, bool b) {
    if (kind == JsonKind::kNull) return;  // null leaves every scalar member as it is
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (kind != JsonKind::kString) return kindError(slot, kind);
            // The text is appended below, so without this a repeated key would join both texts.
            target->clear();
            appendRepairedUtf8(*target, text);
          } else if constexpr (std::is_same_v<T, bool>) {
            if (kind != JsonKind::kBool) return kindError(slot, kind);
            *target = b;
          } else if constexpr (std::is_same_v<T, Time>) {
            if (kind != JsonKind::kString) return kindError(slot, kind);
            std::optional<Time> t = parseRFC3339(text);
            // At most 64 bytes of a bad time are quoted, which keeps a long text out of the
            // message.
            if (!t) return kindError(slot, kind, "\"" + std::string(text.substr(0, 64)) + "\"");
            *target = *t;
          } else {
            if (kind != JsonKind::kNumber) return kindError(slot, kind);
            // A JSON number literal has no "+": the whole-number rule.
            std::optional<T> value = parseWholeNumber<T>(text);
            if (!value) return kindError(slot, kind, text);
            *target = *value;
          }
        },
        slot.target);
  }

  std::span<const FieldSlot> fields_;
  bool rootIsObject_ = false;
  const FieldSlot* pending_ = nullptr;  // the member the next value at depth 1 fills
};

}  // namespace

// Members are assigned as values arrive and the handler cannot undo them, so the rule that a
// malformed body assigns nothing rests on fillWithJsonBody.
FillResult decodeJsonFields(std::string_view body, std::span<const FieldSlot> fields) {
  RecordHandler handler(fields);
  return fillWithJsonBody(body, handler);
}

}  // namespace todo
