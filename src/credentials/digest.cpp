#include "credentials/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <new>

#include "credentials/hex.h"
#include "ground/log.h"

namespace qm::credentials {
namespace {

// Digests are fetched once and shared (they are immutable). Without the default
// provider's SHA-2 and SHA3 the server cannot check a token or a legacy password at all,
// so a missing one stops the process instead of answering wrongly.
const EVP_MD* fetchOrDie(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) log::fatal("[FATAL] OpenSSL offers no digest", name);
  return md;
}

const EVP_MD* sha3_512() {
  static const EVP_MD* const md = fetchOrDie("SHA3-512");
  return md;
}

const EVP_MD* sha256() {
  static const EVP_MD* const md = fetchOrDie("SHA256");
  return md;
}

// A one-shot digest into lower-case hex. EVP_Digest can fail only when memory runs out.
std::string hexDigest(const EVP_MD* md, std::string_view input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &size, md, nullptr) != 1) {
    throw std::bad_alloc();
  }
  return lowerHex(digest, size);
}

}  // namespace

std::string hashSha3(int64_t iterations, std::string_view input) {
  std::string key(input);
  for (int64_t round = 0; round < iterations; ++round) key = hexDigest(sha3_512(), key);
  return key;
}

std::string tokenDigest(std::string_view token) { return hexDigest(sha256(), token); }

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Only the contents are hidden; the length of a stored text is no secret.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qm::credentials
