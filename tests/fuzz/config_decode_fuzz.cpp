// Fuzz target for the configuration decoder.
// Checks, beyond "no crash":
//   - a syntax error is reported exactly when a small strict JSON checker
//     written here (RFC 8259 grammar, nesting up to 10000) rejects the text;
//     type errors only for valid text;
//   - decoded text members are valid UTF-8;
//   - a decoded Config written back as JSON decodes to the same Config.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "config/config_file.h"

namespace {

// Feeds arbitrary bytes to decodeConfig and aborts through this helper as soon as a property
// fails, which the fuzzer records as a crash. The verdict of StrictJson is compared with the
// decoder's status first, and rejected input stops there. For accepted input the text members are
// walked as UTF-8, then encode writes the Config out and the decoder reads it back. The two
// Configs are compared by their encoded text, so a member that encode leaves out is not compared.
void check(bool ok) {
  if (!ok) std::abort();
}

// A recursive-descent recogniser: it builds no values, and its methods share the cursor i_. On
// success a method leaves i_ just past what it matched; after a failure the position means
// nothing, since the whole parse ends. The cursor is not rewound, so valid() works once per
// object.
class StrictJson {
 public:
  explicit StrictJson(std::string_view s) : s_(s) {}

  bool valid() {
    ws();
    if (!value(0)) return false;
    ws();
    // The value must reach the end of the text, so "{} x" is refused.
    return i_ == s_.size();
  }

 private:
  // Chooses by the first character without consuming it, so callers skip whitespace first.
  // Anything unexpected falls to number(), which refuses it for want of a digit.
  bool value(int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return container(depth, '}', true);
      case '[':
        return container(depth, ']', false);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }
  bool container(int depth, char close, bool object) {
    // The outermost container has depth 0, so 10000 levels pass and the next is refused. The limit
    // has to agree with the decoder's, or the two verdicts would differ on deep input.
    if (depth + 1 > 10000) return false;
    ++i_;
    ws();
    // Only here may a container close without a member. After a comma the loop demands another, so
    // "[1,]" fails when value() meets the bracket.
    if (peek(close)) return ++i_, true;
    for (;;) {
      if (object) {
        if (!peek('"') || !string()) return false;
        ws();
        if (!peek(':')) return false;
        ++i_;
        ws();
      }
      if (!value(depth + 1)) return false;
      ws();
      if (peek(close)) return ++i_, true;
      if (!peek(',')) return false;
      ++i_;
      ws();
    }
  }
  // Expects i_ on the opening quote. Bytes from 0x80 up pass unchecked, so malformed UTF-8 is no
  // syntax error here.
  bool string() {
    ++i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= s_.size() || !isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool word(std::string_view w) {
    // substr clamps at the end of the text, so a cut-off "tru" simply compares unequal.
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool digits() {
    size_t start = i_;
    while (i_ < s_.size() && isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ > start;
  }
  bool number() {
    if (peek('-')) ++i_;
    // A leading zero is the whole integer part: for "01" the 1 stays unread and the caller refuses
    // it.
    if (peek('0')) {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (peek('.')) {
      ++i_;
      if (!digits()) return false;
    }
    if (peek('e') || peek('E')) {
      ++i_;
      if (peek('+') || peek('-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  std::string_view s_;
  size_t i_ = 0;
};

void checkUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t rune = 0;
    size_t len = todo::decodeUtf8(s, i, &rune);
    // A zero length counts as invalid, and would otherwise keep i in place for ever.
    check(len != 0);
    i += len;
  }
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Compared as unsigned because, where char is signed, bytes from 0x80 up would be negative and
    // be escaped as control characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string encode(const todo::DatabaseConfig& d) {
  return "{\"host\":" + quote(d.Host) + ",\"port\":" + std::to_string(d.Port) +
         ",\"user\":" + quote(d.User) + ",\"password\":" + quote(d.Password) +
         ",\"database\":" + quote(d.Database) + ",\"DB_PROTOCOL\":" + quote(d.Protocol) +
         ",\"DB_ADDRESS\":" + quote(d.Address) + ",\"DB_CHARSET\":" + quote(d.Charset) +
         ",\"DB_LOC\":" + quote(d.Loc) + "}";
}

std::string encode(const std::vector<std::string>& list) {
  std::string out = "[";
  // Each quoted element adds at least two characters, so a size above 1 means one is already
  // written, even an empty string.
  for (const std::string& s : list) out += (out.size() > 1 ? "," : "") + quote(s);
  return out + "]";
}

std::string encode(const todo::Config& c) {
  return "{\"database\":" + encode(c.Database) + ",\"livedatabase\":" + encode(c.LiveDatabase) +
         ",\"port\":" + std::to_string(c.Port) + ",\"livePort\":" + std::to_string(c.LivePort) +
         ",\"authSecret\":" + quote(c.AuthSecret) + ",\"migrate\":" + quote(c.Migrate) +
         ",\"smtpOptions\":{\"host\":" + quote(c.SmtpOptions.Host) +
         ",\"port\":" + std::to_string(c.SmtpOptions.Port) +
         ",\"auth\":{\"user\":" + quote(c.SmtpOptions.Auth.User) +
         ",\"pass\":" + quote(c.SmtpOptions.Auth.Pass) +
         "}},\"uploadsMask\":" + quote(c.UploadsMask) +
         ",\"previousAuthSecrets\":" + encode(c.PreviousAuthSecrets) + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  todo::Result<todo::Config> decoded = todo::decodeConfig(text);
  const todo::Status& status = decoded.status();
  bool valid = StrictJson(text).valid();
  bool typeError = !status.ok() && status.message().starts_with("json: cannot unmarshal ");
  check(status.ok() || !status.message().empty());
  // A type error still counts as valid JSON; any other failure must coincide with a refusal by
  // StrictJson.
  check(valid == (status.ok() || typeError));
  if (!status.ok()) return 0;
  const todo::Config& config = *decoded;

  for (const std::string* s :
       {&config.Database.Host, &config.Database.User, &config.Database.Password,
        &config.Database.Database, &config.Database.Protocol, &config.Database.Address,
        &config.Database.Charset, &config.Database.Loc, &config.LiveDatabase.Host,
        &config.LiveDatabase.User, &config.LiveDatabase.Password, &config.LiveDatabase.Loc,
        &config.AuthSecret, &config.Migrate, &config.SmtpOptions.Host,
        &config.SmtpOptions.Auth.User, &config.SmtpOptions.Auth.Pass, &config.UploadsMask}) {
    checkUtf8(*s);
  }
  for (const std::string& s : config.PreviousAuthSecrets) checkUtf8(s);
  std::string written = encode(config);
  todo::Result<todo::Config> again = todo::decodeConfig(written);
  check(again.ok() && encode(*again) == written);
  return 0;
}
