// SPDX-License-Identifier: MIT
#include "request.h"

#include "transfer_conflict.h"

#include <unistd.h>

#include <array>
#include <utility>

namespace qelo::transfer {

namespace {

// Unicode general category Cf (format characters), as closed ranges.
constexpr std::array<std::pair<char32_t, char32_t>, 21> formatRanges{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

// Checks the C0 range first, then DEL with the C1 range, then scans formatRanges, whose bounds are
// both inclusive: U+200F counts as a format character, U+2010 does not.
bool isControl(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;  // Cc
  for (const auto& [lo, hi] : formatRanges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

// Decodes one code point of well-formed UTF-8 at s[i]; advances i.
// Returns nullopt on any ill-formed sequence (overlong, surrogate, > U+10FFFF).
std::optional<char32_t> decodeOne(std::string_view s, std::size_t& i) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed, which the
  // comparisons and masks below depend on.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  // The smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and is thereby
  // rejected as overlong.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Callers keep i below s.size(), so the subtraction cannot wrap; a sequence cut off by the end
  // is caught before its missing bytes are read.
  if (s.size() - i < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  // Only success moves i. After a failure it still points at the bad byte, so a caller that wants
  // to go on must step over it itself.
  i += len;
  return cp;
}

bool startsWithAny(std::string_view s, std::string_view chars) {
  return !s.empty() && chars.find(s.front()) != std::string_view::npos;
}

}  // namespace

bool hasControlCharacter(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto cp = decodeOne(utf8, i);
    if (!cp || isControl(*cp)) return true;
  }
  return false;
}

// Code points from U+10000 up take a surrogate pair in UTF-16, so "a" followed by U+1F600 counts
// three units although it is five bytes.
std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto cp = decodeOne(utf8, i);
    if (!cp) {  // not reachable for checked strings; count the byte
      ++i;
      ++units;
      continue;
    }
    units += *cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

// The length limit counts UTF-16 units, not bytes: 255 characters of three bytes each pass with
// 765 bytes. The empty name fails the lower bound.
bool isValidName(std::string_view name) {
  const std::size_t units = utf16Length(name);
  if (units < 1 || units > maxNameUnits) return false;
  if (name.find('/') != std::string_view::npos) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  return name != "." && name != "..";
}

// Reads until end of file, so the writer has to close its end before the request is handled. Any
// failed read refuses, an interrupted one included.
std::string readRequest(int fd) {
  std::string bytes;
  char chunk[requestChunkBytes];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) refuse();
    if (n == 0) break;
    // Tested before appending, so the buffer never exceeds the limit: exactly 65536 bytes pass,
    // one more refuses.
    if (bytes.size() + static_cast<std::size_t>(n) > maxRequestBytes) refuse();
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

// An empty string passes; callers that need content check for it themselves. The code after the
// check uses the iterator, so it relies on refuse() not returning.
std::string stringField(const nlohmann::json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) refuse();
  const auto& value = it->get_ref<const std::string&>();
  if (hasControlCharacter(value)) refuse();
  return value;
}

// Only an explicit null gives nullopt. A missing key falls through to stringField and refuses, so
// a forgotten "desired" is not taken for a removal.
std::optional<std::string> nullableField(const nlohmann::json& request, const char* key) {
  const auto it = request.find(key);
  if (it != request.end() && it->is_null()) return std::nullopt;
  return stringField(request, key);
}

bool flagField(const nlohmann::json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  // The library's is_number_integer() is also true for unsigned values, so this test comes first
  // and only signed ones reach the next line.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() != 0;
  if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
  if (it->is_number_float()) return it->get<double>() != 0.0;
  // Strings are refused too: "false" reading as true would be a trap.
  refuse();
}

std::string witnessField(const nlohmann::json& request) {
  std::string witness = stringField(request, "witness");
  if (!isValidName(witness) || !witness.starts_with(".qelo-old-")) refuse();
  return witness;
}

Request parseRequest(std::string_view bytes) {
  if (bytes.size() > maxRequestBytes) refuse();
  // The parser takes a NUL byte for the end of the input and would run
  // the request before it; no JSON text holds one.
  if (bytes.find('\0') != std::string_view::npos) refuse();
  Request request;
  request.doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr,
                                      /*allow_exceptions=*/false, /*ignore_comments=*/false);
  // With exceptions off, a syntax error comes back as a discarded value. Valid JSON that is no
  // object, such as an array, is refused here too.
  if (request.doc.is_discarded() || !request.doc.is_object()) refuse();

  request.root = stringField(request.doc, "root");
  const std::string relative = stringField(request.doc, "relative");
  // A leading tilde counts as absolute so that a home-relative path can
  // never be mistaken for one below the root.
  if (!startsWithAny(request.root, "/~")) refuse();
  if (startsWithAny(relative, "/~")) refuse();
  if (utf16Length(relative) > maxRelativeUnits) refuse();

  // Splits at every slash without merging any: "a//b" and "a/" each yield an empty component,
  // which isValidName refuses. At least one component is therefore stored on return, and
  // openTargetDir relies on that when it takes the last.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string::npos ? relative.size() : slash;
    if (request.components.size() == maxRelativeComponents) refuse();
    std::string component = relative.substr(start, end - start);
    if (!isValidName(component)) refuse();
    request.components.push_back(std::move(component));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return request;
}

}  // namespace qelo::transfer
