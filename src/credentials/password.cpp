/*
 * Derives scrypt keys through OpenSSL and wraps them in a text that carries its own method and
 * salt. hash() calls scryptRaw() with the fixed parameters and writes the text; verifyHash() takes
 * the salt out of a stored text, runs hash() again and compares the two whole texts. The only
 * shared state is the fetched scrypt method, so calls may run in parallel.
 */
#include "credentials/password.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <utility>

#include "credentials/digest.h"
#include "credentials/hex.h"
#include "credentials/openssl_error.h"
#include "ground/log.h"

namespace qm::credentials {
namespace {

// These three must agree with the numbers in kHashMethod, which is written into the text as a
// literal. Scrypt's table takes 128 * N * r bytes: 128 * 32768 * 8 = 33554432, or 32 MiB.
constexpr uint64_t kN = 32768;
constexpr uint32_t kR = 8;
constexpr uint32_t kP = 1;
constexpr size_t kDerivedBytes = 64;

// Fetched once: fetching per call would search the provider store under its lock on every
// login. The fetched method is immutable and safe to share; each call gets its own context.
EVP_KDF* scryptMethod() {
  // A failed fetch is kept as well: the static stays null and every later scryptRaw() call returns
  // an error.
  static EVP_KDF* const method = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_SCRYPT, nullptr);
  return method;
}

struct KdfContextFree {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// OpenSSL wants a non-null pointer even for an empty octet string.
void* octets(std::string_view text) {
  // The size passed beside this pointer is 0, so the placeholder byte is not used as input.
  static char empty = 0;
  return text.empty() ? &empty : const_cast<char*>(text.data());
}

// Splits "METHOD$SALT$DIGEST" into its fields; false unless there are exactly three and
// the method is ours.
bool splitHashText(std::string_view text, std::string_view* salt) {
  // For "scrypt:32768:8:1$ab$ff", first is 16 and second is 19, so the salt starts at 17 and has
  // 19 - 16 - 1 = 2 characters, "ab".
  size_t first = text.find('$');
  if (first == std::string_view::npos) return false;
  size_t second = text.find('$', first + 1);
  if (second == std::string_view::npos) return false;
  // A third dollar sign is refused, so a salt containing one could not be read back; the alphabet
  // in kSaltChars has none.
  if (text.find('$', second + 1) != std::string_view::npos) return false;
  if (text.substr(0, first) != kHashMethod) return false;
  *salt = text.substr(first + 1, second - first - 1);
  return true;
}

}  // namespace

Status scryptRaw(std::string_view password, std::string_view salt, uint64_t n, uint32_t r,
                 uint32_t p, size_t length, std::string* out) {
  out->clear();
  EVP_KDF* method = scryptMethod();
  if (method == nullptr) return Status::Error(takeOpensslError("scrypt is not available"));
  std::unique_ptr<EVP_KDF_CTX, KdfContextFree> context(EVP_KDF_CTX_new(method));
  if (!context) return Status::Error(takeOpensslError("scrypt context allocation failed"));

  // The array stores addresses, not values, so n, r, p and both texts must stay alive until the
  // derivation returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, octets(password), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_end(),
  };
  // Derived into a local first, so a failure leaves the output empty instead of half written.
  std::string derived(length, '\0');
  if (EVP_KDF_derive(context.get(), reinterpret_cast<unsigned char*>(derived.data()), length,
                     params) != 1) {
    return Status::Error(takeOpensslError("scrypt derivation failed"));
  }
  *out = std::move(derived);
  return Status::Ok();
}

// The salt's characters are fed to scrypt as they stand, without decoding, and the same characters
// go into the text. That is what lets verifyHash() reproduce it.
Status hash(std::string_view password, std::string_view salt, std::string* out) {
  out->clear();
  std::string derived;
  Status status = scryptRaw(password, salt, kN, kR, kP, kDerivedBytes, &derived);
  if (!status.ok()) {
    log::write("[ERROR] Unknown in hash() at", log::secondsColon(), status.message());
    return status;
  }
  std::string digits =
      lowerHex(reinterpret_cast<const unsigned char*>(derived.data()), derived.size());
  out->reserve(kHashMethod.size() + 1 + salt.size() + 1 + digits.size());
  out->append(kHashMethod).append("$").append(salt).append("$").append(digits);
  return Status::Ok();
}

// A wrong password is not an error: the status is Ok and match stays false. The salt is a view
// into the stored text, which must outlive the call.
Status verifyHash(std::string_view werkzeugHash, std::string_view password, bool* match) {
  *match = false;
  std::string_view salt;
  if (!splitHashText(werkzeugHash, &salt)) return Status::InvalidFormat();
  std::string computed;
  Status status = hash(password, salt, &computed);
  if (!status.ok()) return status;
  *match = constantTimeEquals(computed, werkzeugHash);
  return Status::Ok();
}

// Only the dollar signs and the method are checked; the salt and digest may have any length or
// content.
bool looksLikeHashText(std::string_view text) {
  std::string_view salt;
  return splitHashText(text, &salt);
}

}  // namespace qm::credentials
