#include "storage/sqlite/wal_index_header.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qm::storage::sqlite {

void WalIndexHeader::map(sqlite3* connection) {
  unmap();
  const char* database = sqlite3_db_filename(connection, "main");
  if (database == nullptr || *database == '\0') return;
  const std::string path = std::string(database) + "-shm";
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return;
  struct stat info;
  if (::fstat(file, &info) == 0 && info.st_size >= static_cast<off_t>(kBytes)) {
    void* mapped = ::mmap(nullptr, kBytes, PROT_READ, MAP_SHARED, file, 0);
    if (mapped != MAP_FAILED) base_ = static_cast<const unsigned char*>(mapped);
  }
  ::close(file);
}

void WalIndexHeader::unmap() {
  if (base_ != nullptr) ::munmap(const_cast<unsigned char*>(base_), kBytes);
  base_ = nullptr;
}

}  // namespace qm::storage::sqlite
