// An export is written while its notes are read, on either engine, so that no account's export
// has to fit in memory: one that fits in the first chunk is answered as any reply, a larger one
// follows in chunks (to HTTP/1.0 clients up to the close). A failure before the first chunk went
// out still answers the internal-error reply; one after it closes the connection, so that the
// client sees the body cut short and never takes a bad list for a whole one.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "harness.h"
#include "note_helpers.h"

namespace qm::test {
namespace {

// Larger than the server's first chunk of a streamed reply (256 KiB).
constexpr int kNotes = 400;
constexpr size_t kContentBytes = 1024;

// The JSON text of `count` notes, all edited at `edited`, each with a content of its own.
std::string notesText(int count, const std::string& edited) {
  boost::json::array notes;
  for (int i = 0; i < count; ++i) {
    std::string content(kContentBytes, static_cast<char>('a' + i % 26));
    content += " <" + std::to_string(i) + "> & \"quoted\"";
    notes.push_back({{"created", "1700000000"},
                     {"edited", edited},
                     {"title", "note " + std::to_string(i)},
                     {"content", content}});
  }
  return boost::json::serialize(notes);
}

std::string exportRequest(const std::string& token, const std::string& httpVersion) {
  const std::string body = "{\"secretKey\":" + jsonString(token) + "}";
  return "POST /api/exportnotes HTTP/" + httpVersion +
         "\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

class ExportStreamTest : public SharedNoteServerTest {};

TEST_F(ExportStreamTest, AnExportThatFitsInOneChunkIsAnsweredWhole) {
  NoteClient client = account("small");
  ASSERT_EQ(client.importNotes(notesText(3, "5")).status, 200);
  HttpResponse exported = client.exportNotes();
  EXPECT_EQ(exported.status, 200);
  EXPECT_TRUE(exported.complete);
  EXPECT_EQ(exported.header("content-length"), std::to_string(exported.body.size()));
  EXPECT_FALSE(exported.hasHeader("transfer-encoding"));
  EXPECT_EQ(parseJson(exported.body).as_array().size(), 3u);
}

TEST_F(ExportStreamTest, ALargerExportComesInChunksAndTheConnectionGoesOn) {
  NoteClient client = account("large");
  ASSERT_EQ(client.importNotes(notesText(kNotes, "5")).status, 200);
  // The export, then another request on the same connection, which closes after it.
  const std::string raw = sendRaw(
      server_->port(), exportRequest(client.token(), "1.1") +
                           "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const HttpResponse exported = parseResponse(raw);
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.header("transfer-encoding"), "chunked");
  EXPECT_FALSE(exported.hasHeader("content-length"));
  EXPECT_EQ(exported.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(exported.header("access-control-allow-origin"), "*");
  ASSERT_TRUE(exported.complete);
  const boost::json::array notes = parseJson(exported.body).as_array();
  ASSERT_EQ(notes.size(), static_cast<size_t>(kNotes));
  // Written by the same rules as every reply: keys in order, < > & escaped.
  EXPECT_NE(exported.body.find("\"content\":\"aaaa"), std::string::npos);
  EXPECT_NE(exported.body.find(" \\u003c0\\u003e \\u0026 \\\"quoted\\\"\",\"created\":"),
            std::string::npos);
  const size_t next = raw.find("\r\n0\r\n\r\nHTTP/1.1 ");
  ASSERT_NE(next, std::string::npos);
  const HttpResponse version = parseResponse(raw.substr(next + 7));
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "Quillmere Version 2.0 Beta 1");

  // An HTTP/1.0 client, which knows no chunks, gets the same bytes up to the close.
  const HttpResponse old =
      parseResponse(sendRaw(server_->port(), exportRequest(client.token(), "1.0")));
  EXPECT_EQ(old.status, 200);
  EXPECT_FALSE(old.hasHeader("transfer-encoding"));
  EXPECT_FALSE(old.hasHeader("content-length"));
  EXPECT_EQ(old.body, exported.body);
}

// The unreadable note is edited last or first, so the export meets it after its first chunk
// went out, or before.
TEST_F(ExportStreamTest, AFailureAfterTheFirstChunkClosesTheConnection) {
  NoteClient client = account("late");
  ASSERT_EQ(client.importNotes(notesText(kNotes, "5")).status, 200);
  DatabaseFile db(*server_);
  db.exec(
      "INSERT INTO notes (creator, created, edited, title, content) SELECT creator, '1', '1', "
      "NULL, NULL FROM notes WHERE title = 'note 0'");
  const std::string raw =
      sendRaw(server_->port(), exportRequest(client.token(), "1.1") +
                                   "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n");
  const HttpResponse exported = parseResponse(raw);
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.header("transfer-encoding"), "chunked");
  EXPECT_FALSE(exported.complete) << "the body must end short";
  EXPECT_GT(exported.body.size(), 256u * 1024);
  // Closed: the request after it got no reply.
  EXPECT_EQ(raw.find("Quillmere Version"), std::string::npos);
  EXPECT_NE(server_->log().find("[ERROR] Unknown in /api/exportnotes row scan at"),
            std::string::npos)
      << server_->log();
  EXPECT_EQ(server_->get("/api/version").status, 200);
}

TEST_F(ExportStreamTest, AFailureBeforeTheFirstChunkAnswersTheInternalError) {
  NoteClient client = account("early");
  ASSERT_EQ(client.importNotes(notesText(kNotes, "5")).status, 200);
  DatabaseFile db(*server_);
  db.exec(
      "INSERT INTO notes (creator, created, edited, title, content) SELECT creator, '1', '9', "
      "NULL, NULL FROM notes WHERE title = 'note 0'");
  const HttpResponse exported = client.exportNotes();
  EXPECT_EQ(exported.status, 500);
  EXPECT_EQ(exported.body, internalErrorBody("UNKNOWN-API-EXPORTNOTES-ROWSCAN"));
  EXPECT_EQ(exported.header("content-length"), std::to_string(exported.body.size()));
}

}  // namespace
}  // namespace qm::test
