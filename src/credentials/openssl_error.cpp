#include "credentials/openssl_error.h"

#include <openssl/err.h>

namespace qm::credentials {

std::string takeOpensslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  // ERR_error_string_n writes into our buffer; ERR_error_string(code, nullptr) would share
  // one static buffer between threads.
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

}  // namespace qm::credentials
