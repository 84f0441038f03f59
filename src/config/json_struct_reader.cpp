#include "config/json_struct_reader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <optional>
#include <variant>
#include <vector>

#include "codec/json_reader.h"
#include "common/text.h"
#include "common/utf8.h"

namespace todo {
namespace {

// The reader's own nesting is iterative; this bounds the handler's stack of
// open blocks and skipped values on hostile input.
constexpr size_t kMaxJsonDepth = 10000;

std::string_view typeName(const JsonTarget& t) {
  if (const JsonStruct* block = std::get_if<JsonStruct>(&t)) return block->typeName;
  switch (t.index()) {
    case 1:
      return "string";
    case 2:
      return "int64";
    case 4:
      return "[]string";
    default:
      return "";
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the JSON number literal at s[pos], 0 when there is none.
size_t numberLength(std::string_view s, size_t pos) {
  size_t i = pos;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!(i < s.size() && s[i] >= '1' && s[i] <= '9') || !digits()) {
    return 0;
  }
  size_t end = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return end - pos;
    end = i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return end - pos;
    end = i;
  }
  return end - pos;
}

// The reader refuses two things that are valid JSON: numbers beyond the
// double range (1e400, or 400 digits) and \u escapes of unpaired surrogates.
// Both are rewritten in place before reading, at the same length so that
// every offset still points into the original text: such a number becomes
// "0" or "-0" plus blanks (the handler reads the literal back from the
// original; a bare zero cannot merge with what follows it); the surrogates
// are rewritten by replaceLoneSurrogateEscapes.
void rewriteForReader(std::string& s) {
  replaceLoneSurrogateEscapes(s.data(), s.size());
  bool inString = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      }
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
      ++i;
    } else if (c == '-' || isDigit(c)) {
      size_t len = numberLength(s, i);
      if (len == 0) {
        ++i;
        continue;
      }
      std::string_view literal = std::string_view(s).substr(i, len);
      if (len > 15 || literal.find_first_of("eE") != std::string_view::npos) {
        // Keep the sign: "--1e400" must stay an error at its second "-".
        std::string placeholder = literal[0] == '-' ? "-0" : "0";
        s.replace(i, len, placeholder + std::string(len - placeholder.size(), ' '));
      }
      i += len;
    } else {
      ++i;
    }
  }
}

class StructHandler : public JsonSaxHandler<StructHandler> {
 public:
  // `read` is the text the reader reads: `original` up to its first NUL,
  // with the rewrites of rewriteForReader.
  StructHandler(const JsonStruct& root, std::string_view original, std::string_view read,
                const rapidjson::StringStream& stream)
      : JsonSaxHandler(kMaxJsonDepth),
        root_(root),
        original_(original),
        read_(read),
        stream_(stream) {}

  bool scalar(JsonKind kind, std::string_view text, bool) {
    if (skipDepth_ > 0) return true;
    if (list_ != nullptr) return listElement(kind, text);
    std::string path;
    JsonTarget target = takeJsonTarget(&path);
    switch (kind) {
      case JsonKind::kNull:
        break;  // leaves the member as it was
      case JsonKind::kBool:
        noteTypeError("bool", target, path);
        break;
      case JsonKind::kString:
        if (auto* s = std::get_if<std::string*>(&target)) {
          **s = repairedUtf8(text);  // each byte that is not UTF-8 becomes U+FFFD
        } else {
          noteTypeError("string", target, path);
        }
        break;
      default: {
        std::string_view literal = originalLiteral(text);
        if (auto* n = std::get_if<std::int64_t*>(&target)) {
          if (std::optional<std::int64_t> value = parseWholeNumber<std::int64_t>(literal)) {
            **n = *value;
          } else {
            noteTypeError("number " + std::string(literal), target, path);
          }
        } else {
          noteTypeError("number", target, path);
        }
        break;
      }
    }
    return true;
  }
  bool key(std::string_view key) {
    if (skipDepth_ > 0) return true;
    Block& block = blocks_.back();
    block.pending = std::monostate{};
    block.pendingKey = {};
    const JsonMember* match =
        matchKey(block.fields, key, [](const JsonMember& f) { return f.key; });
    if (match != nullptr) {
      block.pending = match->target;
      block.pendingKey = match->key;
    }
    return true;
  }
  bool open(JsonKind kind) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (list_ != nullptr) {  // a container where a list wants text
      listElement(kind, {});
      skipDepth_ = 1;
      return true;
    }
    if (kind == JsonKind::kObject && blocks_.empty()) {  // the document itself
      blocks_.push_back({root_.members(root_.object), "", {}, {}});
      return true;
    }
    std::string path;
    JsonTarget target = takeJsonTarget(&path);
    if (auto* list = std::get_if<std::vector<std::string>*>(&target);
        list != nullptr && kind == JsonKind::kArray) {
      list_ = *list;
      list_->clear();
      listPath_ = path;
      return true;
    }
    if (auto* block = std::get_if<JsonStruct>(&target);
        block != nullptr && kind == JsonKind::kObject) {
      blocks_.push_back({block->members(block->object), path, {}, {}});
      return true;
    }
    noteTypeError(kind == JsonKind::kObject ? "object" : "array", target, path);
    skipDepth_ = 1;
    return true;
  }
  bool close() {
    // Arrays are skipped or lists of text; objects are skipped or blocks.
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else if (list_ != nullptr) {
      list_ = nullptr;
    } else {
      blocks_.pop_back();
    }
    return true;
  }

 private:
  struct Block {
    std::vector<JsonMember> fields;
    std::string path;    // JSON keys from the root, joined by "."
    JsonTarget pending;  // the member the next value goes to
    std::string_view pendingKey;
  };

  // The literal of a number as the original text has it: the reader may
  // have read a rewritten one. Depending on how the reader buffers its
  // input, the stream stands at the start or just past the number when it
  // calls us; the read text tells.
  std::string_view originalLiteral(std::string_view raw) const {
    size_t start = stream_.Tell();
    if (std::string_view(read_).substr(start, raw.size()) != raw) start -= raw.size();
    return original_.substr(start, numberLength(original_, start));
  }

  // The member the value now arriving belongs to, and its path for messages.
  // A value at the root has none: only an object or null fits the root.
  JsonTarget takeJsonTarget(std::string* path = nullptr) {
    if (blocks_.empty()) return std::monostate{};
    Block& block = blocks_.back();
    JsonTarget target = block.pending;
    if (path != nullptr) {
      *path = block.path.empty() ? std::string(block.pendingKey)
                                 : block.path + "." + std::string(block.pendingKey);
    }
    block.pending = std::monostate{};
    return target;
  }

  // One element of the list being filled: text, or null for an empty text.
  bool listElement(JsonKind kind, std::string_view text) {
    if (kind == JsonKind::kString) {
      list_->push_back(repairedUtf8(text));
    } else if (kind == JsonKind::kNull) {
      list_->emplace_back();
    } else {
      const char* what = kind == JsonKind::kNumber   ? "number"
                         : kind == JsonKind::kBool   ? "bool"
                         : kind == JsonKind::kObject ? "object"
                                                     : "array";
      fail(std::string("json: cannot unmarshal ") + what + " into field " +
           std::string(root_.typeName) + "." + listPath_ + " of type string");
    }
    return true;
  }

  void noteTypeError(std::string_view what, const JsonTarget& target, const std::string& path) {
    if (blocks_.empty()) {
      fail("json: cannot unmarshal " + std::string(what) + " into value of type " +
           std::string(root_.typeName));
    } else if (!std::holds_alternative<std::monostate>(target)) {
      fail("json: cannot unmarshal " + std::string(what) + " into field " +
           std::string(root_.typeName) + "." + path + " of type " + std::string(typeName(target)));
    }
  }

  JsonStruct root_;
  std::string_view original_;
  std::string_view read_;
  const rapidjson::StringStream& stream_;
  std::vector<Block> blocks_;
  size_t skipDepth_ = 0;                      // open containers being skipped
  std::vector<std::string>* list_ = nullptr;  // the list of text being filled, if any
  std::string listPath_;
};

