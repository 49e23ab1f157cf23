/*
 * Loads the agent configuration from a regular file that must be owned by root:root with mode
 * 0600, and keeps it in one process-wide ShimConfig. initAgentConfig checks the file, reads at
 * most kAgentConfigSizeLimit bytes and hands the text to DecodeConfig. DecodeConfig walks the text
 * with a SAX handler and copies string members into fields, matching keys without regard to case.
 * A scope guard runs SetDefault on every return, so Config() holds a value in each defaulted field
 * afterwards. checkAndFormat validates the fields and cleans the paths, and RestoreLimit and
 * FrozenWindow turn the second counts into durations.
 */
#include "pkg/shim/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "pkg/glog/glog.h"
#include "pkg/layout/layout.h"
#include "pkg/osutil/osutil.h"
#include "pkg/osutil/scope_exit.h"
#include "pkg/shim/network.h"
#include "pkg/shim/shim.h"
#include "pkg/validate/validate.h"

namespace tavik::shim {
namespace {

// Collects the string members of the top-level object in document order, so
// that keys can be matched without regard to case with the last occurrence
// winning. Values of other members are parsed and dropped.
class ConfigMembers : public nlohmann::json::json_sax_t {
 public:
  struct Member {
    std::string key;
    std::string kind;  // "string", "null", or the JSON type found instead
    std::string value;
  };
  // Holds one entry per top-level member, duplicates included, so DecodeConfig can let a later
  // occurrence overwrite an earlier one.
  std::vector<Member> members;
  std::string top_level_kind;
  std::string error_text;
  // Set only by parse_error; DecodeConfig uses it to tell a cut-short value apart from a malformed
  // one.
  bool ended_early = false;

  bool null() override { return Scalar("null", ""); }
  bool boolean(bool) override { return Scalar("bool", ""); }
  bool number_integer(number_integer_t) override { return Scalar("number", ""); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("number", ""); }
  bool number_float(number_float_t, const string_t &) override { return Scalar("number", ""); }
  bool string(string_t &val) override { return Scalar("string", val); }
  bool binary(binary_t &) override { return Scalar("binary", ""); }
  bool start_object(std::size_t) override { return Open("object"); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open("array"); }
  bool end_array() override { return Close(); }
  bool key(string_t &val) override {
    // Only top-level keys are remembered; key_ stays set until the next depth-1 key, and Scalar or
    // Open reads it when the member's value arrives.
    if (depth_ == 1) key_ = val;
    return true;
  }
  bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &ex) override {
    error_text = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto close = error_text.find("] "); error_text.rfind('[', 0) == 0 && close != std::string::npos) {
      error_text.erase(0, close + 2);
    }
    // The lexer counts the end of input as one more character read.
    ended_early = position > input_size;
    return false;
  }
  std::size_t input_size = 0;

