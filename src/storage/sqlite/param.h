// A statement parameter of the SQLite engine: NULL, an integer, a double or a text (a view the
// caller keeps alive until the statement has run). A plain value, safe on any thread.
#pragma once

#include "storage/value.h"

namespace qm::storage::sqlite {

using Param = Value;

}  // namespace qm::storage::sqlite
