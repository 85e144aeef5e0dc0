#include "credentials/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "credentials/openssl_error.h"
#include "ground/log.h"

namespace qm::credentials {
namespace {

constexpr unsigned kAlphabetSize = sizeof(kSaltChars) - 1;
static_assert(kAlphabetSize == 62);

}  // namespace

Status genSalt(int64_t length, std::string* out) {
  out->clear();
  if (length < 1) {
    log::write("[ERROR] Known in genSalt() at", log::secondsColon(),
               "Salt length must be at least one.");
    return Status::Ok();
  }

  out->resize(static_cast<size_t>(length));
  auto* bytes = reinterpret_cast<unsigned char*>(out->data());
  // RAND_bytes takes an int count; draw in pieces so any length is served.
  for (int64_t done = 0; done < length;) {
    int piece = static_cast<int>(std::min<int64_t>(length - done, INT_MAX));
    if (RAND_bytes(bytes + done, piece) != 1) {
      std::string error = takeOpensslError("random source failed");
      log::write("[ERROR] Unknown in genSalt() at", log::secondsColon(), error);
      out->clear();
      return Status::Error(std::move(error));
    }
    done += piece;
  }
  // Plain modulo, no rejection: a to h come up slightly more often than the rest.
  for (char& c : *out) c = kSaltChars[static_cast<unsigned char>(c) % kAlphabetSize];
  return Status::Ok();
}

}  // namespace qm::credentials
