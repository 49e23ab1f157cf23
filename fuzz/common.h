// Shared pieces of the fuzz targets: a private mount namespace for targets
// that touch the product's fixed paths, and small file helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::fuzz {

// Moves the fuzzer into a private mount namespace (fresh tmpfs on /tmp,
// overlays on /etc, /var/log, /var/lib and /run) so that whatever the code
// under test logs or writes stays out of the host. Call from
// LLVMFuzzerInitialize, before any thread exists; aborts on failure.
void IsolateOrDie();

// Writes `data` to `path` (created or truncated) with mode `mode`; aborts on
// failure, which would be a fault of the harness, not of the code.
void WriteFileOrDie(const std::string &path, std::string_view data, unsigned mode);

// Splits the input at NUL bytes: the command-line form of a fuzz input.
std::vector<std::string> SplitAtNul(const std::uint8_t *data, std::size_t size);

// Aborts with `what` on standard error when `ok` is false: a broken
// invariant is a finding.
void Check(bool ok, const char *what);

}  // namespace tavik::fuzz
