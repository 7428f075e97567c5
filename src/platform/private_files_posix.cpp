/*
 * Prepares owner-only folders and carries a file from creation through writing to reading, working
 * on open descriptors so that checks and changes hit the same object. A held file owns one
 * descriptor: Create opens it for writing, Seal swaps it for a read-only one, and ReadAll reads
 * through that. Remove or the destructor closes it, and only Remove deletes the file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"
#include "platform/posix_error.h"
#include "platform/private_files.h"

namespace fernwick::platform {
namespace {

// Leaves -1 behind, so the destructor after Remove does not close a number that may since belong
// to another file.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

}  // namespace

base::Status CreateOwnerOnlyDirectory(const std::filesystem::path& dir) {
  if (dir.has_parent_path()) {
    if (auto s = CreateDirectories(dir.parent_path()); !s) return s;
  }
  // An existing entry is no error yet; the open below fails unless it is a real folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(PosixError("mkdir " + dir.string(), errno));
  }
  // Opened without following a link, so the checks and changes below apply
  // to the folder itself and not to whatever a planted link points at.
  int fd =
      Retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return base::Fail(PosixError("open " + dir.string(), errno));
  struct stat st {};
  base::Status result;
  if (::fstat(fd, &st) != 0) {
    result = base::Fail(PosixError("stat " + dir.string(), errno));
  } else if (st.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), ::getegid()) != 0) {
    result = base::Fail(PosixError("chown " + dir.string(), errno));
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = base::Fail(PosixError("chmod " + dir.string(), errno));
  }
  ::close(fd);
  return result;
}

struct HeldFile::Impl {
  std::filesystem::path path;
  int fd = -1;
  ~Impl() { CloseFd(fd); }
};

HeldFile::HeldFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;
HeldFile::~HeldFile() = default;

const std::filesystem::path& HeldFile::path() const { return impl_->path; }

base::Result<HeldFile> HeldFile::Create(const std::filesystem::path& path) {
  // unlink removes a link itself, never its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(PosixError("remove " + path.string(), errno));
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // O_EXCL makes the open fail if something took the name again after the unlink, instead of
  // reusing it.
  impl->fd = Retry([&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  });
  if (impl->fd < 0) return base::Fail(PosixError("create " + path.string(), errno));
  // The umask may have taken bits away.
  if (::fchmod(impl->fd, 0700) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int e = errno;
    ::unlink(path.c_str());
    return base::Fail(PosixError("chmod " + path.string(), e));
  }
  return HeldFile(std::move(impl));
}

base::Status HeldFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = Retry([&] { return ::write(impl_->fd, bytes.data(), bytes.size()); });
    if (n < 0) return base::Fail(PosixError("write " + impl_->path.string(), errno));
    // One write may take only part of the bytes: if 100 of 300 went out, the next round sends the
    // remaining 200.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status HeldFile::Seal() {
  // A program cannot be started while any descriptor has it open for
  // writing, so the writer is swapped for a reader of the same file.
  const int reader =
      Retry([&] { return ::open(impl_->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (reader < 0) return base::Fail(PosixError("open " + impl_->path.string(), errno));
  // The path is opened a second time and could by now name another file; equal device and inode
  // numbers show that both descriptors refer to the same one.
  struct stat written {
  }, opened{};
  if (::fstat(impl_->fd, &written) != 0 || ::fstat(reader, &opened) != 0 ||
      written.st_dev != opened.st_dev || written.st_ino != opened.st_ino) {
    ::close(reader);
    return base::Fail(impl_->path.string() + " was replaced while it was written");
  }
  CloseFd(impl_->fd);
  impl_->fd = reader;
  return {};
}

base::Status HeldFile::ReadAll(const std::function<void(std::string_view)>& piece) {
  char buf[64 * 1024];
  off_t at = 0;
  for (;;) {
    // Reading at an explicit offset leaves the descriptor's own position alone, so each call
    // starts again at byte 0.
    const ssize_t n = Retry([&] { return ::pread(impl_->fd, buf, sizeof buf, at); });
    if (n < 0) return base::Fail(PosixError("read " + impl_->path.string(), errno));
    if (n == 0) return {};
    piece(std::string_view(buf, static_cast<size_t>(n)));
    at += n;
  }
}

void HeldFile::Remove() {
  CloseFd(impl_->fd);
  ::unlink(impl_->path.c_str());
}

}  // namespace fernwick::platform
