#include "storage/sqlite/export_rows.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ground/log.h"
#include "storage/sqlite/row_spill.h"

namespace qm::storage::sqlite {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// While rows go to the file, the thread serves its other work after each this many bytes.
constexpr uint64_t kSpillYieldBytes = 256 * 1024;

// A wait for the client (ListingPause::wait) run beside the export, so that the export can stop
// waiting for it when its budget runs out. The wait itself is never cut short: a chunk half sent
// cannot be taken back.
struct ClientWait {
  explicit ClientWait(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;  // cancelled when the wait is over
  bool done = false;
  bool sent = false;
};

std::shared_ptr<ClientWait> startWait(const asio::any_io_executor& executor, ListingPause& pause) {
  auto wait = std::make_shared<ClientWait>(executor);
  // The context runs on one thread: the handler and the export never run at once.
  asio::co_spawn(executor, pause.wait(), [wait](std::exception_ptr failed, bool sent) {
    wait->done = true;
    wait->sent = !failed && sent;
    wait->wake.cancel();
  });
  return wait;
}

// Until the wait is over, or `deadline` (when given) has passed.
Async<void> awaitWait(ClientWait& wait, std::optional<Clock::time_point> deadline) {
  while (!wait.done) {
    if (deadline && Clock::now() >= *deadline) co_return;
    wait.wake.expires_at(deadline ? *deadline : Clock::time_point::max());
    boost::system::error_code ignored;
    co_await wait.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

ListingOutcome failed(Status status, ListingStep step) {
  ListingOutcome outcome;
  outcome.status = std::move(status);
  outcome.failedStep = step;
  return outcome;
}

}  // namespace

Status readExportRow(const Rows& rows, NoteExportRow* row) {
  Status read = rows.readInt(0, &row->id);
  if (read.ok()) read = rows.readText(1, &row->created);
  if (read.ok()) read = rows.readText(2, &row->edited);
  if (read.ok()) read = rows.readText(3, &row->title);
  if (read.ok()) read = rows.readText(4, &row->content);
  return read;
}

Async<ListingOutcome> exportRowsPausing(Snapshot& snapshot, int64_t userId,
                                        const RowVisitor<NoteExportRow>& visit,
                                        ListingPause& pause) {
  Rows rows;
  if (Status queried = snapshot.query(kExportSql, {userId}, &rows); !queried.ok()) {
    co_return failed(std::move(queried), ListingStep::kQuery);
  }
  const Clock::time_point deadline = Clock::now() + kExportReadBudget;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ListingOutcome outcome;
  std::shared_ptr<ClientWait> behind;  // a wait the budget ran out in
  bool overBudget = false;             // from here on the export waits as it is asked to
  bool stopped = false;                // the client has gone

  // Straight from the database while the client keeps up.
  while (!stopped && !behind && rows.next()) {
    NoteExportRow row;
    if (Status read = readExportRow(rows, &row); !read.ok()) {
      outcome = failed(std::move(read), ListingStep::kRowScan);
      break;
    }
    visit(row);
    if (!pause.wanted()) continue;
    if (overBudget) {
      stopped = !(co_await pause.wait());
      continue;
    }
    std::shared_ptr<ClientWait> wait = startWait(executor, pause);
    co_await awaitWait(*wait, deadline);
    if (wait->done) {
      stopped = !wait->sent;
      continue;
    }
    // The client is behind: the rows it has not taken go to the file.
    RowSpill spill;
    if (Status opened = spill.open(conn().path()); !opened.ok()) {
      // Better an export that holds the log back than none at all.
      log::write("[WARN] An export keeps its read open until its client has it:", opened.message());
      overBudget = true;
      co_await awaitWait(*wait, std::nullopt);
      stopped = !wait->sent;
      continue;
    }
    behind = std::move(wait);

    uint64_t sinceYield = 0;
    while (outcome.status.ok() && rows.next()) {
      Status read = readExportRow(rows, &row);
      if (!read.ok()) {
        outcome = failed(std::move(read), ListingStep::kRowScan);
        break;
      }
      const uint64_t before = spill.bytes();
      if (Status kept = spill.append(row); !kept.ok()) {
        outcome = failed(std::move(kept), ListingStep::kRowIteration);
        break;
      }
      sinceYield += spill.bytes() - before;
      if (sinceYield >= kSpillYieldBytes) {
        sinceYield = 0;
        co_await asio::post(executor, asio::use_awaitable);
      }
    }
    if (outcome.status.ok() && !rows.iterationStatus().ok()) {
      outcome = failed(rows.iterationStatus(), ListingStep::kRowIteration);
    }
    outcome.closed = rows.close();
    snapshot.end();  // the database is free: the rest comes from the file

    co_await awaitWait(*behind, std::nullopt);
    if (!behind->sent) co_return outcome;  // the client has gone
    if (!outcome.status.ok()) co_return outcome;
    if (Status rewound = spill.rewind(); !rewound.ok()) {
      outcome.status = std::move(rewound);
      outcome.failedStep = ListingStep::kRowIteration;
      co_return outcome;
    }
    for (;;) {
      bool got = false;
      if (Status next = spill.next(&row, &got); !next.ok()) {
        outcome.status = std::move(next);
        outcome.failedStep = ListingStep::kRowIteration;
        co_return outcome;
      }
      if (!got) co_return outcome;
      visit(row);
      if (pause.wanted() && !(co_await pause.wait())) co_return outcome;
    }
  }
  if (!stopped && outcome.status.ok() && !rows.iterationStatus().ok()) {
    outcome = failed(rows.iterationStatus(), ListingStep::kRowIteration);
  }
  outcome.closed = rows.close();
  co_return outcome;
}

}  // namespace qm::storage::sqlite
