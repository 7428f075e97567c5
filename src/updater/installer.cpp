/*
 * Downloads a release's installer, proves that it is the one the manifest describes, and starts
 * it. The reply runs through InstallerSink, which writes each piece to the file and hashes it in
 * the same step; download then compares the digest with the manifest's, seals the file and hashes
 * it once more through the same handle. The Installer it returns still holds that file open, so
 * apply must be called while it lives. Once the file exists, a failure in download removes it.
 */
#include "updater/installer.h"

#include <optional>

#include "base/ascii.h"
#include "base/format.h"
#include "logx/logx.h"
#include "platform/crypto.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fernwick::updater {
namespace {

namespace fs = std::filesystem;

// Copies the body into the installer file and the digest in one pass. The
// folder and the file are made only once the reply's status is 200.
class InstallerSink : public platform::HttpReplySink {
 public:
  explicit InstallerSink(fs::path path) : path_(std::move(path)) {}

  // Refusing other statuses before anything is created leaves an installer from an earlier run
  // untouched by, say, a 404. The return value can say no more than "stop", so the cause of a
  // local failure is kept in setup_error_ for download to report.
  bool OnStatus(int status) override {
    status_ = status;
    if (status != 200) return false;
    if (auto s = platform::CreateOwnerOnlyDirectory(path_.parent_path()); !s) {
      setup_error_ = s.error();
      return false;
    }
    auto file = platform::HeldFile::Create(path_);
    if (!file) {
      setup_error_ = file.error();
      return false;
    }
    file_ = std::move(*file);
    return true;
  }

  bool OnBody(std::string_view chunk) override {
    // copied_ never passes the cap, so the subtraction cannot wrap. With 104,857,000 bytes copied,
    // room is 600: a chunk of 1,000 is cut to 600 and the return value below ends the reading.
    const std::uint64_t room = kMaxInstallerBytes - copied_;
    if (chunk.size() > room) chunk = chunk.substr(0, static_cast<size_t>(room));
    if (auto s = file_->Write(chunk); !s) {
      copy_error_ = s.error();
      return false;
    }
    // Hashed and counted only after the write succeeded, so the digest and the count describe what
    // was written.
    hasher_.Update(chunk);
    copied_ += chunk.size();
    return copied_ < kMaxInstallerBytes;
  }

  int status() const { return status_; }
  const std::optional<base::Error>& setup_error() const { return setup_error_; }
  const std::optional<base::Error>& copy_error() const { return copy_error_; }
  std::optional<platform::HeldFile>& file() { return file_; }
  std::uint64_t copied() const { return copied_; }
  platform::Digest Digest() { return hasher_.Final(); }

 private:
  fs::path path_;
  int status_ = 0;
  std::optional<base::Error> setup_error_;
  std::optional<base::Error> copy_error_;
  std::optional<platform::HeldFile> file_;
  platform::Sha256Hasher hasher_;
  std::uint64_t copied_ = 0;
};

base::Error Broken(std::uint64_t copied, const base::Error& cause) {
  return base::Error::Wrap(kDownloadBroken, base::Sprintf("download failed after %d bytes", copied),
                           cause);
}

// The digest of the file as it is now, read through the held handle.
base::Result<platform::Digest> DigestOf(platform::HeldFile& file) {
  platform::Sha256Hasher hasher;
  if (auto s = file.ReadAll([&](std::string_view piece) { hasher.Update(piece); }); !s) {
    return base::Fail(s.error());
  }
  return hasher.Final();
}

}  // namespace

fs::path UpdatesDir() { return platform::DataDir() / "updates"; }

std::string InstallerFileName(std::string_view version) {
  return base::Sprintf("NorvaneFernwickSetup-%s.exe", version);
}

base::Result<Installer> download(const Manifest& manifest) {
  if (auto s = checkTransport("installer URL", manifest.URL); !s) return base::Fail(s.error());
  // The path stays inside UpdatesDir() because parseManifest has refused versions with separators
  // or ".."; a Manifest built any other way needs the same check first.
  const std::string name = InstallerFileName(manifest.Version);
  InstallerSink sink(UpdatesDir() / name);
  auto status = platform::SendHttp(
      {.method = "GET",
       .url = manifest.URL,
       .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout)},
      sink);
  // Engaged only when a 200 arrived and the file was created, which tells a body that broke off
  // from a reply that never came.
  std::optional<platform::HeldFile>& file = sink.file();
  if (!status && !file) return base::Fail(status.error());
  if (sink.status() != 200) {
    return base::Fail(base::Error::WithDetail(
        InstallerStatus{sink.status()},
        base::Sprintf("installer download returned HTTP %d", sink.status())));
  }
  if (sink.setup_error()) return base::Fail(*sink.setup_error());
  // By now the file is known to exist. When both the connection and the write failed, the
  // connection's error is the one reported.
  if (!status || sink.copy_error()) {
    file->Remove();
    return base::Fail(Broken(sink.copied(), status ? *sink.copy_error() : status.error()));
  }

  const platform::Digest digest = sink.Digest();
  const std::string got = platform::HexLower(digest);
  if (!base::EqualFoldAscii(got, manifest.SHA256)) {
    file->Remove();
    return base::Fail(
        base::Error(kChecksumMismatch,
                    base::Sprintf("checksum mismatch — expected %s, got %s (download rejected)",
                                  shown(manifest.SHA256), got)));
  }
  // From here until it has been started the file is open for reading only,
  // and nobody may write or delete it. What was verified must be what is
  // held: a change in the moment the writer gave way to the reader shows.
  if (auto s = file->Seal(); !s) {
    file->Remove();
    return base::Fail(Broken(sink.copied(), s.error()));
  }
  // Reads the file back instead of trusting the first digest, which covers the bytes handed to
  // Write, not what the file holds now.
  auto held = DigestOf(*file);
  if (!held || *held != digest) {
    file->Remove();
    return base::Fail(Broken(
        sink.copied(), held ? base::Error("the file changed after its download") : held.error()));
  }
  logx::Logf("update: downloaded %s (%d bytes, sha256 verified)", name, sink.copied());
  // Braced initialisers run in order, so the path is read before the file is moved from.
  return Installer{.path = file->path(), .file = std::move(*file)};
}

base::Status apply(const Installer& installer) {
  logx::Logf("update: launching installer silently — the service will restart");
  // u8string gives UTF-8 whatever the system code page is; its char8_t units are copied into a
  // plain string because the argument list takes those.
  const std::u8string path = installer.path.u8string();
  if (auto s = platform::StartDetached({std::string(path.begin(), path.end()), "/S"}); !s) {
    return base::Fail(base::Error::Wrap("cannot launch installer", s.error()));
  }
  return {};
}

}  // namespace fernwick::updater
