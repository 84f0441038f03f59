/*
 * Decodes a JSON body straight into the caller's variables while rapidjson reads it, without
 * building a document first. parse feeds the reader's events to one of two handlers: RecordHandler
 * fills a flat set of fields, and ApiRequestHandler fills the headers, rows and file name of a
 * report request. A value of the wrong type is remembered as the first error while reading
 * continues, whereas bad syntax or too much nesting ends it. Targets are written as events arrive,
 * so they may be partly filled when a failure is returned.
 */
#include "json/decoder.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "json/reader_support.h"

namespace todo {
namespace {

enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray };

// The names carry their article because they are placed directly after "got" or "cannot decode" in
// messages.
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "a boolean";
    case Kind::kNumber:
      return "a number";
    case Kind::kString:
      return "a string";
    case Kind::kObject:
      return "an object";
    case Kind::kArray:
      return "an array";
  }
  return "a value";
}

// The events the decoders react to; numbers arrive as their literal text.
// Every handler keeps its first failure and goes on, so that one wrong value
// does not stop the other members from being filled.
template <class Derived>
class Handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Derived> {
 public:
  // Calls go to the derived class through self() at compile time, so a derived handler must supply
  // scalar, open, close and its own Key.
  bool Null() { return self().scalar(Kind::kNull, {}, false); }
  bool Bool(bool b) { return self().scalar(Kind::kBool, {}, b); }
  // Reached for every number because parse asks for numbers as strings. The text belongs to the
  // reader and lasts only for this event, so a handler must copy what it keeps.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return self().scalar(Kind::kNumber, {s, n}, false);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return self().scalar(Kind::kString, {s, n}, false);
  }
  bool StartObject() { return self().open(Kind::kObject); }
  bool StartArray() { return self().open(Kind::kArray); }
  bool EndObject(rapidjson::SizeType) { return self().close(); }
  bool EndArray(rapidjson::SizeType) { return self().close(); }

  bool tooDeep() const { return tooDeep_; }
  const std::string& error() const { return error_; }

 protected:
  void fail(std::string message) {
    // An empty error_ means that nothing failed, so messages must never be empty.
    if (error_.empty()) error_ = std::move(message);
  }
  // Counts one more level; false (stop parsing) when it is one too many.
  bool enter(size_t depth) {
    // A depth equal to kMaxBodyJsonDepth still passes. On the next level the false return makes
    // the reader stop, and tooDeep_ tells parse why.
    if (depth > kMaxBodyJsonDepth) tooDeep_ = true;
    return !tooDeep_;
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  bool tooDeep_ = false;
  std::string error_;
};

// Runs the reader over the whole body; returns the syntax failure, if any.
template <class H>
std::optional<std::string> parse(std::string_view original, H& handler) {
  // rewritten owns the text that body may point to, so it has to live until parsing is over.
  // Offsets in the messages count bytes of body, not of original.
  const std::optional<std::string> rewritten = withLoneSurrogatesReplaced(original);
  const std::string_view body = rewritten ? std::string_view(*rewritten) : original;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(body.data(), body.size());
  // Numbers as text: we convert them ourselves, correctly rounded, and tell
  // 7 from 7.0 and 1e2. Iterative: no recursion however deep the input.
  constexpr unsigned kFlags =
      rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  if (result.IsError()) {
    // Asked first, because a handler that stops the reader would otherwise be reported as a
    // general termination error with an offset.
    if (handler.tooDeep()) {
      return "invalid JSON: nested deeper than " + std::to_string(kMaxBodyJsonDepth) + " levels";
    }
    return "invalid JSON at offset " + std::to_string(result.Offset()) + ": " +
           rapidjson::GetParseError_En(result.Code());
  }
  // The reader takes a NUL byte for the end of the input.
  if (stream.Tell() != body.size()) {
    // For "{}", a NUL byte and "x", the reader is content after two of the four bytes; without
    // this comparison the rest would be ignored silently.
    return "invalid JSON at offset " + std::to_string(stream.Tell()) +
           ": unexpected data after the value";
  }
  return std::nullopt;
}

