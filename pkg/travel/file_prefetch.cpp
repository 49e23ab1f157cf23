/*
 * Reads a checkpoint's listed files, in manifest order, on a thread of its own and passes their
 * bytes through a bounded queue of four 4 MiB buffers to a consumer that calls Next. For each file
 * the reader pushes a start item carrying its mode and mtime, then data items, each in a buffer
 * taken from the queue's free set. When a file fails or all are read, the reader finishes the
 * queue with the error or with none. The destructor stops the queue before joining, so a reader
 * blocked on a full queue returns.
 */
#include "pkg/travel/file_prefetch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/osutil/osutil.h"
#include "pkg/osutil/unique_fd.h"
#include "pkg/travel/interrupt.h"

namespace tavik::travel {
namespace {

// Four buffers of 4 MiB: one being read into, one being compressed, two
// waiting, which covers a pause of the reader without much memory.
constexpr std::size_t kBufferSize = std::size_t{4} << 20;
constexpr std::size_t kBuffers = 4;

}  // namespace

FilePrefetch::FilePrefetch(std::string location, std::vector<shim::ManifestFile> files)
    : location_(std::move(location)), files_(std::move(files)), queue_(kBuffers, kBufferSize) {
  thread_ = std::thread([this] { Run(); });
}

FilePrefetch::~FilePrefetch() {
  // Stop comes first so a reader blocked in Push or TakeFree can return; otherwise join could wait
  // forever.
  queue_.Stop();
  thread_.join();
}

void FilePrefetch::Run() {
  // The operator's stop signals go to the thread that writes the archive,
  // whose blocked write they end.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  Error error;
  for (const shim::ManifestFile &file : files_) {
    // The first failing file ends the reading; the files after it are not opened.
    error = ReadFile(file);
    if (error) break;
  }
  // Runs on every path, so the consumer's Next sees either the error or the end.
  queue_.Finish(std::move(error));
}

Error FilePrefetch::ReadFile(const shim::ManifestFile &file) {
  const std::string path = osutil::JoinPath(location_, file.path);
  osutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return SysError("open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path);
  // The size is checked against the manifest before any data is queued, so the consumer never gets
  // a partial file whose size was wrong from the start.
  if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular file", path);
  if (st.st_size != file.size)
    return Errorf("%s has %d bytes, its manifest says %d", path, static_cast<std::int64_t>(st.st_size), file.size);
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Item start;
  start.start = true;
  start.mode = st.st_mode;
  start.mtime = st.st_mtim.tv_sec;
  // Push fails only once the queue is stopped, which is reported as "stopped".
  if (!queue_.Push(std::move(start))) return Errorf("stopped");
  std::int64_t left = file.size;
  while (left > 0) {
    Item piece;
    if (!queue_.TakeFree(piece.buffer)) return Errorf("stopped");
    // Whole buffers: few, large writes into the compressor.
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, piece.buffer.size()));
    while (piece.size < want) {
      // Checked before each read, so an operator's stop ends reading even while the disk keeps
      // returning data.
      if (Error err = InterruptError()) return err;
      ssize_t n = ::read(fd.get(), piece.buffer.data() + piece.size, want - piece.size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SysError("read", path);
      // Example: a 10-byte file with 6 bytes read when read returns 0 reports "ended 4 bytes
      // early".
      if (n == 0) return Errorf("%s ended %d bytes early", path, left - static_cast<std::int64_t>(piece.size));
      piece.size += static_cast<std::size_t>(n);
    }
    left -= static_cast<std::int64_t>(piece.size);
    if (!queue_.Push(std::move(piece))) return Errorf("stopped");
  }
  return {};
}

Result<const FilePrefetch::Item *> FilePrefetch::Next() {
  auto next = queue_.Next();
  // A null item means the reader finished without error, so asking again past the last file is an
  // error.
  if (next.ok() && *next == nullptr) return Errorf("no more files");
  return next;
}

}  // namespace tavik::travel
