#include "platform/crypto.h"

// <windows.h> comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdlib>

namespace fernwick::platform {
namespace {

// The providers are opened once and shared: BCrypt algorithm handles may be
// used from several threads at a time. Failure to open the system's SHA-256
// means a broken installation, where no result could be trusted.
BCRYPT_ALG_HANDLE Provider(bool hmac) {
  static const auto open = [](ULONG flags) {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, flags))) {
      std::abort();
    }
    return h;
  };
  static BCRYPT_ALG_HANDLE plain = open(0);
  static BCRYPT_ALG_HANDLE keyed = open(BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return hmac ? keyed : plain;
}

// BCrypt takes ULONG lengths; feed larger inputs in pieces.
void HashData(BCRYPT_HASH_HANDLE h, std::string_view data) {
  constexpr size_t kMaxPiece = 1u << 30;
  do {
    const size_t n = std::min(data.size(), kMaxPiece);
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    if (!BCRYPT_SUCCESS(BCryptHashData(h, bytes, static_cast<ULONG>(n), 0))) std::abort();
    data.remove_prefix(n);
  } while (!data.empty());
}

BCRYPT_HASH_HANDLE NewHash(bool hmac, std::string_view key) {
  BCRYPT_HASH_HANDLE h = nullptr;
  // A zero-length HMAC key is valid; BCrypt wants a non-null pointer for it.
  static UCHAR empty = 0;
  auto* secret = key.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  if (!BCRYPT_SUCCESS(BCryptCreateHash(Provider(hmac), &h, nullptr, 0, hmac ? secret : nullptr,
                                       hmac ? static_cast<ULONG>(key.size()) : 0, 0))) {
    std::abort();
  }
  return h;
}

Digest FinishHash(BCRYPT_HASH_HANDLE h) {
  Digest out{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(h, out.data(), static_cast<ULONG>(out.size()), 0))) {
    std::abort();
  }
  return out;
}

}  // namespace

Digest Sha256(std::string_view data) {
  BCRYPT_HASH_HANDLE h = NewHash(false, {});
  HashData(h, data);
  Digest out = FinishHash(h);
  BCryptDestroyHash(h);
  return out;
}

struct Sha256Hasher::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) { impl_->hash = NewHash(false, {}); }

Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view data) { HashData(impl_->hash, data); }

Digest Sha256Hasher::Final() { return FinishHash(impl_->hash); }

struct HmacSha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

HmacSha256::HmacSha256(std::string_view key) : impl_(std::make_unique<Impl>()) {
  impl_->hash = NewHash(true, key);
}

HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;
HmacSha256::~HmacSha256() = default;

void HmacSha256::Update(std::string_view data) { HashData(impl_->hash, data); }

Digest HmacSha256::Final() { return FinishHash(impl_->hash); }

}  // namespace fernwick::platform
