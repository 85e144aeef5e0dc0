// Lower-case hexadecimal text of raw bytes, two digits per byte, high half first.
#pragma once

#include <cstddef>
#include <string>

namespace qm::credentials {

inline std::string lowerHex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace qm::credentials
