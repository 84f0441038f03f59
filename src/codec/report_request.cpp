/*
 * Builds an APIRequest from the reader's events with an explicit stack of frames. open() pushes a
 * frame for each container and close() pops it, while the role of the top frame decides where a
 * scalar or nested container goes. A key always comes before its value: key() either notes the
 * root member in member_ or appends an object entry, and the next event fills it. A value of the
 * wrong kind records a failure and returns true, so the rest of the body is still decoded.
 */
#include "codec/report_request.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "codec/field_slot.h"
#include "codec/json_reader.h"
#include "codec/json_sax.h"
#include "common/utf8.h"

namespace todo {
namespace {

// The report request. Each open container is a frame; the frame says what
// the values inside it become.
class ApiRequestHandler : public JsonBodyHandler<ApiRequestHandler> {
 public:
  explicit ApiRequestHandler(APIRequest& out) : out_(out) {}

  bool key(std::string_view key) {
    if (stack_.empty()) return true;
    Frame& top = stack_.back();
    if (top.role == Role::kRoot) {
      member_ = matchMember(key);
    } else if (top.role == Role::kValue && top.object != nullptr) {
      // The entry starts out as null and slot() hands it to the next event as the last member.
      // Duplicate keys are appended as well and settled in sortMembers().
      top.object->emplace_back(repairedUtf8(key), JsonValue{});
    }
    return true;
  }

  bool scalar(JsonKind kind, std::string_view text, bool b) {
    if (stack_.empty()) {
      // A top-level null is accepted and leaves the request as it was.
      if (kind != JsonKind::kNull)
        fail(std::string("cannot decode ") + jsonKindName(kind) + " into an object");
      return true;
    }
    switch (stack_.back().role) {
      case Role::kSkip:
        break;
      case Role::kRoot:
        rootScalar(kind, text);
        break;
      case Role::kHeader:
        if (kind == JsonKind::kString) {
          out_.Headers.push_back(repairedUtf8(text));
        } else {
          if (kind != JsonKind::kNull)
            fail(std::string("\"header\": expected texts, got ") + jsonKindName(kind));
          // A null or wrong entry still takes its place, so later headers keep their position:
          // ["a", 7, "b"] gives "a", "", "b".
          out_.Headers.emplace_back();
        }
        break;
      case Role::kData:
        if (kind != JsonKind::kNull)
          fail(std::string("\"data\": expected rows that are lists, got ") + jsonKindName(kind));
        out_.Data.emplace_back();
        break;
      case Role::kValue:
        setScalar(slot(), kind, text, b);
        break;
    }
    return true;
  }

  bool open(JsonKind kind) {
    // A container that is not wanted still gets a frame, so its contents are ignored and its
    // close() pops the right one.
    Frame next{Role::kSkip};
    if (stack_.empty()) {
      if (kind == JsonKind::kObject) {
        next.role = Role::kRoot;
      } else {
        fail(std::string("cannot decode ") + jsonKindName(kind) + " into an object");
      }
    } else {
      switch (stack_.back().role) {
        case Role::kSkip:
          break;
        case Role::kRoot:
          next.role = rootContainer(kind);
          break;
        case Role::kHeader:
          fail(std::string("\"header\": expected texts, got ") + jsonKindName(kind));
          out_.Headers.emplace_back();
          break;
        case Role::kData:
          out_.Data.emplace_back();
          if (kind == JsonKind::kArray) {
            // Rows are added only while the kData frame is on top, so the address of this row
            // holds until its own frame is popped.
            next = Frame{Role::kValue, &out_.Data.back(), nullptr};
          } else {
            fail(std::string("\"data\": expected rows that are lists, got ") + jsonKindName(kind));
          }
          break;
        case Role::kValue: {
          // The parent cannot grow while the child's frame is above it, so the pointer into this
          // value stays valid until close().
          JsonValue& value = slot();
          next.role = Role::kValue;
          if (kind == JsonKind::kArray) {
            next.array = &value.v.emplace<JsonValue::Array>();
          } else {
            next.object = &value.v.emplace<JsonValue::Object>();
          }
          break;
        }
      }
    }
    stack_.push_back(next);
    return true;
  }

