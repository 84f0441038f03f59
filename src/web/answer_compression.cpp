/*
 * Picks the coding for an answer by walking the Accept-Encoding text element by element, noting a
 * weight for each allowed coding, then taking the highest. Weights are optionals, so a coding
 * refused with q=0 stays distinct from one not mentioned, which falls back to the weight of "*".
 * An element with a malformed weight leaves no trace in the choice.
 */
#include "web/answer_compression.h"

#include <optional>

#include "common/text.h"

namespace todo::web {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The weight of one element's parameters ("q=0.5"); 1 without one, nothing
// when the weight is not a qvalue (the element is then ignored).
std::optional<double> weightOf(std::string_view params) {
  double weight = 1;
  while (!params.empty()) {
    size_t semicolon = params.find(';');
    std::string_view param = trimmed(params.substr(0, semicolon));
    params =
        semicolon == std::string_view::npos ? std::string_view() : params.substr(semicolon + 1);
    // Parameters other than q are skipped; of several valid q parameters the last one counts.
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    std::string_view value = trimmed(param.substr(2));
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (value.empty() || (value[0] != '0' && value[0] != '1') || value.size() > 5) {
      return std::nullopt;
    }
    if (value.size() > 1 && value[1] != '.') return std::nullopt;
    double fraction = 0;
    double scale = 0.1;
    // Digits start after the point: "0.25" adds 2 * 0.1 and 5 * 0.01, and "0." adds nothing.
    for (size_t i = 2; i < value.size(); ++i, scale /= 10) {
      if (value[i] < '0' || value[i] > '9') return std::nullopt;
      fraction += (value[i] - '0') * scale;
    }
    weight = (value[0] - '0') + fraction;
    // Rejects "1.5" but lets "1.000" through; the first-digit check accepts both.
    if (weight > 1) return std::nullopt;
  }
  return weight;
}

}  // namespace

std::string_view answerCodingName(AnswerCoding coding) {
  switch (coding) {
    case AnswerCoding::kGzip:
      return "gzip";
    case AnswerCoding::kBrotli:
      return "br";
    case AnswerCoding::kIdentity:
      break;
  }
  return "";
}

AnswerCoding chooseAnswerCoding(const AnswerCompression& allowed, std::string_view accept) {
  if (!allowed.on() || trimmed(accept).empty()) return AnswerCoding::kIdentity;
  // The weight each allowed coding gets, by its own element or by "*".
  std::vector<std::optional<double>> named(allowed.codings.size());
  std::optional<double> any;
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view element = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    size_t semicolon = element.find(';');
    std::string_view coding = trimmed(element.substr(0, semicolon));
    std::optional<double> weight = weightOf(
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1));
    if (coding.empty() || !weight) continue;
    if (coding == "*") {
      any = weight;
      continue;
    }
    for (size_t i = 0; i < allowed.codings.size(); ++i) {
      // "x-gzip" is gzip's old name, still sent by some clients.
      const bool same =
          equalsIgnoreCase(coding, answerCodingName(allowed.codings[i])) ||
          (allowed.codings[i] == AnswerCoding::kGzip && equalsIgnoreCase(coding, "x-gzip"));
      // A coding listed twice keeps its last valid weight.
      if (same) named[i] = weight;
    }
  }
  AnswerCoding best = AnswerCoding::kIdentity;
  double bestWeight = 0;
  for (size_t i = 0; i < allowed.codings.size(); ++i) {
    // For "gzip;q=0, *;q=0.5" gzip keeps its 0 and Brotli, if allowed, gets 0.5.
    const double weight = named[i].value_or(any.value_or(0));
    // Strictly greater, so a tie keeps the earlier coding and a weight of 0 cannot replace
    // identity.
    if (weight > bestWeight) {
      best = allowed.codings[i];
      bestWeight = weight;
    }
  }
  return best;
}

}  // namespace todo::web
