// POST /api/newnote and POST /api/editnote: creating a note under the storage quota and
// replacing a note's title and content.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "api/notes/notes.h"
#include "api/notes/owned_note.h"
#include "api/reply.h"
#include "api/settings.h"
#include "ground/log.h"
#include "storage/database.h"
#include "storage/lookups.h"
#include "storage/writer.h"

namespace qm::api {
namespace {

constexpr std::string_view kInsertSql =
    "INSERT INTO notes (title, content, creator, created, edited) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kUpdateSql =
    "UPDATE notes SET content = ?, title = ?, edited = ? WHERE id = ?";

// Whether `used` plus `addedBytes` stays within `quota`; a sum too large for 64 bits does not.
bool fitsQuota(int64_t used, size_t addedBytes, int64_t quota) {
  if (addedBytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  int64_t total = 0;
  if (__builtin_add_overflow(used, static_cast<int64_t>(addedBytes), &total)) return false;
  return total <= quota;
}

}  // namespace

boost::asio::awaitable<http::Reply> newNote(const http::Request& request) {
  http::Reply reply;
  json::Fields fields;
  if (!readBody(request, &fields, &reply)) co_return reply;
  std::string token;
  if (!readString(fields, "secretKey", &token, &reply)) co_return reply;
  std::string noteName;
  if (!readString(fields, "noteName", &noteName, &reply)) co_return reply;
  Caller caller;
  if (!authenticate(token, &caller, &reply)) co_return reply;

  // The quota test and the insert share one immediate transaction, so parallel creations of
  // one account cannot all pass the test against the same storage used.
  enum class Step { kSpace, kInsert, kRefused };
  Step reached = Step::kSpace;
  const std::string now = std::to_string(log::unixSeconds());
  Status status = co_await storage::onWriter([&] {
    reached = Step::kSpace;
    return storage::conn().transaction([&](storage::Connection& connection) {
      int64_t used = 0;
      // On the creation's own connection, so it sees the state the insert commits into.
      Status step = storage::getSpace(connection, caller.userId, &used);
      if (!step.ok()) return step;
      if (!fitsQuota(used, noteName.size(), settings().maxStorage)) {
        reached = Step::kRefused;
        return Status::Ok();
      }
      reached = Step::kInsert;
      return connection.exec(kInsertSql,
                             {std::string_view(noteName), std::string_view(""), caller.userId,
                              std::string_view(now), std::string_view(now)});
    });
  });
  // A failure before the insert ran (the lock or the lookup) refuses the creation: going on
  // without the storage used would bypass the quota.
  if (!status.ok() && reached == Step::kSpace) {
    co_return reply::internalError("/api/newnote getSpace()", "UNKNOWN-API-NEWNOTE-GETSPACE",
                                   status.message());
  }
  // A refusal decided inside a batch that then failed to commit rests on a state that never
  // came to be (the storage used may count notes of that batch): the commit's failure is what
  // happened, and no insert was tried.
  if (!status.ok() && reached == Step::kRefused) {
    co_return reply::internalError("/api/newnote Commit()", "UNKNOWN-API-NEWNOTE-DBCOMMIT",
                                   status.message());
  }
  if (!status.ok()) {
    co_return reply::internalError("/api/newnote Exec()", "UNKNOWN-API-NEWNOTE-DBINSERT",
                                   status.message());
  }
  if (reached == Step::kRefused) co_return reply::error(403, "Storage limit reached");
  co_return reply::success();
}

boost::asio::awaitable<http::Reply> editNote(const http::Request& request) {
  http::Reply reply;
  json::Fields fields;
  if (!readBody(request, &fields, &reply)) co_return reply;
  std::string token;
  if (!readString(fields, "secretKey", &token, &reply)) co_return reply;
  int64_t noteId = 0;
  if (!readId(fields, "noteId", &noteId, &reply)) co_return reply;
  std::string content;
  if (!readString(fields, "content", &content, &reply)) co_return reply;
  std::string title;
  if (!readString(fields, "title", &title, &reply)) co_return reply;
  Caller caller;
  storage::NoteRecord note;
  if (!loadOwnedNote(token, noteId,
                     {"/api/editnote getNote()", "UNKNOWN-API-EDITNOTE-GETNOTE", 403}, &caller,
                     &note, &reply)) {
    co_return reply;
  }

  // Edits are not held to the quota: a note may grow past it, and creations are then refused.
  const std::string now = std::to_string(log::unixSeconds());
  Status status = co_await storage::onWriter([&] {
    return storage::conn().exec(kUpdateSql, {std::string_view(content), std::string_view(title),
                                             std::string_view(now), noteId});
  });
  if (!status.ok()) {
    co_return reply::internalError("/api/editnote Exec()", "UNKNOWN-API-EDITNOTE-DBUPDATE",
                                   status.message());
  }
  co_return reply::success();
}

}  // namespace qm::api
