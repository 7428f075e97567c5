#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/leftover_temporaries.h"
#include "platform/posix_error.h"
#include "platform/replace_file.h"

namespace fernwick::platform {
namespace {

base::Status WriteAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = Retry([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return base::Fail(PosixError("write " + path.string(), errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

base::Result<std::string> ReadFile(const fs::path& path) {
  Fd fd(Retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (fd.get() < 0) return base::Fail(PosixError("open " + path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(PosixError("stat " + path.string(), errno));
  if (S_ISDIR(st.st_mode)) return base::Fail(PosixError("read " + path.string(), EISDIR));
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = Retry([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return base::Fail(PosixError("read " + path.string(), errno));
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

base::Result<std::uint64_t> FileSize(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(PosixError("stat " + path.string(), errno));
  return static_cast<std::uint64_t>(st.st_size);
}

base::Result<std::string> FileVersion(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(PosixError("stat " + path.string(), errno));
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

base::Status CreateDirectories(const fs::path& dir) {
  // Each folder made here gets 0755 whatever the umask: a umask of 000 must
  // not leave a world-writable data folder, where anyone could rename a
  // file over config.json. Folders that exist already are left as they are.
  fs::path so_far;
  for (const fs::path& part : dir) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), 0755) == 0) {
      if (::chmod(so_far.c_str(), 0755) != 0) {
        return base::Fail(PosixError("chmod " + so_far.string(), errno));
      }
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::Fail(PosixError("mkdir " + so_far.string(), err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

base::Status ReplaceFileWith(const fs::path& path, FileAccess access, const FileProducer& produce) {
  // A temporary of this writer's own, beside the target so the rename stays
  // atomic: another process replacing the same file at the same moment can
  // neither truncate it nor rename it away.
  static std::atomic<unsigned> serial{0};
  // Writers killed mid-save leave theirs; as large as the file, they would
  // pile up, so each save clears them first.
  RemoveLeftoverTemporaries(path);
  const fs::path tmp = TemporaryFor(path, ::getpid(), serial++);
  const mode_t mode = access == FileAccess::kOwnerOnly ? 0600 : 0644;
  Fd fd(Retry([&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode); }));
  if (fd.get() < 0) return base::Fail(PosixError("open " + tmp.string(), errno));
  // Whatever fails from here on, our temporary goes.
  auto fail = [&](std::string_view verb) {
    base::Error err = PosixError(std::string(verb) + " " + tmp.string(), errno);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(err));
  };
  // open() keeps the mode of a file left by a crashed namesake; set it explicitly.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod");
  auto written =
      RunProducer(produce, [&](std::string_view bytes) { return WriteAll(fd.get(), bytes, tmp); });
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (Retry([&] { return ::fsync(fd.get()); }) != 0) return fail("sync");
  if (::close(fd.release()) != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  // Make the rename itself durable.
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd dfd(Retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (dfd.get() >= 0) Retry([&] { return ::fsync(dfd.get()); });
  return {};
}

base::Status RenameReplacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(PosixError("rename " + from.string(), errno));
  }
  return {};
}

struct AppendFile::Impl {
  int fd = -1;
  fs::path path;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

AppendFile::AppendFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

base::Result<AppendFile> AppendFile::Open(const fs::path& path) {
  int fd =
      Retry([&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); });
  if (fd < 0) return base::Fail(PosixError("open " + path.string(), errno));
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->path = path;
  return AppendFile(std::move(impl));
}

base::Status AppendFile::Write(std::string_view bytes) {
  return WriteAll(impl_->fd, bytes, impl_->path);
}

struct FileLock::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);  // closing releases the flock
  }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

base::Result<FileLock> FileLock::Acquire(const fs::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->fd = Retry([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); });
  if (impl->fd < 0) return base::Fail(PosixError("open " + path.string(), errno));
  if (Retry([&] { return ::flock(impl->fd, LOCK_EX); }) != 0) {
    return base::Fail(PosixError("lock " + path.string(), errno));
  }
  return FileLock(std::move(impl));
}

}  // namespace fernwick::platform
