// The text of the oldest error on this thread's OpenSSL error queue, which is then emptied
// so that a later failure on the same thread does not report a stale cause.
#pragma once

#include <string>
#include <string_view>

namespace qm::credentials {

std::string takeOpensslError(std::string_view fallback);

}  // namespace qm::credentials