// Fills fields from the direct members of the root object. Key remembers the matching slot in
// pending_, and the next value at depth 1 uses it up, whether it fits or not. In {"a":1,"b":[2]}
// the 1 is assigned to a, the list is a type error for b, and the 2 arrives at depth 2 and is
// ignored.
class RecordHandler : public Handler<RecordHandler> {
 public:
  explicit RecordHandler(std::span<const FieldSlot> fields) : fields_(fields) {}

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    // Keys of nested objects must not match, or {"x":{"id":1}} would fill a field called id. An
    // unknown key leaves pending_ null and its value is ignored.
    if (depth_ == 1 && rootIsObject_) {
      pending_ = matchJsonKey({s, n});
    }
    return true;
  }

  bool scalar(Kind kind, std::string_view text, bool b) {
    if (depth_ == 0) {
      // A body that is just null is accepted and changes no field.
      if (kind != Kind::kNull)
        fail(std::string("cannot decode ") + kindName(kind) + " into an object");
      return true;
    }
    if (depth_ == 1 && rootIsObject_ && pending_ != nullptr) {
      assign(*pending_, kind, text, b);
      pending_ = nullptr;
    }
    return true;
  }

  bool open(Kind kind) {
    if (depth_ == 0) {
      // With a root list this stays false, so nothing inside is assigned, yet reading goes on and
      // syntax errors further along are still found.
      rootIsObject_ = kind == Kind::kObject;
      if (!rootIsObject_) fail(std::string("cannot decode ") + kindName(kind) + " into an object");
    } else if (depth_ == 1 && rootIsObject_ && pending_ != nullptr) {
      // No slot type handled here takes a list or an object, so either one is a type error; its
      // contents arrive at greater depth and are ignored.
      kindError(*pending_, kind);
      pending_ = nullptr;
    }
    return enter(++depth_);
  }

  bool close() {
    // The reader reports an end only for a container it has opened, so the count cannot fall below
    // zero.
    --depth_;
    return true;
  }

 private:
  const FieldSlot* matchJsonKey(std::string_view key) const {
    return matchKey(fields_, key, [](const FieldSlot& slot) { return slot.jsonKey; });
  }

  // Picks the wording from the type the slot points to; the pointer itself is not followed.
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

  // Without a literal the message names only the kind of value. With one it shows the text itself,
  // for values of the right kind whose content was refused.
  void kindError(const FieldSlot& slot, Kind got, std::string_view literal = {}) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on
    // "literal" + std::string&& in optimised builds.
    std::string message = "\"";
    message.append(slot.jsonKey).append("\": expected ").append(expectedOf(slot)).append(", got ");
    if (literal.empty()) {
      message += kindName(got);
    } else {
      // The cut at 64 bytes may split a character, hence the repair of the shortened text.
      appendRepairedUtf8(message, literal.substr(0, 64));
      if (literal.size() > 64) message += "...";
    }
    fail(std::move(message));
  }

  // Kinds must match exactly: the string "1" does not fill an integer, nor does the number 1 fill
  // a boolean. On a mismatch the target keeps its earlier value. A repeated key is assigned again,
  // so the last fitting value stays.
  void assign(const FieldSlot& slot, Kind kind, std::string_view text, bool b) {
    if (kind == Kind::kNull) return;  // null leaves every scalar member as it is
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (kind != Kind::kString) return kindError(slot, kind);
            target->clear();
            appendRepairedUtf8(*target, text);
          } else if constexpr (std::is_same_v<T, bool>) {
            if (kind != Kind::kBool) return kindError(slot, kind);
            *target = b;
          } else if constexpr (std::is_same_v<T, Time>) {
            if (kind != Kind::kString) return kindError(slot, kind);
            std::optional<Time> t = parseRFC3339(text);
            // The quotes count toward the limit in kindError: a 100-byte text makes a literal of
            // 66 bytes, shown as the opening quote, 63 bytes and "...".
            if (!t) return kindError(slot, kind, "\"" + std::string(text.substr(0, 64)) + "\"");
            *target = *t;
          } else {
            if (kind != Kind::kNumber) return kindError(slot, kind);
            // Converted apart from the target, so a number the parser refuses leaves the member
            // unchanged.
            std::optional<T> value;
            if constexpr (std::is_same_v<T, int64_t>) {
              value = parseDecimalInt64(text);
            } else {
              value = parseDecimalUint64(text);
            }
            if (!value) return kindError(slot, kind, text);
            *target = *value;
          }
        },
        slot.target);
  }

  std::span<const FieldSlot> fields_;
  // The number of containers open now; 0 means the next value is the root.
  size_t depth_ = 0;
  bool rootIsObject_ = false;
  const FieldSlot* pending_ = nullptr;  // the member the next value at depth 1 fills
};

// The report request. Each open container is a frame; the frame says what
// the values inside it become.
class ApiRequestHandler : public Handler<ApiRequestHandler> {
 public:
  explicit ApiRequestHandler(APIRequest& out) : out_(out) {}

