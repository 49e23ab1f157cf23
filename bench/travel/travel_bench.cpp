// A 1 GiB checkpoint moved as one archive, against the shell pipeline an
// operator would write: export against `tar -cf - | zstd -T0 -3` (time and
// size), import with every file checked against `zstd -d | tar -x`. The
// checkpoint is synthetic but shaped like a real one: CRIU's memory pages
// (zero pages, random pages and pages of repeated text), small image files,
// and a root file system changeset.
//   travel_bench TAVIKCTL WORK_DIR [ROUNDS] [MIB]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/interleave.h"
#include "pkg/osutil/osutil.h"
#include "pkg/shim/manifest.h"
#include "pkg/travel/sha256.h"

namespace {

using namespace tavik;

// An xorshift generator with a fixed seed, so every run builds the same checkpoint bytes; it holds
// no other state.
struct Rng {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// `mib` MiB of memory-like pages.
std::string MemoryLike(std::size_t mib, Rng &rng) {
  static const std::string text =
      "GET /api/v1/items?id=%d HTTP/1.1\r\nHost: service.local\r\nUser-Agent: worker/2.3\r\n\r\n{\"key\": \"value\", "
      "\"count\": 42, \"items\": [1, 2, 3]}\n";
  std::string out;
  out.reserve(mib << 20);
  const std::size_t pages = (mib << 20) / 4096;
  for (std::size_t p = 0; p < pages; ++p) {
    std::uint64_t kind = rng.Next() % 10;
    if (kind < 4) {
      out.append(4096, '\0');
    } else if (kind < 7) {
      // 512 draws of 8 bytes each fill exactly one 4096-byte page.
      for (int i = 0; i < 512; ++i) {
        std::uint64_t v = rng.Next();
        out.append(reinterpret_cast<const char *>(&v), 8);
      }
    } else {
      std::size_t start = out.size();
      // Text plus a number is appended until the page is full, then cut back to 4096 bytes, so
      // each page keeps its size.
      while (out.size() - start < 4096) {
        out += text;
        out += std::to_string(rng.Next() % 100000);
      }
      out.resize(start + 4096);
    }
  }
  return out;
}

Error MakeCheckpoint(const std::string &dir, std::size_t mib) {
  Rng rng;
  std::vector<std::pair<std::string, std::string>> files;
  // The root file system changeset gets an eighth of the size, at least 1 MiB, and 1 MiB goes to
  // the pagemap. For mib 1024 that is 128 MiB of changeset, 895 MiB of pages and 1 MiB of pagemap.
  const std::size_t diff = std::max<std::size_t>(1, mib / 8);
  files.push_back({"image/pages-1.img", MemoryLike(mib - diff - 1, rng)});
  // These core files are 2000 to 2039 bytes of 'c' each, because MemoryLike(0) is empty; they
  // still take no pages from the shared generator.
  for (int i = 0; i < 40; ++i)
    files.push_back({Sprintf("image/core-%d.img", 100 + i), MemoryLike(0, rng) + std::string(2000 + i, 'c')});
  files.push_back({"image/pagemap-1.img", MemoryLike(1, rng)});
  files.push_back({"image/work/dump.log", std::string(20000, 'l')});
  files.push_back({"container.id", "bench"});
  files.push_back({"rootfs-diff.tar", MemoryLike(diff, rng)});
  shim::Manifest m;
  m.container_id = "bench";
  // The generator is shared, so the order of these calls fixes each file's content.
  for (const auto &[path, data] : files) {
    std::string full = dir + "/" + path;
    // Each path has a '/' after `dir`, so the parent directory is whatever comes before the last
    // one.
    if (Error err = osutil::MkdirAll(full.substr(0, full.rfind('/')), 0750)) return err;
    if (Error err = osutil::WriteFile(full, data, 0640)) return err;
    travel::Sha256 hash;
    hash.Update(data.data(), data.size());
    // The size and SHA-256 of each file go into the manifest, which import checks every file
    // against.
    m.files.push_back({path, static_cast<std::int64_t>(data.size()), hash.Finish()});
    m.total_bytes += static_cast<std::int64_t>(data.size());
  }
  return osutil::WriteFile(dir + "/manifest.json", shim::ManifestToJson(m), 0640);
}

long long FileSize(const std::string &path) {
  struct stat st {};
  // Returns -1 when stat fails.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TAVIKCTL WORK_DIR [ROUNDS] [MIB]\n", argv[0]);
    return 2;
  }
  const std::string ctl = argv[1], work = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::size_t mib = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1024;
  const std::string loc = work + "/checkpoint";
  if (Error err = MakeCheckpoint(loc, mib)) {
    std::fprintf(stderr, "make checkpoint: %s\n", err.message().c_str());
    return 1;
  }
  const std::string ours = work + "/ours.tar.zst", peer = work + "/peer.tar.zst";
  const std::string ours_dir = work + "/ours-imported", peer_dir = work + "/peer-extracted";
  std::printf("checkpoint: %lld bytes in %s\n\n", static_cast<long long>(mib) << 20, loc.c_str());

  std::printf("export (same output file, both without fsync)\n");
  // Both commands write through a shell redirection, so neither output is synced.
  std::vector<bench::Command> exports = {
      {"tar | zstd -T0 -3", {"/bin/sh", "-c", "tar -cf - -C " + loc + " . | zstd -q -T0 -3 > " + peer}, "", 0, {}, {}},
      {"tavikctl export -", {"/bin/sh", "-c", ctl + " export " + loc + " - > " + ours}, "", 0, {}, {}},
  };
  bench::PrintTable(bench::RunInterleaved(exports, rounds, 1), "tar | zstd -T0 -3");
  const long long ours_size = FileSize(ours), peer_size = FileSize(peer);
  // A ratio below 1 means the tavikctl archive is smaller.
  std::printf("\nsize: tavikctl %lld bytes, tar | zstd %lld bytes: %.4fx\n\n", ours_size, peer_size,
              static_cast<double>(ours_size) / static_cast<double>(peer_size));

  std::printf("export to a file (written whole, synced, renamed into place)\n");
  const std::string synced = work + "/synced.tar.zst";
  // The peer writes to the same path as before. The tavikctl output goes to a separate file, so
  // the import phase still reads the archives left by the first export table.
  std::vector<bench::Command> to_file = {
      {"tar | zstd -T0 -3", {"/bin/sh", "-c", "tar -cf - -C " + loc + " . | zstd -q -T0 -3 > " + peer}, "", 0, {}, {}},
      {"tavikctl export FILE", {ctl, "export", loc, synced}, "", 0, {}, {"/bin/rm", "-f", synced}},
  };
  bench::PrintTable(bench::RunInterleaved(to_file, rounds, 1), "tar | zstd -T0 -3");

  std::printf("\nimport (every file checked against the manifest) against extraction\n");
  std::vector<bench::Command> imports = {
      {"zstd -d | tar -x",
       {"/bin/sh", "-c", "mkdir " + peer_dir + " && zstd -q -d -c " + peer + " | tar -xf - -C " + peer_dir},
       "",
       0,
       {},
       {"/bin/rm", "-rf", peer_dir}},
      {"tavikctl import", {ctl, "import", ours, ours_dir}, "", 0, {}, {"/bin/rm", "-rf", ours_dir}},
  };
  bench::PrintTable(bench::RunInterleaved(imports, rounds, 1), "zstd -d | tar -x");
  return 0;
}
