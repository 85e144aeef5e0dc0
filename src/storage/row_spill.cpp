#include "storage/row_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace qm::storage {
namespace {

// Rows are written and read in blocks of this size.
constexpr size_t kBlockBytes = 64 * 1024;

// A row in the file: its id and the byte lengths of its four texts, then the texts.
constexpr size_t kHeaderWords = 5;
constexpr size_t kHeaderBytes = kHeaderWords * sizeof(uint64_t);

std::string errnoText(int error) { return std::strerror(error); }

// An unnamed file in `directory`; where the file system cannot make one, a named one that is
// unlinked at once. -1 with the reason in *why.
int openUnnamed(const std::string& directory, std::string* why) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_EXCL, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    *why = directory + ": " + errnoText(errno);
    return -1;
  }
  std::string name = (std::filesystem::path(directory) / "quillmere-export.XXXXXX").string();
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    *why = directory + ": " + errnoText(errno);
    return -1;
  }
  ::unlink(path.data());
  return fd;
}

}  // namespace

RowSpill::~RowSpill() {
  if (fd_ >= 0) ::close(fd_);
}

Status RowSpill::open(const std::string& directory) {
  std::vector<std::string> places;
  if (!directory.empty()) places.push_back(directory);
  const char* tmpdir = std::getenv("TMPDIR");
  places.push_back(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp");
  std::string failures;
  for (const std::string& place : places) {
    std::string why;
    fd_ = openUnnamed(place, &why);
    if (fd_ >= 0) return Status::Ok();
    failures += (failures.empty() ? "" : "; ") + why;
  }
  return Status::Error("cannot make a temporary file for the export: " + failures);
}

Status RowSpill::append(const NoteExportRow& row) {
  const std::array<uint64_t, kHeaderWords> header = {static_cast<uint64_t>(row.id),
                                                     row.created.size(), row.edited.size(),
                                                     row.title.size(), row.content.size()};
  pending_.append(reinterpret_cast<const char*>(header.data()), kHeaderBytes);
  for (std::string_view text : {row.created, row.edited, row.title, row.content}) {
    // A large text goes to the file directly instead of through the block.
    if (pending_.size() + text.size() > kBlockBytes) {
      if (Status written = writePending(); !written.ok()) return written;
    }
    if (text.size() >= kBlockBytes) {
      if (Status written = writeBytes(text); !written.ok()) return written;
    } else {
      pending_.append(text);
    }
  }
  if (pending_.size() >= kBlockBytes) return writePending();
  return Status::Ok();
}

Status RowSpill::writeBytes(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Status::Error("cannot write the export's temporary file: " + errnoText(errno));
    done += static_cast<size_t>(n);
  }
  written_ += bytes.size();
  return Status::Ok();
}

Status RowSpill::writePending() {
  Status written = writeBytes(pending_);
  pending_.clear();
  return written;
}

Status RowSpill::rewind() {
  if (Status written = writePending(); !written.ok()) return written;
  if (::lseek(fd_, 0, SEEK_SET) < 0) {
    return Status::Error("cannot read the export's temporary file: " + errnoText(errno));
  }
  block_.clear();
  blockAt_ = 0;
  return Status::Ok();
}

Status RowSpill::readExact(char* out, size_t size, bool* ended) {
  *ended = false;
  size_t done = 0;
  while (done < size) {
    if (blockAt_ == block_.size()) {
      block_.resize(kBlockBytes);
      blockAt_ = 0;
      ssize_t n;
      do {
        n = ::read(fd_, block_.data(), block_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        block_.clear();
        return Status::Error("cannot read the export's temporary file: " + errnoText(errno));
      }
      block_.resize(static_cast<size_t>(n));
      if (n == 0) {
        if (done == 0) {
          *ended = true;
          return Status::Ok();
        }
        return Status::Error("the export's temporary file ends inside a row");
      }
    }
    const size_t take = std::min(size - done, block_.size() - blockAt_);
    std::memcpy(out + done, block_.data() + blockAt_, take);
    blockAt_ += take;
    done += take;
  }
  return Status::Ok();
}

Status RowSpill::next(NoteExportRow* row, bool* got) {
  *got = false;
  std::array<uint64_t, kHeaderWords> header{};
  bool ended = false;
  Status read = readExact(reinterpret_cast<char*>(header.data()), kHeaderBytes, &ended);
  if (!read.ok() || ended) return read;
  const uint64_t texts = header[1] + header[2] + header[3] + header[4];
  row_.resize(texts);
  if (texts > 0) {
    read = readExact(row_.data(), texts, &ended);
    if (!read.ok()) return read;
    if (ended) return Status::Error("the export's temporary file ends inside a row");
  }
  const std::string_view all = row_;
  row->id = static_cast<int64_t>(header[0]);
  row->created = all.substr(0, header[1]);
  row->edited = all.substr(header[1], header[2]);
  row->title = all.substr(header[1] + header[2], header[3]);
  row->content = all.substr(header[1] + header[2] + header[3], header[4]);
  *got = true;
  return Status::Ok();
}

}  // namespace qm::storage
