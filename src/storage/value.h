// A value handed to the database as it is: NULL, integer, double or text. Texts are views;
// what they point to must outlive the operation that receives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace qm::storage {

using Value = std::variant<std::nullptr_t, int64_t, double, std::string_view>;

}  // namespace qm::storage
