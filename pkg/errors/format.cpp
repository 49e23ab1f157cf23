/*
 * Renders a format text and a list of typed Arg values into a string, and escapes texts for
 * quoting or for echoing on one line. Format scans the text once, reads the flags, width and verb
 * of each placeholder, and takes the next argument. It renders that argument through Number,
 * Natural or Hex, and then Pad applies the width. For %w it also reports the first non-empty error
 * back to its caller. Quote and EscapeControls share Utf8Length, CodePoint and PrintableLength to
 * decide, sequence by sequence, whether bytes stay as they are or become escapes.
 */
#include "pkg/errors/format.h"

#include <cstdio>

#include "pkg/errors/error.h"

namespace tavik {
namespace format_detail {

// Only a pointer to the caller's Error is stored, so the Arg is valid only while that argument
// lives.
Arg MakeArg(const Error &e) {
  Arg a;
  a.kind = Arg::Kind::kError;
  a.error = &e;
  return a;
}

namespace {

struct Spec {
  bool alternate = false;
  bool zero = false;
  bool left = false;
  int width = 0;
};

// Left alignment wins over zero fill, and zero fill applies only to numbers. Zeros go after a
// leading minus: "-5" at width 4 gives fill 2 and "-005".
void Pad(std::string &out, std::string_view body, const Spec &spec, bool numeric) {
  int fill = spec.width - static_cast<int>(body.size());
  if (fill <= 0) {
    out.append(body);
    return;
  }
  if (spec.left) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    std::size_t sign = (!body.empty() && body[0] == '-') ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Negation is done in unsigned arithmetic so the most negative int64 still gets its magnitude. The
// do-while makes 0 print "0". Digits are prepended, least significant first: 255 in base 16 gives
// "f", then "ff".
std::string Number(const Arg &a, int base, bool alternate) {
  bool negative = a.kind == Arg::Kind::kSigned && a.i < 0;
  std::uint64_t magnitude = a.kind == Arg::Kind::kSigned
                                ? (negative ? 0 - static_cast<std::uint64_t>(a.i) : static_cast<std::uint64_t>(a.i))
                                : a.u;
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  // 256 (0400) gives "400", then "0400". A value of 0 already starts with '0' and stays "0".
  if (alternate && base == 8 && digits[0] != '0') digits.insert(0, "0");
  if (alternate && base == 16) digits.insert(0, "0x");
  return negative ? "-" + digits : digits;
}

std::string Natural(const Arg &a) {
  switch (a.kind) {
    case Arg::Kind::kText:
      return std::string(a.text);
    case Arg::Kind::kSigned:
    case Arg::Kind::kUnsigned:
      return Number(a, 10, false);
    case Arg::Kind::kBool:
      return a.u ? "true" : "false";
    case Arg::Kind::kFloat: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", a.f);
      return buf;
    }
    case Arg::Kind::kError:
      return a.error->message();
    case Arg::Kind::kList: {
      std::string s = "[";
      for (std::size_t i = 0; i < a.list->size(); ++i) {
        if (i) s += ' ';
        s += (*a.list)[i];
      }
      return s + "]";
    }
  }
  return {};
}

// Two lowercase digits per byte, high nibble first: "ab" gives "6162". This is how %x prints a
// text.
std::string Hex(std::string_view text) {
  std::string s;
  for (unsigned char c : text) {
    s += "0123456789abcdef"[c >> 4];
    s += "0123456789abcdef"[c & 15];
  }
  return s;
}

}  // namespace

std::string Format(std::string_view format, const Arg *args, std::size_t count, const Error **wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    Spec spec;
    ++i;
    // Stops at the first byte that is not a flag. So in "%04d" the 0 is the zero flag and 4 is the
    // width.
    for (; i < format.size(); ++i) {
      if (format[i] == '#') {
        spec.alternate = true;
      } else if (format[i] == '0') {
        spec.zero = true;
      } else if (format[i] == '-') {
        spec.left = true;
      } else if (format[i] == '+' || format[i] == ' ') {
        // accepted and ignored
      } else {
        break;
      }
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9')
      spec.width = spec.width * 10 + (format[i++] - '0');
    // A text ending after '%', a flag or the width writes this marker and ends the output.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    // "%%" consumes no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A missing argument writes, for example, "%!s(MISSING)" and scanning goes on. Extra arguments
    // are never reported.
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg &a = args[next++];
    // With a non-number, %d and %o fall back to the natural form and %x to the hex bytes of that
    // form.
    bool numeric = a.kind == Arg::Kind::kSigned || a.kind == Arg::Kind::kUnsigned;
    switch (verb) {
      case 'd':
        Pad(out, numeric ? Number(a, 10, false) : Natural(a), spec, numeric);
        break;
      case 'x':
        Pad(out, numeric ? Number(a, 16, spec.alternate) : Hex(Natural(a)), spec, numeric);
        break;
      case 'o':
        Pad(out, numeric ? Number(a, 8, spec.alternate) : Natural(a), spec, numeric);
        break;
      case 'q':
        Pad(out, Quote(Natural(a)), spec, false);
        break;
      case 'w':
        // Only the first non-empty error is recorded. An empty one still prints "<nil>" but leaves
        // no cause.
        if (wrapped && a.kind == Arg::Kind::kError && !*wrapped && *a.error) *wrapped = a.error;
        Pad(out, Natural(a), spec, false);
        break;
      default:  // s, v and anything else: the natural form
        // numeric is passed so that "%05v" zero-fills an integer.
        Pad(out, Natural(a), spec, numeric);
        break;
    }
  }
  return out;
}

}  // namespace format_detail

namespace {

// Length of the valid UTF-8 sequence at the start of `s` (0 when invalid).
std::size_t Utf8Length(std::string_view s) {
  // The caller must pass non-empty text. Lead bytes 0xc0, 0xc1 and those above 0xf4 are rejected
  // outright. For longer sequences, min rejects overlong forms, and surrogates and values above
  // 0x10ffff are refused as well. Example: "\xc3\xa9" gives 0x03 << 6 | 0x29 = 0xe9, which is at
  // least 0x80, so the length is 2.
  auto c = static_cast<unsigned char>(s[0]);
  std::size_t n;
  std::uint32_t min;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  std::uint32_t cp = c & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// The code point of `seq`, one whole UTF-8 sequence as Utf8Length measured it.
std::uint32_t CodePoint(std::string_view seq) {
  // The mask is 0x7f >> length (0x1f, 0x0f or 0x07), so seq must be exactly the length Utf8Length
  // returned.
  std::uint32_t cp = static_cast<unsigned char>(seq[0]) & (0x7f >> seq.size());
  for (std::size_t k = 1; k < seq.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3f);
  return cp;
}

}  // namespace

namespace {
// Declared early because Quote uses it before its definition.
std::size_t PrintableLength(std::string_view text);
}  // namespace

std::string Quote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // Invalid UTF-8 falls through to the byte switch, where the default case writes it as "\xNN".
    if (c >= 0x80) {
      std::size_t n = Utf8Length(text.substr(i));
      if (n > 0) {
        // A C1 control or a line or paragraph separator would break the
        // one line a quoted text must stay; like any unprintable code
        // point it is written as an escape.
        if (PrintableLength(text.substr(i)) == 0) {
          out += Sprintf("\\u%04x", CodePoint(text.substr(i, n)));
        } else {
          out.append(text.substr(i, n));
        }
        i += n;
        continue;
      }
    }
    // Each branch below consumes exactly this one byte.
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // DEL and C0 bytes without a named escape get hex escapes: 0x01 becomes "\x01".
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

// Length of the sequence at the start of `text` that can be echoed as it is
// (0 when it must be escaped): printable ASCII, or valid UTF-8 outside the
// C1 controls and the line and paragraph separators, which some terminals
// and log readers take as line breaks.
std::size_t PrintableLength(std::string_view text) {
  // The caller must pass non-empty text.
  auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) return c >= 0x20 && c != 0x7f ? 1 : 0;
  std::size_t n = Utf8Length(text);
  if (n == 0) return 0;
  std::string_view seq = text.substr(0, n);
  // A lead byte of 0xc2 followed by a byte below 0xa0 encodes U+0080 to U+009F, the C1 controls.
  // "\xc2\xa0" (U+00A0) passes.
  if (seq[0] == '\xc2' && static_cast<unsigned char>(seq[1]) < 0xa0) return 0;
  if (seq == "\u2028" || seq == "\u2029") return 0;
  return n;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  bool clean = true;
  // A backslash counts as printable in this first pass. A text needing no escapes is returned with
  // its backslashes single, and only escaped output doubles them.
  for (std::size_t i = 0, n; i < text.size() && clean; i += n) clean = (n = PrintableLength(text.substr(i))) > 0;
  if (clean) return std::string(text);

  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = PrintableLength(text.substr(i))) {
      // Doubling keeps a literal backslash-n, written "\\n", apart from an escaped line feed,
      // written "\n".
      if (text[i] == '\\') out += '\\';
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    // A valid but unprintable code point is named as such; anything else
    // byte by byte.
    std::size_t n = static_cast<unsigned char>(text[i]) >= 0x80 ? Utf8Length(text.substr(i)) : 0;
    if (n > 0) {
      out += Sprintf("\\u%04x", CodePoint(text.substr(i, n)));
      i += n;
      continue;
    }
    auto c = static_cast<unsigned char>(text[i++]);
    // Only line feed, carriage return and tab have names. NUL, ESC, DEL and invalid bytes become
    // "\xNN", so ESC gives "\x1b".
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tavik
