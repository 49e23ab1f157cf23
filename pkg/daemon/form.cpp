/*
 * Decodes urlencoded form fields from a request's query string and, for POST, PUT and PATCH with
 * the form media type, from its body. ParseForm parses the body before the query, so body values
 * come first in FormValues. FormValues keeps pairs in insertion order, and Get returns the
 * earliest match. ParseQuery skips bad fields and keeps only the first error. Unescape does the
 * percent-decoding for both keys and values.
 */
#include "pkg/daemon/form.h"

#include <cctype>

namespace tavik::daemon {
namespace {

// Gives 0 to 15 for a hex digit, or -1 for any other character, so the caller can reject the
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the media type before any ';' parameter counts, trimmed of spaces and tabs and compared
// case-insensitively; e.g. "Application/X-WWW-Form-Urlencoded; charset=utf-8" matches.
bool IsFormMediaType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  if (type.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(type[i])) != kForm[i]) return false;
  }
  return true;
}

}  // namespace

// A linear scan in insertion order: with duplicate keys the first added value wins, and a missing
// key gives "".
std::string FormValues::Get(std::string_view key) const {
  for (const auto &[k, v] : values_) {
    if (k == key) return v;
  }
  return "";
}

Result<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // A '%' within two characters of the end yields -1 here and so an error; e.g. a trailing
      // "%4" has hi=4 and lo=-1.
      int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // substr clamps at the end, so the quoted text is at most three characters.
        std::string_view bad = text.substr(i, 3);
        return Errorf("invalid URL escape %q", bad);
      }
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two hex digits; the loop's ++i then moves past the second.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Error ParseQuery(std::string_view text, FormValues *out) {
  Error first;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view field = text.substr(0, amp);
    // With no '&' left this field is the last, and the emptied text ends the loop.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // A semicolon once separated fields too; accepting it would let two
    // parsers read the same request differently.
    if (field.find(';') != std::string_view::npos) {
      if (!first) first = NewError("invalid semicolon separator in query");
      continue;
    }
    // Empty fields from "&&" or a leading or trailing '&' are dropped without an error.
    if (field.empty()) continue;
    auto eq = field.find('=');
    Result<std::string> key = Unescape(field.substr(0, eq), true);
    // A field without '=' adds its key with an empty value, so "container_id" gives
    // ("container_id", "").
    Result<std::string> value =
        eq == std::string_view::npos ? Result<std::string>(std::string()) : Unescape(field.substr(eq + 1), true);
    // The bad field is dropped but the rest are still added; only the first error is returned.
    if (!key.ok() || !value.ok()) {
      if (!first) first = !key.ok() ? key.error() : value.error();
      continue;
    }
    out->Add(std::move(key).value(), std::move(value).value());
  }
  return first;
}

Result<FormValues> ParseForm(std::string_view method, std::string_view raw_query, std::string_view content_type,
                             std::string_view body, bool body_too_large) {
  FormValues form;
  Error first;
  if ((method == "POST" || method == "PUT" || method == "PATCH") && IsFormMediaType(content_type)) {
    // The limit is inclusive: a body of exactly kMaxFormSize bytes is parsed.
    if (body_too_large || body.size() > kMaxFormSize) {
      first = NewError("http: POST too large");
    } else {
      first = ParseQuery(body, &form);
    }
  }
  // The query is parsed even after a body error, but any error fails the whole result, with the
  // body's error reported first.
  Error query_err = ParseQuery(raw_query, &form);
  if (first) return first;
  if (query_err) return query_err;
  return form;
}

}  // namespace tavik::daemon
