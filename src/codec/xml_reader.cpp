#include "codec/xml_reader.h"

#include "common/utf8.h"

namespace todo {
namespace {

// Bytes from 0x80 up are accepted one by one, so a non-ASCII letter passes as a whole without
// being decoded. This is looser than XML's own list of name characters.
bool isNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}
bool isNameChar(unsigned char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Applied to numeric references, so &#0; and &#xD800; are refused although their digits are well
// formed.
bool isXmlChar(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

class Reader {
 public:
  explicit Reader(std::string_view doc) : s_(doc) {}

  Status read(std::vector<XmlElement>& children) {
    // The mark is skipped by moving pos_, not by trimming s_, so offsets in messages still count
    // its three bytes.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    // Checked before parsing because the later steps work on bytes and cut at ASCII delimiters,
    // which never occur inside a multibyte sequence of valid UTF-8.
    if (!isValidUtf8(s_)) return fail("not valid UTF-8");
    for (unsigned char c : s_) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return fail("control character");
    }
    if (Status st = misc(); !st.ok()) return st;
    if (pos_ >= s_.size() || s_[pos_] != '<') return fail("no root element");
    if (Status st = element(children); !st.ok()) return st;
    if (Status st = misc(); !st.ok()) return st;
    if (pos_ != s_.size()) return fail("content after the root element");
    return Status::Ok();
  }

 private:
  Status fail(std::string_view what) const {
    return Status::Failure(std::string(what) + " at offset " + std::to_string(pos_));
  }

  bool startsWith(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  // Blanks, comments and processing instructions around the root element.
  Status misc() {
    while (true) {
      skipSpace();
      // This test must precede the one for "<!", or comments would be refused as declarations.
      if (startsWith("<!--")) {
        if (Status st = comment(); !st.ok()) return st;
      } else if (startsWith("<?")) {
        if (Status st = processingInstruction(); !st.ok()) return st;
      } else if (startsWith("<!")) {
        // DOCTYPE and any other declaration: no DTD means no entity tricks.
        return fail("document type declarations are not allowed");
      } else {
        return Status::Ok();
      }
    }
  }

  Status comment() {
    // The search starts behind the opening dashes, so "<!-->" does not count as a closed comment.
    const size_t end = s_.find("-->", pos_ + 4);
    if (end == std::string_view::npos) return fail("unterminated comment");
    pos_ = end + 3;
    return Status::Ok();
  }

  Status processingInstruction() {
    const size_t end = s_.find("?>", pos_ + 2);
    if (end == std::string_view::npos) return fail("unterminated processing instruction");
    pos_ = end + 2;
    return Status::Ok();
  }

  // On failure neither pos_ nor `out` changes. On success `out` is a view into the document, not a
  // copy.
  bool name(std::string_view& out) {
    const size_t start = pos_;
    if (pos_ >= s_.size() || !isNameStart(static_cast<unsigned char>(s_[pos_]))) return false;
    while (pos_ < s_.size() && isNameChar(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    out = s_.substr(start, pos_ - start);
    return true;
  }

  // "&...;" at pos_: appends its character (the five predefined entities
  // and numeric references only).
  Status reference(std::string* out) {
    // Bounded search: a body full of "&" must not cost quadratic time.
    const size_t found = s_.substr(pos_, 32).find(';');
    if (found == std::string_view::npos) return fail("malformed reference");
    const size_t semi = pos_ + found;
    const std::string_view ref = s_.substr(pos_ + 1, semi - pos_ - 1);
    char32_t cp = 0;
    if (ref == "lt") {
      cp = '<';
    } else if (ref == "gt") {
      cp = '>';
    } else if (ref == "amp") {
      cp = '&';
    } else if (ref == "apos") {
      cp = '\'';
    } else if (ref == "quot") {
      cp = '"';
    } else if (ref.size() >= 2 && ref[0] == '#') {
      if (Status st = characterReference(ref, cp); !st.ok()) return st;
    } else {
      return fail("undefined entity");
    }
    if (out != nullptr) appendCodePoint(*out, cp);
    pos_ = semi + 1;
    return Status::Ok();
  }

  // The character of a numeric reference, "#" and decimal digits or "#x"
  // and hex digits (`ref` is what stands between "&" and ";").
  Status characterReference(std::string_view ref, char32_t& cp) {
    const bool hex = ref[1] == 'x';
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty()) return fail("malformed character reference");
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return fail("malformed character reference");
      }
      cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
      if (cp > 0x10FFFF) return fail("character reference out of range");
    }
    if (!isXmlChar(cp)) return fail("character reference to a character XML forbids");
    return Status::Ok();
  }

  // A quoted attribute value at pos_, checked and skipped.
  Status attributeValue() {
    if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) {
      return fail("attribute value without quotes");
    }
    const char quote = s_[pos_++];
    while (pos_ < s_.size() && s_[pos_] != quote) {
      if (s_[pos_] == '<') return fail("\"<\" in an attribute value");
      if (s_[pos_] == '&') {
        if (Status st = reference(nullptr); !st.ok()) return st;
      } else {
        ++pos_;
      }
    }
    if (pos_ >= s_.size()) return fail("unterminated attribute value");
    ++pos_;
    return Status::Ok();
  }

  // Attributes are checked for well-formedness and then ignored.
  Status attributes(bool& selfClosing) {
    while (true) {
      const size_t before = pos_;
      skipSpace();
      if (startsWith("/>")) {
        pos_ += 2;
        selfClosing = true;
        return Status::Ok();
      }
      if (startsWith(">")) {
        ++pos_;
        selfClosing = false;
        return Status::Ok();
      }
      std::string_view attr;
      if (pos_ == before || !name(attr)) return fail("malformed start tag");
      skipSpace();
      if (!startsWith("=")) return fail("attribute without a value");
      ++pos_;
      skipSpace();
      if (Status st = attributeValue(); !st.ok()) return st;
    }
  }

  // Character data up to the next "<", with references resolved and line
  // ends normalised to a line feed, appended to `out` when it is given.
  Status text(std::string* out) {
    while (pos_ < s_.size() && s_[pos_] != '<') {
      const char c = s_[pos_];
      if (c == '&') {
        if (Status st = reference(out); !st.ok()) return st;
        continue;
      }
      // Both a pair and a lone carriage return give one line feed. One written as &#13; goes
      // through reference() instead and is kept as it is.
      if (c == '\r') {
        if (out != nullptr) out->push_back('\n');
        ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
        continue;
      }
      if (out != nullptr) out->push_back(c);
      ++pos_;
    }
    return Status::Ok();
  }

  // The root element and everything inside it, without recursion.
  Status element(std::vector<XmlElement>& children) {
    std::vector<std::string_view> open;  // names of the open elements
    while (true) {
      if (pos_ >= s_.size()) return fail("unexpected end of document");
      // The root's children collect their own character data only.
      std::string* sink = open.size() == 2 ? &children.back().text : nullptr;
      if (s_[pos_] != '<') {
        if (open.empty()) return fail("text outside the root element");
        if (Status st = text(sink); !st.ok()) return st;
        continue;
      }
      bool done = false;
      if (Status st = markup(open, children, sink, done); !st.ok() || done) return st;
    }
  }

  // The markup at pos_ inside the root element; `done` when it closed the
  // root.
  Status markup(std::vector<std::string_view>& open, std::vector<XmlElement>& children,
                std::string* sink, bool& done) {
    if (startsWith("<!--")) return comment();
    if (startsWith("<![CDATA[")) return cdata(sink);
    if (startsWith("<?")) return processingInstruction();
    if (startsWith("<!")) return fail("declarations are not allowed inside elements");
    if (startsWith("</")) return endTag(open, done);
    return startTag(open, children, done);
  }

  // A CDATA section at pos_; its text is appended to `sink` when given.
  Status cdata(std::string* sink) {
    const size_t end = s_.find("]]>", pos_ + 9);
    if (end == std::string_view::npos) return fail("unterminated CDATA section");
    if (sink != nullptr) sink->append(s_.substr(pos_ + 9, end - pos_ - 9));
    pos_ = end + 3;
    return Status::Ok();
  }

  // An end tag at pos_, which closes the innermost open element; `done`
  // when that was the root.
  Status endTag(std::vector<std::string_view>& open, bool& done) {
    pos_ += 2;
    std::string_view closing;
    if (!name(closing)) return fail("malformed end tag");
    skipSpace();
    if (!startsWith(">")) return fail("malformed end tag");
    ++pos_;
    if (open.empty() || open.back() != closing) return fail("end tag does not match");
    open.pop_back();
    done = open.empty();
    return Status::Ok();
  }

  // A start tag at pos_; a child of the root is added to `children`.
  // `done` when the root closes itself ("<root/>").
  Status startTag(std::vector<std::string_view>& open, std::vector<XmlElement>& children,
                  bool& done) {
    ++pos_;
    std::string_view tag;
    if (!name(tag)) return fail("malformed start tag");
    bool selfClosing = false;
    if (Status st = attributes(selfClosing); !st.ok()) return st;
    if (open.size() == 1) {
      const size_t colon = tag.rfind(':');
      children.push_back({std::string(colon == tag.npos ? tag : tag.substr(colon + 1)), {}});
    }
    if (!selfClosing) {
      if (open.size() >= kMaxXmlDepth) return fail("elements nested too deeply");
      open.push_back(tag);
    } else if (open.empty()) {
      done = true;
    }
    return Status::Ok();
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// A failure at any point returns the status alone, and the children gathered so far are dropped.
Result<std::vector<XmlElement>> readXmlChildren(std::string_view document) {
  std::vector<XmlElement> children;
  if (Status st = Reader(document).read(children); !st.ok()) return st;
  return children;
}

}  // namespace todo
