#include "storage/export_pacing.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "ground/log.h"
#include "storage/row_spill.h"

namespace qm::storage {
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
    // Never cut short by the caller's cancellation: the wait beside it must end first, since
    // it uses the caller's pause and reply.
    boost::system::error_code ignored;
    co_await wait.wake.async_wait(asio::bind_cancellation_slot(
        asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ignored)));
  }
}

void fail(ListingOutcome* outcome, Status status, ListingStep step) {
  outcome->status = std::move(status);
  outcome->failedStep = step;
}

// When the source has no row at hand: reads more and takes the next; *got stays false once
// the rows have ended. Once per batch of the engine's, not once per row.
Async<Status> refillAndNext(ExportSource& source, NoteExportRow* row, bool* got,
                            ListingStep* step) {
  bool ended = false;
  Status read;
  while (read.ok() && !*got && !ended) {
    read = co_await source.refill(&ended, step);
    if (read.ok() && !ended) read = source.next(row, got, step);
  }
  co_return read;
}

// The rest of the export from the file, once the engine's read has ended.
Async<void> sendSpilled(RowSpill& spill, const RowVisitor<NoteExportRow>& visit,
                        ListingPause& pause, ListingOutcome* outcome) {
  if (Status rewound = spill.rewind(); !rewound.ok()) {
    fail(outcome, std::move(rewound), ListingStep::kRowIteration);
    co_return;
  }
  NoteExportRow row;
  for (;;) {
    bool got = false;
    if (Status next = spill.next(&row, &got); !next.ok()) {
      fail(outcome, std::move(next), ListingStep::kRowIteration);
      co_return;
    }
    if (!got) co_return;
    visit(row);
    if (pause.wanted() && !(co_await pause.wait())) co_return;  // the client has gone
  }
}

}  // namespace

Async<ListingOutcome> exportPacing(ExportSource& source, const std::string& spillDirectory,
                                   const RowVisitor<NoteExportRow>& visit, ListingPause& pause) {
  const Clock::time_point deadline = Clock::now() + kExportReadBudget;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ListingOutcome outcome;
  bool overBudget = false;  // no file to be had: the export waits as it is asked to
  NoteExportRow row;
  for (;;) {
    // The next row, reading more from the engine when none is at hand.
    bool got = false;
    ListingStep step = ListingStep::kRowScan;
    Status read = source.next(&row, &got, &step);
    if (read.ok() && !got) read = co_await refillAndNext(source, &row, &got, &step);
    if (!read.ok()) {
      fail(&outcome, std::move(read), step);
      break;
    }
    if (!got) break;
    visit(row);
    if (!pause.wanted()) continue;
    if (overBudget) {
      if (!(co_await pause.wait())) break;  // the client has gone
      continue;
    }
    std::shared_ptr<ClientWait> wait = startWait(executor, pause);
    co_await awaitWait(*wait, std::min(deadline, Clock::now() + kExportClientGrace));
    if (wait->done) {
      if (!wait->sent) break;
      continue;
    }

    // The client is behind: the rows it has not taken go to the file.
    RowSpill spill;
    if (Status opened = spill.open(spillDirectory); !opened.ok()) {
      // Better an export that holds its read than none at all.
      log::write("[WARN] An export keeps its read of the database until its client has it:",
                 opened.message());
      overBudget = true;
      co_await awaitWait(*wait, std::nullopt);
      if (!wait->sent) break;
      continue;
    }
    uint64_t sinceYield = 0;
    for (;;) {
      read = source.next(&row, &got, &step);
      if (read.ok() && !got) read = co_await refillAndNext(source, &row, &got, &step);
      if (!read.ok()) {
        fail(&outcome, std::move(read), step);
        break;
      }
      if (!got) break;
      const uint64_t before = spill.bytes();
      if (Status kept = spill.append(row); !kept.ok()) {
        fail(&outcome, std::move(kept), ListingStep::kRowIteration);
        break;
      }
      sinceYield += spill.bytes() - before;
      if (sinceYield >= kSpillYieldBytes) {
        sinceYield = 0;
        co_await asio::post(executor, asio::use_awaitable);
      }
    }
    outcome.closed = co_await source.end();  // the engine is free: the rest comes from the file
    co_await awaitWait(*wait, std::nullopt);
    if (wait->sent && outcome.status.ok()) co_await sendSpilled(spill, visit, pause, &outcome);
    co_return outcome;
  }
  outcome.closed = co_await source.end();
  co_return outcome;
}

}  // namespace qm::storage
