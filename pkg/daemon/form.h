// Form values of an HTTP request: the query string, and for POST, PUT and
// PATCH an "application/x-www-form-urlencoded" body whose values come first.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace tavik::daemon {

inline constexpr std::size_t kMaxFormSize = std::size_t{10} << 20;

class FormValues {
 public:
  // The first value of `key`, empty when the field is missing.
  std::string Get(std::string_view key) const;
  void Add(std::string key, std::string value) { values_.emplace_back(std::move(key), std::move(value)); }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

// Adds the fields of an urlencoded text to `out`. Fails on a semicolon in
// a field or a bad percent escape; the other fields are still added.
Error ParseQuery(std::string_view text, FormValues *out);

// The form of one request. `body_too_large` tells that the body went over
// kMaxFormSize and was not read whole.
Result<FormValues> ParseForm(std::string_view method, std::string_view raw_query, std::string_view content_type,
                             std::string_view body, bool body_too_large);

// Percent-decoding; `plus_is_space` for form fields. Fails on a bad escape.
Result<std::string> Unescape(std::string_view text, bool plus_is_space);

}  // namespace tavik::daemon
