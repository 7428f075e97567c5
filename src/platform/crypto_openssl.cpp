/*
 * Computes SHA-256 and HMAC-SHA-256 with OpenSSL's libcrypto. Each incremental class owns its
 * OpenSSL context through an Impl: the constructor initialises it, Update feeds it piece by piece,
 * and Final writes the 32-byte result and ends the computation. A moved-from object has no Impl
 * left, so it may only be destroyed or assigned to.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "platform/crypto.h"

namespace fernwick::platform {

Digest Sha256(std::string_view data) {
  Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
// Defaulted here rather than in the header because unique_ptr can delete Impl only where its
// definition is complete.
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

Digest Sha256Hasher::Final() {
  Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

struct HmacSha256::Impl {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~Impl() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

HmacSha256::HmacSha256(std::string_view key) : impl_(std::make_unique<Impl>()) {
  impl_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  impl_->ctx = EVP_MAC_CTX_new(impl_->mac);
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the name with strlen. The entry only points at digest, so that
  // array has to live until EVP_MAC_init has read it.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // A zero-length key is valid for HMAC; OpenSSL needs a non-null pointer.
  static const unsigned char kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  EVP_MAC_init(impl_->ctx, k, key.size(), params);
}

HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;
HmacSha256::~HmacSha256() = default;

void HmacSha256::Update(std::string_view data) {
  EVP_MAC_update(impl_->ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

Digest HmacSha256::Final() {
  Digest out{};
  size_t len = 0;
  EVP_MAC_final(impl_->ctx, out.data(), &len, out.size());
  return out;
}

}  // namespace fernwick::platform