// A byte as the syntax errors show it: 'x', or an escape for the invisible.
std::string quoteByte(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string quoted = quoteForMessage(std::string_view(&c, 1));
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

std::string syntaxError(rapidjson::ParseErrorCode code, size_t offset, std::string_view text) {
  constexpr std::string_view kEnd = "unexpected end of JSON input";
  if (offset >= text.size()) return std::string(kEnd);
  auto invalid = [&](size_t at, std::string_view context) {
    if (at >= text.size()) return std::string(kEnd);
    return "invalid character " + quoteByte(text[at]) + " " + std::string(context);
  };
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
    case rapidjson::kParseErrorValueInvalid: {
      char before = offset > 0 ? text[offset - 1] : ' ';
      if (before == '-') return invalid(offset, "in numeric literal");
      if (before >= 'a' && before <= 'z') return invalid(offset, "in literal");
      return invalid(offset, "looking for beginning of value");
    }
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return invalid(offset, "after top-level value");
    case rapidjson::kParseErrorObjectMissName:
      return invalid(offset, "looking for beginning of object key string");
    case rapidjson::kParseErrorObjectMissColon:
      return invalid(offset, "after object key");
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return invalid(offset, "after object key:value pair");
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return invalid(offset, "after array element");
    case rapidjson::kParseErrorNumberMissFraction:
      return invalid(offset, "after decimal point in numeric literal");
    case rapidjson::kParseErrorNumberMissExponent:
      return invalid(offset, "in exponent of numeric literal");
    case rapidjson::kParseErrorStringMissQuotationMark:
      return invalid(offset, "in string literal");
    case rapidjson::kParseErrorStringEscapeInvalid:
      // Reported at the backslash of a bad escape, or at a raw control byte.
      if (text[offset] == '\\') return invalid(offset + 1, "in string escape code");
      return invalid(offset, "in string literal");
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: {
      size_t at = offset + 2;  // past the backslash and the u
      while (at < offset + 6 && at < text.size() && hexValue(text[at]) >= 0) ++at;
      return invalid(at, "in \\u hexadecimal character escape");
    }
    default:
      return std::string(rapidjson::GetParseError_En(code)) + " (at byte " +
             std::to_string(offset) + ")";
  }
}

}  // namespace

Status readJsonStruct(std::string_view json, const JsonStruct& root) {
  // The reader stops at a NUL byte as at the end of the text. JSON allows no
  // raw NUL anywhere, so reading up to the first one and reporting errors
  // against the whole text gives the right first error.
  std::string buffer(json.substr(0, json.find('\0')));
  rewriteForReader(buffer);
  rapidjson::StringStream stream(buffer.c_str());
  StructHandler handler(root, json, buffer, stream);
  rapidjson::Reader reader;
  rapidjson::ParseResult result = reader.Parse<kJsonSaxFlags>(stream, handler);
  if (handler.tooDeep()) return Status::Failure("exceeded max depth");
  if (result.IsError()) return Status::Failure(syntaxError(result.Code(), result.Offset(), json));
  if (buffer.size() < json.size()) {
    return Status::Failure(
        syntaxError(rapidjson::kParseErrorDocumentRootNotSingular, buffer.size(), json));
  }
  if (!handler.error().empty()) return Status::Failure(handler.error());
  return Status::Ok();
}

}  // namespace todo
