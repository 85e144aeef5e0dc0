// The read of the log index's header: it changes with every commit of any connection, and
// answers the same, all zeros, where there is no index to read.
#include "storage/sqlite/wal_index_header.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "temp_dir.h"

namespace qm::storage::sqlite {
namespace {

struct Handle {
  sqlite3* db = nullptr;
  explicit Handle(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  }
  ~Handle() { sqlite3_close(db); }
  void run(const char* sql) {
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
};

TEST(WalIndexHeaderTest, EveryCommitOfAnyConnectionChangesWhatIsRead) {
  test::TempDir dir;
  const std::string path = dir.file("test.db");
  Handle reader(path);
  reader.run("PRAGMA journal_mode=WAL; CREATE TABLE t (x)");
  Handle writer(path);
  WalIndexHeader header;
  header.map(reader.db);
  const WalIndexHeader::Bytes before = header.read();
  EXPECT_NE(before, WalIndexHeader::Bytes{}) << "the index was not found";
  EXPECT_EQ(header.read(), before) << "nothing committed";
  writer.run("INSERT INTO t VALUES (1)");
  const WalIndexHeader::Bytes after = header.read();
  EXPECT_NE(after, before);
  EXPECT_FALSE(WalIndexHeader::awaitsCheckpoint(after));
  header.unmap();
  EXPECT_EQ(header.read(), WalIndexHeader::Bytes{});
}

TEST(WalIndexHeaderTest, WithoutTheLogReadAnswersTheSame) {
  test::TempDir dir;
  const std::string path = dir.file("test.db");
  Handle reader(path);
  reader.run("CREATE TABLE t (x)");  // a rollback journal: no index
  WalIndexHeader header;
  header.map(reader.db);
  reader.run("INSERT INTO t VALUES (1)");
  EXPECT_EQ(header.read(), WalIndexHeader::Bytes{});
}

}  // namespace
}  // namespace qm::storage::sqlite