  // A key means something only in two frames: in the root it selects the member, and in an object
  // inside the data it adds an entry. Keys below a skipped value do nothing.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (stack_.empty()) return true;
    Frame& top = stack_.back();
    if (top.role == Role::kRoot) {
      member_ = matchMember({s, n});
    } else if (top.role == Role::kValue && top.object != nullptr) {
      // The entry is added before its value is known; slot() then hands out the last entry for the
      // value that follows.
      top.object->emplace_back(repairedUtf8({s, n}), JsonValue{});
    }
    return true;
  }

  bool scalar(Kind kind, std::string_view text, bool b) {
    if (stack_.empty()) {
      if (kind != Kind::kNull)
        fail(std::string("cannot decode ") + kindName(kind) + " into an object");
      return true;
    }
    switch (stack_.back().role) {
      case Role::kSkip:
        break;
      case Role::kRoot:
        rootScalar(kind, text);
        break;
      case Role::kHeader:
        if (kind == Kind::kString) {
          out_.Headers.push_back(repairedUtf8(text));
        } else {
          // A null becomes an empty header without complaint, other kinds are errors. An empty
          // text is added in both cases, so later headers keep their columns.
          if (kind != Kind::kNull)
            fail(std::string("\"header\": expected texts, got ") + kindName(kind));
          out_.Headers.emplace_back();
        }
        break;
      case Role::kData:
        if (kind != Kind::kNull)
          fail(std::string("\"data\": expected rows that are lists, got ") + kindName(kind));
        // Even a wrong value takes up a row, which keeps the following rows at their positions.
        out_.Data.emplace_back();
        break;
      case Role::kValue:
        setScalar(slot(), kind, text, b);
        break;
    }
    return true;
  }

  // Pushes a frame for every container, ignored ones included, so that close can pop blindly and
  // the stack size equals the depth. For {"data":[[1,{"b":2}]]} the frames are kRoot, kData,
  // kValue for the row and kValue for the object, four levels in all.
  bool open(Kind kind) {
    Frame next{Role::kSkip};
    if (stack_.empty()) {
      if (kind == Kind::kObject) {
        next.role = Role::kRoot;
      } else {
        fail(std::string("cannot decode ") + kindName(kind) + " into an object");
      }
    } else {
      switch (stack_.back().role) {
        case Role::kSkip:
          break;
        case Role::kRoot:
          next.role = rootContainer(kind);
          break;
        case Role::kHeader:
          fail(std::string("\"header\": expected texts, got ") + kindName(kind));
          out_.Headers.emplace_back();
          break;
        case Role::kData:
          out_.Data.emplace_back();
          if (kind == Kind::kArray) {
            // The pointer stays valid because no row is added to Data until this frame has been
            // closed.
            next = Frame{Role::kValue, &out_.Data.back(), nullptr};
          } else {
            fail(std::string("\"data\": expected rows that are lists, got ") + kindName(kind));
          }
          break;
        case Role::kValue: {
          // slot() may grow the enclosing list, but that list gets no further element while this
          // container is open, so the pointers stored in next hold until close.
          JsonValue& value = slot();
          next.role = Role::kValue;
          if (kind == Kind::kArray) {
            next.array = &value.v.emplace<JsonValue::Array>();
          } else {
            next.object = &value.v.emplace<JsonValue::Object>();
          }
          break;
        }
      }
    }
    stack_.push_back(next);
    return enter(stack_.size());
  }

  bool close() {
    // Sorting has to wait until the object is complete, because slot() takes the last entry to be
    // the newest key.
    if (JsonValue::Object* object = stack_.back().object) sortMembers(*object);
    stack_.pop_back();
    return true;
  }

 private:
  enum class Role { kSkip, kRoot, kHeader, kData, kValue };
  enum class Member { kNone, kHeader, kData, kFileName };
  struct Frame {
    Role role;
    JsonValue::Array* array = nullptr;    // for kValue: the list being filled
    JsonValue::Object* object = nullptr;  // or the object being filled
  };

  static Member matchMember(std::string_view key) {
    static constexpr std::pair<std::string_view, Member> kMembers[] = {
        {"header", Member::kHeader}, {"data", Member::kData}, {"fileName", Member::kFileName}};
    const auto* match = matchKey(kMembers, key, [](const auto& member) { return member.first; });
    return match == nullptr ? Member::kNone : match->second;
  }

  void rootScalar(Kind kind, std::string_view text) {
    // Taking the member resets it, so one key governs exactly one value.
    const Member member = std::exchange(member_, Member::kNone);
    if (member == Member::kNone || kind == Kind::kNull) {
      // A null list is an empty one; a null file name leaves it as it is.
      if (member == Member::kHeader) out_.Headers.clear();
      if (member == Member::kData) out_.Data.clear();
      return;
    }
    if (member == Member::kFileName && kind == Kind::kString) {
      out_.FileName = repairedUtf8(text);
      return;
    }
    fail(member == Member::kFileName
             ? std::string("\"fileName\": expected a string, got ") + kindName(kind)
             : std::string(member == Member::kHeader ? "\"header\"" : "\"data\"") +
                   ": expected a list, got " + kindName(kind));
  }

  // Decides what the elements of a container in the root become. A list is cleared first, so a
  // repeated key replaces instead of appending: "header":["a"] followed by "header":["b"] leaves
  // only "b".
  Role rootContainer(Kind kind) {
    const Member member = std::exchange(member_, Member::kNone);
    if (member == Member::kNone) return Role::kSkip;
    if (kind == Kind::kArray && member == Member::kHeader) {
      out_.Headers.clear();
      return Role::kHeader;
    }
    if (kind == Kind::kArray && member == Member::kData) {
      out_.Data.clear();
      return Role::kData;
    }
    fail(member == Member::kFileName
             ? std::string("\"fileName\": expected a string, got ") + kindName(kind)
             : std::string(member == Member::kHeader ? "\"header\"" : "\"data\"") +
                   ": expected a list, got " + kindName(kind));
    // The contents of the wrong container are passed over without further errors, and the members
    // after it are still read.
    return Role::kSkip;
  }

  // The value the next event fills inside the innermost open list or object.
  JsonValue& slot() {
    // In a list each call appends an element, so it must be called exactly once per value. In an
    // object it returns the entry that Key has just added.
    Frame& top = stack_.back();
    if (top.array != nullptr) return top.array->emplace_back();
    return top.object->back().second;
  }

  void setScalar(JsonValue& value, Kind kind, std::string_view text, bool b) {
    switch (kind) {
      case Kind::kNull:
        // Nothing to write: slot() supplied a new value that has not been set yet.
        break;
      case Kind::kBool:
        value.v = b;
        break;
      case Kind::kString:
        value.v = repairedUtf8(text);
        break;
      case Kind::kNumber:
        if (std::optional<double> d = parseJsonDouble(text)) {
          value.v = *d;
        } else {
          // The element stays in its list unset, so the values after it keep their columns.
          fail("\"data\": the number " + std::string(text.substr(0, 64)) +
               " is out of range for a 64-bit float");
        }
        break;
      default:
        break;
    }
  }

  // Keys in ascending byte order, a later duplicate replacing an earlier one.
  static void sortMembers(JsonValue::Object& members) {
    // The sort must be stable: equal keys then keep their order of arrival, and the last of a run
    // is the latest.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t kept = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      // Drops every entry followed by an equal key. From b:1, a:2, b:3 the sort makes a:2, b:1,
      // b:3; b:1 is skipped and b:3 moves to index 1, so kept ends at 2 and the third place is
      // erased.
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.erase(members.begin() + static_cast<ptrdiff_t>(kept), members.end());
  }

  APIRequest& out_;
  // The open containers, innermost last; its top frame decides how the next event is treated.
  std::vector<Frame> stack_;
  Member member_ = Member::kNone;  // the root member the next value fills
};

}  // namespace

// The flag beside the status tells the failures apart: false when the body could not be read to
// its end as JSON, true when it could but the root or a member had the wrong type or an unusable
// value. In the second case the fitting members have been filled.
FillResult decodeJsonFields(std::string_view body, std::span<const FieldSlot> fields) {
  RecordHandler handler(fields);
  if (std::optional<std::string> syntax = parse(body, handler)) {
    return {Status::Failure(std::move(*syntax)), false};
  }
  if (!handler.error().empty()) return {Status::Failure(handler.error()), true};
  return {};
}

// Results follow the same pattern as decodeJsonFields. Members of out that the body does not
// mention keep what they held before the call.
FillResult decodeJsonApiRequest(std::string_view body, APIRequest& out) {
  ApiRequestHandler handler(out);
  if (std::optional<std::string> syntax = parse(body, handler)) {
    return {Status::Failure(std::move(*syntax)), false};
  }
  if (!handler.error().empty()) return {Status::Failure(handler.error()), true};
  return {};
}

}  // namespace todo
