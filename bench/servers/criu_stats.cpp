/*
 * Reads the statistics that CRIU leaves in a work directory after a dump or a restore and turns
 * them into DumpStats or RestoreStats. ReadEntry checks and skips the header, reads the entry
 * length, decodes the outer protobuf message and picks its nested message for the kind asked for.
 * Decode turns each message into a map of varint fields by field number, and the public readers
 * pick fields from it, reading any absent field as zero.
 */
#include "bench/servers/criu_stats.h"

#include <map>

#include "pkg/osutil/osutil.h"

namespace tavik::bench {
namespace {

// The stats files are service images: two magics, then one entry as a
// 32-bit length and a protobuf message.
constexpr std::size_t kMagicsSize = 8;

// Varint fields of one message, by field number; a nested message (wire
// type 2) is kept as its bytes.
struct Message {
  std::map<int, std::uint64_t> varints;
  std::map<int, std::string> nested;
};

// Reads a base-128 varint at `at`, low group first, and advances `at`; for example bytes 0x96 0x01
// give 0x16 | 1 << 7 = 150. Returns false if the input ends before a byte without the high bit, or
// after ten bytes.
bool ReadVarint(const std::string &b, std::size_t &at, std::uint64_t &out) {
  out = 0;
  for (int shift = 0; at < b.size() && shift < 64; shift += 7) {
    auto byte = static_cast<unsigned char>(b[at++]);
    out |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

Result<Message> Decode(const std::string &b) {
  Message m;
  for (std::size_t at = 0; at < b.size();) {
    std::uint64_t key = 0, value = 0;
    if (!ReadVarint(b, at, key)) return NewError("truncated field key");
    // The key's low three bits are the wire type and the rest is the field number; a field seen
    // twice keeps its last value.
    const int field = static_cast<int>(key >> 3);
    switch (key & 7) {
      case 0:
        if (!ReadVarint(b, at, value)) return NewError("truncated varint");
        m.varints[field] = value;
        break;
      case 1:
        at += 8;
        break;
      case 2:
        // The length is compared with the bytes left before substr, so an oversized length fails
        // instead of reading past the end.
        if (!ReadVarint(b, at, value) || value > b.size() - at) return NewError("truncated bytes field");
        m.nested[field] = b.substr(at, value);
        at += value;
        break;
      case 5:
        at += 4;
        break;
      default:
        return Errorf("unknown wire type %d", static_cast<int>(key & 7));
    }
  }
  return m;
}

// The entry's message for `which` (1: dump, 2: restore).
Result<Message> ReadEntry(const std::string &path, int which) {
  auto data = osutil::ReadFile(path);
  if (!data.ok()) return data.error();
  if (data->size() < kMagicsSize + 4) return Errorf("%s: too short for a stats image", path);
  std::uint32_t size = 0;
  // The 32-bit length after the magics is little-endian: byte 11 of the file ends up in the
  // highest position.
  for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>((*data)[kMagicsSize + i]);
  if (size > data->size() - kMagicsSize - 4) return Errorf("%s: entry longer than the file", path);
  auto entry = Decode(data->substr(kMagicsSize + 4, size));
  if (!entry.ok()) return Errorf("%s: %w", path, entry.error());
  auto inner = entry->nested.find(which);
  if (inner == entry->nested.end()) return Errorf("%s: no stats of this kind", path);
  auto m = Decode(inner->second);
  if (!m.ok()) return Errorf("%s: %w", path, m.error());
  return *m;
}

// Divides the stored value by 1000, so 2500 gives 2.5.
double Ms(const Message &m, int field) {
  auto it = m.varints.find(field);
  return it == m.varints.end() ? 0 : static_cast<double>(it->second) / 1000.0;
}

std::uint64_t Count(const Message &m, int field) {
  auto it = m.varints.find(field);
  return it == m.varints.end() ? 0 : it->second;
}

}  // namespace

Result<DumpStats> ReadDumpStats(const std::string &work_dir) {
  auto m = ReadEntry(work_dir + "/stats-dump", 1);
  if (!m.ok()) return m.error();
  DumpStats s;
  s.freezing_ms = Ms(*m, 1);
  s.frozen_ms = Ms(*m, 2);
  s.memdump_ms = Ms(*m, 3);
  s.memwrite_ms = Ms(*m, 4);
  s.pages_scanned = Count(*m, 5);
  s.pages_written = Count(*m, 7);
  s.pages_lazy = Count(*m, 9);
  return s;
}

Result<RestoreStats> ReadRestoreStats(const std::string &work_dir) {
  auto m = ReadEntry(work_dir + "/stats-restore", 2);
  if (!m.ok()) return m.error();
  RestoreStats s;
  s.forking_ms = Ms(*m, 3);
  s.restore_ms = Ms(*m, 4);
  s.pages_restored = Count(*m, 5);
  return s;
}

}  // namespace tavik::bench