  bool close() {
    // Sorting has to wait for the end of the object, because slot() relies on the newest member
    // being the last one.
    if (JsonValue::Object* object = stack_.back().object) sortMembers(*object);
    stack_.pop_back();
    return true;
  }

 private:
  enum class Role { kSkip, kRoot, kHeader, kData, kValue };
  enum class Member { kNone, kHeader, kData, kFileName };
  // A kValue frame has exactly one of the two pointers set, which slot() depends on. The other
  // roles leave both null, so close() has nothing to sort.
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

  void rootScalar(JsonKind kind, std::string_view text) {
    // Taking the member also resets it, so one key governs one value. Values of unknown members
    // are dropped without a failure.
    const Member member = std::exchange(member_, Member::kNone);
    if (member == Member::kNone || kind == JsonKind::kNull) {
      // A null list is an empty one; a null file name leaves it as it is.
      if (member == Member::kHeader) out_.Headers.clear();
      if (member == Member::kData) out_.Data.clear();
      return;
    }
    if (member == Member::kFileName && kind == JsonKind::kString) {
      out_.FileName = repairedUtf8(text);
      return;
    }
    fail(member == Member::kFileName
             ? std::string("\"fileName\": expected a string, got ") + jsonKindName(kind)
             : std::string(member == Member::kHeader ? "\"header\"" : "\"data\"") +
                   ": expected a list, got " + jsonKindName(kind));
  }

  Role rootContainer(JsonKind kind) {
    const Member member = std::exchange(member_, Member::kNone);
    if (member == Member::kNone) return Role::kSkip;
    if (kind == JsonKind::kArray && member == Member::kHeader) {
      // Clearing on entry makes a repeated key replace the earlier list: "header":["a"] followed
      // by "header":["b"] leaves just "b".
      out_.Headers.clear();
      return Role::kHeader;
    }
    if (kind == JsonKind::kArray && member == Member::kData) {
      out_.Data.clear();
      return Role::kData;
    }
    fail(member == Member::kFileName
             ? std::string("\"fileName\": expected a string, got ") + jsonKindName(kind)
             : std::string(member == Member::kHeader ? "\"header\"" : "\"data\"") +
                   ": expected a list, got " + jsonKindName(kind));
    return Role::kSkip;
  }

  // The value the next event fills inside the innermost open list or object.
  JsonValue& slot() {
    // Call this once per value and only under a kValue frame: for a list each call appends a new
    // element, while for an object it returns the entry key() has added.
    Frame& top = stack_.back();
    if (top.array != nullptr) return top.array->emplace_back();
    return top.object->back().second;
  }

  void setScalar(JsonValue& value, JsonKind kind, std::string_view text, bool b) {
    switch (kind) {
      case JsonKind::kNull:
        // A value from slot() is already null.
        break;
      case JsonKind::kBool:
        value.v = b;
        break;
      case JsonKind::kString:
        value.v = repairedUtf8(text);
        break;
      case JsonKind::kNumber:
        // On failure the value stays null, and the message quotes at most 64 characters of the
        // literal.
        if (std::optional<double> d = parseJsonDouble(text)) {
          value.v = *d;
        } else {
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
    // Stability matters: equal keys stay in order of arrival, so the last of each run is the
    // newest.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t kept = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      // Keeps the last of each run. Members b=1, a=2, b=3 sort to a=2, b=1, b=3; b=1 is passed
      // over, b=3 moves to index 1 and the tail is erased.
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.erase(members.begin() + static_cast<ptrdiff_t>(kept), members.end());
  }

  APIRequest& out_;
  std::vector<Frame> stack_;
  Member member_ = Member::kNone;  // the root member the next value fills
};

}  // namespace

FillResult decodeJsonApiRequest(std::string_view body, APIRequest& out) {
  ApiRequestHandler handler(out);
  return fillWithJsonBody(body, handler);
}

}  // namespace todo
