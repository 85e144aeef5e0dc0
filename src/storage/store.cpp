// The steps every engine shares: what a lookup's answer means, how tokens are stored and how
// names are compared. Engines implement only the statements beneath them.
#include "storage/store.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "credentials/digest.h"
#include "ground/log.h"

namespace qm::storage {
namespace {

// Unicode simple case mapping, one code point to one code point (so U+212A KELVIN SIGN
// becomes k and U+0130 becomes i, never i plus a combining dot). Bytes that are not UTF-8
// are kept as they are.
std::string simpleLower(std::string_view text) {
  std::string lowered;
  lowered.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  while (offset < length) {
    const int32_t start = offset;
    UChar32 codePoint;
    U8_NEXT(bytes, offset, length, codePoint);
    if (codePoint < 0) {
      lowered.append(text.substr(start, offset - start));
      continue;
    }
    uint8_t encoded[U8_MAX_LENGTH];
    int32_t size = 0;
    U8_APPEND_UNSAFE(encoded, size, u_tolower(codePoint));  // the buffer fits any code point
    lowered.append(reinterpret_cast<const char*>(encoded), size);
  }
  return lowered;
}

}  // namespace

std::string lowerForUniqueness(std::string_view name) { return simpleLower(name); }

bool LoginCounts::decide(const LoginAttempt& attempt, LoginAdmission* outcome) const {
  if (pairBlock >= 0 || addressBlock >= 0) {
    outcome->retryAtMs = std::max(pairBlock, addressBlock) + attempt.windowMs;
    return false;
  }
  if (pairTotal >= attempt.pairLimit || addressTotal >= attempt.addressLimit) {
    outcome->busy = true;
    return false;
  }
  return true;
}

bool fitsQuota(int64_t used, size_t addedBytes, int64_t quota) {
  if (addedBytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  int64_t total = 0;
  if (__builtin_add_overflow(used, static_cast<int64_t>(addedBytes), &total)) return false;
  return total <= quota;
}

Async<Status> Reader::viewNote(int64_t id, const std::function<void(const NoteView&)>& visit) {
  NoteRecord note;
  Status status = co_await getNote(id, &note);
  if (status.ok()) visit({note.creator, note.created, note.edited, note.content, note.title});
  co_return status;
}

Async<ListingOutcome> Reader::searchNotesByWords(int64_t userId,
                                                std::span<const std::string> fragments,
                                                std::span<const std::string> shapes,
                                                std::span<const std::string> /*runs*/,
                                                int64_t before, int64_t count,
                                                const RowVisitor<SearchCandidateRow>& visit) {
  co_return co_await searchNotes(userId, fragments, shapes, before, count, visit);
}

Async<ListingOutcome> Reader::exportNotesPausing(int64_t userId,
                                                 const RowVisitor<NoteExportRow>& visit,
                                                 ListingPause&) {
  co_return co_await exportNotes(userId, visit);
}

Async<Status> Reader::getSession(std::string_view token, int64_t* sessionId, int64_t* userId) {
  // Only the digest is stored: a copy of the database opens no session.
  const std::string digest = credentials::tokenDigest(token);
  Status status = co_await findSession(digest, sessionId, userId);
  if (!status.ok()) *sessionId = *userId = 0;
  co_return status;
}

Async<Status> Reader::checkUsernameTaken(std::string_view username, int64_t* id, bool* taken) {
  const std::string lowered = simpleLower(username);
  Status status = co_await findUserByLoweredName(lowered, id);
  if (status.isNoRow()) {
    *id = 0;
    *taken = false;
    co_return Status::Ok();
  }
  // On a failure `taken` stays true: a caller that skipped the error must not take the name
  // for free.
  *taken = true;
  if (!status.ok()) *id = 0;
  co_return status;
}

Async<ListingOutcome> Reader::listSessions(int64_t userId, std::string_view callerToken,
                                           const RowVisitor<SessionRow>& visit) {
  // Rows hold only digests, so the caller's session is found digest against digest, and no
  // token (nor digest) goes further than this.
  const std::string callerDigest = credentials::tokenDigest(callerToken);
  co_return co_await listStoredSessions(userId, [&](const StoredSessionRow& row) {
    visit(SessionRow{row.sessionId, row.device,
                     credentials::constantTimeEquals(row.tokenDigest, callerDigest)});
  });
}

Async<Status> Store::openSession(int64_t userId, std::string_view token, std::string_view device) {
  const std::string digest = credentials::tokenDigest(token);
  co_return co_await insertSession(userId, digest, device);
}

namespace {
std::unique_ptr<Store>& processStore() {
  static std::unique_ptr<Store> engine;
  return engine;
}
}  // namespace

void installStore(std::unique_ptr<Store> engine) { processStore() = std::move(engine); }

Store& store() {
  std::unique_ptr<Store>& engine = processStore();
  if (!engine) {
    log::write("[FATAL] the storage engine was used before it was installed");
    std::abort();
  }
  return *engine;
}

}  // namespace qm::storage