 private:
  // Depth 0 means the whole document is this scalar, and depth 1 means it is a member's value;
  // values nested deeper are ignored.
  bool Scalar(const char *kind, const std::string &value) {
    if (depth_ == 0) top_level_kind = kind;
    if (depth_ == 1) members.push_back({key_, kind, value});
    return true;
  }
  // The container is recorded at its parent's depth before depth_ rises, so its contents sit at
  // depth 2 or more and are dropped: {"a":{"b":"x"}} yields one member, a, of kind object.
  bool Open(const char *kind) {
    if (depth_ == 0) top_level_kind = kind;
    if (depth_ == 1) members.push_back({key_, kind, ""});
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

// Folds only ASCII A–Z, so "Engine_Name" matches "engine_name", while other bytes must match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A text without a value and a value cut short; the caller words its own
// message for each.
const Error ErrEOF = NewError("EOF");
const Error ErrUnexpectedEOF = NewError("unexpected EOF");

// Decodes the first JSON value of `text` into `config`. Returns ErrEOF for no
// value at all and ErrUnexpectedEOF for a value cut short.
Error DecodeConfig(std::string_view text, ShimConfig &config) {
  // Empty or whitespace-only text returns ErrEOF before the parser runs, so the parser never sees
  // a text without a value.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return ErrEOF;
  ConfigMembers sax;
  sax.input_size = text.size();
  // With strict off, parsing stops after the first complete value and trailing text is not
  // examined.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                      /*strict=*/false);
  if (!ok) return sax.ended_early ? ErrUnexpectedEOF : NewError(sax.error_text);
  // A top-level null succeeds and leaves config unchanged.
  if (sax.top_level_kind == "null") return {};
  if (sax.top_level_kind != "object")
    return Errorf("cannot unmarshal %s into the agent configuration", sax.top_level_kind);

  const std::pair<const char *, std::string ShimConfig::*> fields[] = {
      {"engine_name", &ShimConfig::EngineName},         {"engine_socket", &ShimConfig::EngineSocket},
      {"runtime_binary", &ShimConfig::RuntimeBinary},   {"runtime_root", &ShimConfig::RuntimeRoot},
      {"frozen_deadline", &ShimConfig::FrozenDeadline}, {"restore_timeout", &ShimConfig::RestoreTimeout},
      {"tcp_connections", &ShimConfig::TcpConnections},
  };
  Error first_type_error;
  // Members are visited in document order, so {"engine_name":"a","ENGINE_NAME":"b"} leaves "b". A
  // null member leaves its field unchanged.
  for (const auto &member : sax.members) {
    for (const auto &[key, field] : fields) {
      if (!EqualFold(member.key, key)) continue;
      if (member.kind == "string") {
        config.*field = member.value;
      } else if (member.kind != "null" && !first_type_error) {
        // Like the rest of the document, later members are still decoded.
        first_type_error = Errorf("cannot unmarshal %s into config field %s of type string", member.kind, key);
      }
    }
  }
  // Only the first mismatch is reported, but fields from valid string members have already been
  // assigned.
  return first_type_error;
}

}  // namespace

// The function-local static is built on first call, and every caller shares the same instance.
ShimConfig &Config() {
  static ShimConfig config;
  return config;
}

// Only empty fields are filled, so values read from the file are kept; TcpConnections gets no
// default here.
void ShimConfig::SetDefault() {
  if (EngineName.empty()) EngineName = "containerd";
  if (EngineSocket.empty()) EngineSocket = kDefaultEngineSocket;
  if (RuntimeBinary.empty()) RuntimeBinary = "runc";
  if (RuntimeRoot.empty()) RuntimeRoot = layout::kRuntimeRootDefault;
  if (FrozenDeadline.empty()) FrozenDeadline = kDefaultFrozenDeadline;
  if (RestoreTimeout.empty()) RestoreTimeout = kDefaultRestoreTimeout;
}

namespace {

// Whole seconds from 1 to kMaxFrozenDeadline in plain decimal digits; 0 for
// anything else.
long ParseFrozenDeadline(const std::string &text) {
  // Capping the text at six digits keeps value at or below 999999, so it cannot overflow. Leading
  // zeros are accepted: "007" gives 7.
  if (text.empty() || text.size() > 6) return 0;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= kMaxFrozenDeadline ? value : 0;
}

}  // namespace

std::chrono::seconds ShimConfig::RestoreLimit() const {
  long value = ParseFrozenDeadline(RestoreTimeout);
  // If the default text does not parse either, the result is zero seconds.
  return std::chrono::seconds(value > 0 ? value : ParseFrozenDeadline(kDefaultRestoreTimeout));
}

std::chrono::seconds ShimConfig::FrozenWindow() const {
  long value = ParseFrozenDeadline(FrozenDeadline);
  return std::chrono::seconds(value > 0 ? value : ParseFrozenDeadline(kDefaultFrozenDeadline));
}

void ShimConfig::WarnUnknownEngine() const {
  // Only logs; EngineName itself is not changed.
  if (EngineName == "containerd" || EngineName == "mock") return;
  glog::Infof("unknown engine %s, using containerd on %s", EngineName, kDefaultEngineSocket);
}

Error ShimConfig::checkAndFormat() {
  if (!validate::ValidateNames(EngineName)) return Errorf("invalid engine name: %s", EngineName);
  const std::string_view kSockSuffix = ".sock";
  // The socket must be absolute and end in ".sock": "/run/x.sock" passes, "x.sock" fails on the
  // slash, and "/run/x" fails on the suffix.
  if (EngineSocket.empty() || EngineSocket[0] != '/' || EngineSocket.size() < kSockSuffix.size() ||
      EngineSocket.compare(EngineSocket.size() - kSockSuffix.size(), kSockSuffix.size(), kSockSuffix) != 0) {
    return Errorf("invalid engine socket: %s", EngineSocket);
  }
  // Cleaning comes after the check, so the suffix test sees the text as written.
  EngineSocket = osutil::CleanPath(EngineSocket);
  if (!validate::ValidateNames(RuntimeBinary)) return Errorf("invalid runtime binary: %s", RuntimeBinary);
  if (RuntimeRoot.empty() || RuntimeRoot[0] != '/') return Errorf("invalid runtime root: %s", RuntimeRoot);
  RuntimeRoot = osutil::CleanPath(RuntimeRoot);
  // Empty is the key's absence: the default applies.
  if (!FrozenDeadline.empty() && ParseFrozenDeadline(FrozenDeadline) == 0) {
    return Errorf("invalid frozen deadline: %q: want whole seconds from 1 to %d", FrozenDeadline, kMaxFrozenDeadline);
  }
  if (!RestoreTimeout.empty() && ParseFrozenDeadline(RestoreTimeout) == 0) {
    return Errorf("invalid restore timeout: %q: want whole seconds from 1 to %d", RestoreTimeout, kMaxFrozenDeadline);
  }
  // The parsed value is discarded here; only its error matters.
  if (auto tcp = parseTcpConnections(TcpConnections); !tcp.ok()) return tcp.error();
  return {};
}

// Gives type and special-bit letters, or "-" when there are none, followed by nine rwx characters.
// A directory with mode 0755 gives "drwxr-xr-x"; a regular 0600 file gives "-rw-------".
std::string ModeText(unsigned mode) {
  std::string text;
  unsigned type = mode & S_IFMT;
  if (type == S_IFDIR) text += 'd';
  if (type == S_IFBLK || type == S_IFCHR) text += 'D';
  if (type == S_IFIFO) text += 'p';
  if (type == S_IFSOCK) text += 'S';
  if (mode & S_ISUID) text += 'u';
  if (mode & S_ISGID) text += 'g';
  if (type == S_IFCHR) text += 'c';
  if (mode & S_ISVTX) text += 't';
  if (text.empty()) text = "-";
  const char *letters = "rwxrwxrwx";
  // Bit 8 is owner read and maps to letters[0]; bit 0 is others execute.
  for (int bit = 8; bit >= 0; --bit) text += (mode & (1u << bit)) ? letters[8 - bit] : '-';
  return text;
}

Error initAgentConfig(const std::string &path) {
  ShimConfig &config = Config();
  // Every field holds a value afterwards, whatever happens below.
  osutil::ScopeExit defaults([&config] { config.SetDefault(); });

  glog::InitLog(kAgentLogTag, layout::kAgentLog);

  struct stat st {};
  // stat follows links, so a link to a missing file reports ENOENT like a missing file.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      // A link whose target is gone is a configuration someone meant to
      // have: running on defaults instead would hide that.
      auto target = osutil::ReadLink(path);
      // If readlink fails, the path is taken as simply absent, and the defaults apply without
      // error.
      if (!target.ok()) return {};
      glog::Infof("agent config file %s is a dangling link to %s", path, *target);
      return Errorf("agent config file %s is a dangling link to %s", path, *target);
    }
    Error err = SysError("stat", path);
    glog::Infof("agent config stat err: %v", err);
    return err;
  }
  // The permission bits must equal 0600 exactly, so 0640 or 0400 is rejected.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600) {
    std::string mode = ModeText(st.st_mode);
    glog::Infof("invalid agent config file mode: %v", mode);
    return Errorf("agent config file with invalid mode: %v", mode);
  }
  // Both owner and group must be 0.
  if (st.st_uid != 0 || st.st_gid != 0) {
    glog::Infof("agent config file with invalid owner: %d:%d", st.st_uid, st.st_gid);
    return Errorf("agent config file with invalid owner: %d:%d", st.st_uid, st.st_gid);
  }

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = SysError("open", path);
    glog::Infof("read agent config file err: %v", err);
    return err;
  }
  struct stat opened {};
  // This comes from the opened descriptor; if fstat fails it stays false, and a cut-off document
  // is reported as truncated instead.
  const bool longer_than_limit =
      ::fstat(fd, &opened) == 0 && opened.st_size > static_cast<off_t>(kAgentConfigSizeLimit);
  // The buffer is sized to the limit, so anything past kAgentConfigSizeLimit bytes is never read.
  // A read error other than EINTR ends the loop quietly with what was read.
  std::string text(kAgentConfigSizeLimit, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // This drops the unused zero tail, so DecodeConfig sees only the bytes actually read.
  text.resize(got);

  if (Error err = DecodeConfig(text, config)) {
    glog::Infof("unmarshal agent config file err: %v", err);
    // The size text only where the limit really cut the document; a file
    // that simply ends early, or holds nothing, is named for what it is.
    if (err == ErrUnexpectedEOF) {
      // When the file is larger than the limit, the cut-short JSON is blamed on the limit instead
      // of on the file.
      if (longer_than_limit) return Errorf("agent config file size great than limit: %d", kAgentConfigSizeLimit);
      return Errorf("agent config file %s is truncated JSON: it ends after %d bytes inside its value", path, got);
    }
    if (err == ErrEOF) {
      return Errorf("agent config file %s is an empty file%s", path, got == 0 ? "" : " (white space only)");
    }
    return err;
  }
  return {};
}

}  // namespace tavik::shim
