// SPDX-License-Identifier: MIT
#include "audio/control/command_json.h"

#include <string>
#include <vector>

namespace qelo::control {

using base::Json;

namespace {

// Deeper nesting is refused like malformed JSON. Real commands nest two or
// three levels; a reply echoing a deeply nested id is written recursively,
// and some hundred thousand levels overflow the stack and kill the process.
constexpr int kMaxNesting = 512;

bool nestsTooDeeply(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The UTF-16 code unit of the escape "\uXXXX" at text[at], if there is one.
std::optional<unsigned> codeUnitAt(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    unit <<= 4;
    if (c >= '0' && c <= '9')
      unit |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      unit |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      unit |= static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return unit;
}

bool isHighSurrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// text with every escape of a surrogate that is not half of a pair turned
// into the escape of U+FFFD. Only inside strings; anything malformed is left
// for the parser to refuse.
std::string withLoneSurrogatesReplaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      const auto unit = codeUnitAt(text, i);
      if (!unit) {
        out.append(text.substr(i, 2));  // another escape, or a broken one
        i += 2;
        continue;
      }
      if (isHighSurrogate(*unit)) {
        const auto next = codeUnitAt(text, i + 6);
        if (next && isLowSurrogate(*next)) {
          out.append(text.substr(i, 12));
          i += 12;
          continue;
        }
      }
      out.append(isHighSurrogate(*unit) || isLowSurrogate(*unit) ? "\\uFFFD" : text.substr(i, 6));
      i += 6;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Builds the value as the library's own reader does, except for the numbers
// of the top-level "id" that it reads as doubles: those keep their text.
class CommandReader {
 public:
  Json root;

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string& text) {
    return scalar(inId() ? base::rawNumber(text) : Json(v));
  }
  bool string(std::string& v) { return scalar(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return scalar(Json::binary(std::move(v))); }
  bool start_object(size_t) { return open(Json::object()); }
  bool start_array(size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (stack_.size() == 1) idNext_ = k == "id";
    key_ = std::move(k);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool inId() const { return idNesting_ > 0 || (idNext_ && stack_.size() == 1); }

  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool scalar(Json v) {
    place(std::move(v));
    if (stack_.size() == 1) idNext_ = false;
    return true;
  }
  bool open(Json v) {
    if (idNesting_ > 0 || (idNext_ && stack_.size() == 1)) ++idNesting_;
    if (stack_.size() == 1) idNext_ = false;
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (idNesting_ > 0) --idNesting_;
    return true;
  }

  std::vector<Json*> stack_;  // the open objects and arrays, innermost last
  std::string key_;
  bool idNext_ = false;  // the next value is the top-level "id"
  int idNesting_ = 0;    // open levels of the id's value
};

}  // namespace

std::optional<Json> parseCommandLine(std::string_view line) {
  // The parser takes a NUL byte for the end of its input and would run
  // whatever object precedes it; a raw NUL is never valid JSON anyway.
  if (line.find('\0') != std::string_view::npos || nestsTooDeeply(line)) return std::nullopt;
  const std::string text =
      line.find("\\u") == std::string_view::npos ? std::string(line) : withLoneSurrogatesReplaced(line);
  CommandReader reader;
  try {
    // Strict: the whole line is one JSON text (surrounding whitespace only),
    // no comments; numbers too large for a double are an error, not infinity.
    if (!Json::sax_parse(text, &reader, Json::input_format_t::json, true, false)) return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return std::move(reader.root);
}

}  // namespace qelo::control
