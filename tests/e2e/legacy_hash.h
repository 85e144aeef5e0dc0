// The legacy password hash texts that older servers kept, made with OpenSSL alone so that
// the server's own code is checked against an outside result.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <string>

namespace qm::test {

// Lower-case hex digits of raw bytes, two per byte.
inline std::string lowerHexText(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

// The legacy chain older servers applied to a password: 128 rounds of SHA3-512, each over
// the 128 lower-case hex digits of the round before (the first over the password itself).
inline std::string legacyChain(const std::string& password) {
  EVP_MD* sha3 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  if (sha3 == nullptr) {
    ADD_FAILURE() << "OpenSSL offers no SHA3-512";
    return {};
  }
  std::string key = password;
  for (int round = 0; round < 128; ++round) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(key.data(), key.size(), digest, &size, sha3, nullptr) != 1 || size != 64) {
      ADD_FAILURE() << "SHA3-512 failed";
      break;
    }
    key = lowerHexText(digest, size);
  }
  EVP_MD_free(sha3);
  return key;
}

// The hash text an older server kept for a legacy password, and which a client of version
// 2.0 copies over: "scrypt:32768:8:1$SALT$HEX", HEX the 64-byte scrypt (N=32768, r=8, p=1)
// of the chain of `password` with `salt`.
inline std::string legacyHashText(const std::string& password, const std::string& salt) {
  std::string chain = legacyChain(password);
  unsigned char derived[64];
  if (EVP_PBE_scrypt(chain.data(), chain.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), 32768, 8, 1,
                     64ull * 1024 * 1024, derived, sizeof(derived)) != 1) {
    ADD_FAILURE() << "scrypt failed";
    return {};
  }
  return "scrypt:32768:8:1$" + salt + "$" + lowerHexText(derived, sizeof(derived));
}

}  // namespace qm::test
