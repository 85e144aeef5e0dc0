// The SQLite engine: the process's one database file, reads inline on the calling thread in
// one read transaction per view, writes on the writer thread in batches.
#pragma once

#include <string>

namespace qm::storage::sqlite {

// Makes the process-wide handle for the file at `path` (touching no file: the first
// statement opens or creates it) and installs the SQLite engine as the process's store.
void install(std::string path);

}  // namespace qm::storage::sqlite
