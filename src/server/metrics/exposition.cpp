/*
 * Builds the metrics text in one pass: exposition() fills a registry that lives for a single call,
 * area by area, and serializes it once everything is in. The running totals are kept elsewhere, so
 * a counter here gets its whole total in one Increment, starting from zero in the new registry. A
 * registry kept between calls would add those totals again on each scrape. Histograms are copied
 * the same way, through addHistogram.
 */
#include "server/metrics/exposition.h"

#include <dirent.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

#include "api/internal_errors.h"
#include "credentials/hash_pool.h"
#include "server/metrics/front_counts.h"
#include "storage/figures.h"
#include "storage/store.h"

namespace qm::metrics {
namespace {

using prometheus::Registry;

// A histogram snapshot of whole numbers in `unit` (1e-9 for nanoseconds) as the library's
// histogram: bounds and sum in base units, per-bucket (not cumulative) increments.
void addHistogram(prometheus::Family<prometheus::Histogram>& family,
                  const prometheus::Labels& labels, const Histogram::Snapshot& snapshot,
                  double unit) {
  // With unit 1e-9 a bound of 5000000 becomes 0.005 seconds; batch sizes pass 1.0 and keep their
  // numbers.
  std::vector<double> bounds;
  for (uint64_t bound : snapshot.bounds) bounds.push_back(static_cast<double>(bound) * unit);
  // ObserveMultiple wants one increment per bound plus one for what lies above the last, so the
  // snapshot's counts must be one longer than its bounds.
  std::vector<double> increments(snapshot.counts.begin(), snapshot.counts.end());
  family.Add(labels, bounds).ObserveMultiple(increments, static_cast<double>(snapshot.sum) * unit);
}

// The registry owns the family and the reference points into it, so it must not outlive the
// registry. Callers then take a series with Add(labels); empty labels make the family's single
// unlabelled series.
prometheus::Family<prometheus::Counter>& counter(Registry& registry, const std::string& name,
                                                 const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}
prometheus::Family<prometheus::Gauge>& gauge(Registry& registry, const std::string& name,
                                             const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}
prometheus::Family<prometheus::Histogram>& histogram(Registry& registry, const std::string& name,
                                                     const std::string& help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(registry);
}

// The front's counts come from one frontFigures() sum, while the requests in flight and the body
// budget are read from `api` as each line runs, so figures of one scrape can be a moment apart.
// Those read from `api` cover just the ServingState passed in.
void addFront(Registry& registry, const http::ServingState& api) {
  const FrontFigures front = frontFigures();
  auto& requests = counter(registry, "quillmere_http_requests_total",
                           "Requests answered, by route of the route table and status code.");
  // Add() with labels already present returns the existing series, so if two routes had the same
  // path their counts would add up under it.
  for (const auto& [route, code, count] : front.requests) {
    requests.Add({{"route", route}, {"code", code}}).Increment(static_cast<double>(count));
  }
  auto& durations = histogram(registry, "quillmere_http_request_duration_seconds",
                              "Time from a request's arrival to its reply's end, by route.");
  for (const auto& [route, nanoseconds] : front.durations) {
    addHistogram(durations, {{"route", route}}, nanoseconds, 1e-9);
  }
  gauge(registry, "quillmere_http_requests_in_flight", "Requests being answered.")
      .Add({})
      .Set(static_cast<double>(api.requestsInFlight.load()));
  gauge(registry, "quillmere_http_connections_open", "Client connections open, parked or not.")
      .Add({})
      .Set(static_cast<double>(front.connectionsOpen));
  gauge(registry, "quillmere_http_connections_parked",
        "Keep-alive connections waiting quietly for their next request.")
      .Add({})
      .Set(static_cast<double>(front.connectionsParked));
  auto& refusals = counter(registry, "quillmere_http_refusals_total",
                           "Requests refused before any route: malformed (400), body too large "
                           "(413), head too large (431).");
  // Set even at zero, so the three refusal series exist from the first scrape on; the request
  // series above appear once their pair has been counted.
  refusals.Add({{"code", "400"}}).Increment(static_cast<double>(front.refused400));
  refusals.Add({{"code", "413"}}).Increment(static_cast<double>(front.refused413));
  refusals.Add({{"code", "431"}}).Increment(static_cast<double>(front.refused431));
  counter(registry, "quillmere_http_idle_cuts_total",
          "Connections closed because no byte moved for the idle limit.")
      .Add({})
      .Increment(static_cast<double>(front.idleCuts));
  gauge(registry, "quillmere_body_budget_capacity_bytes",
        "Memory that request bodies may hold at once.")
      .Add({})
      .Set(static_cast<double>(api.bodyBudget.capacity()));
  gauge(registry, "quillmere_body_budget_granted_bytes", "Memory held by request bodies now.")
      .Add({})
      .Set(static_cast<double>(api.bodyBudget.held()));
  gauge(registry, "quillmere_body_budget_waiting_requests",
        "Requests waiting for their body's share of the budget.")
      .Add({})
      .Set(static_cast<double>(api.bodyBudget.waiting()));
}

// One figures() call supplies all the hashing series, so the gauges and totals here come from the
// same copy.
void addHashing(Registry& registry) {
  const OffloadFigures hashing = credentials::hashPool().figures();
  gauge(registry, "quillmere_hashing_queued", "Password hashes waiting for a hashing thread.")
      .Add({})
      .Set(static_cast<double>(hashing.queued));
  gauge(registry, "quillmere_hashing_running", "Password hashes being computed.")
      .Add({})
      .Set(static_cast<double>(hashing.running));
  counter(registry, "quillmere_hashing_completed_total", "Password hashes computed (scrypt runs).")
      .Add({})
      .Increment(static_cast<double>(hashing.ran));
  counter(registry, "quillmere_hashing_skipped_total",
          "Password hashes dropped unrun because their client left or the server stopped.")
      .Add({})
      .Increment(static_cast<double>(hashing.dropped));
  addHistogram(histogram(registry, "quillmere_hashing_wait_seconds",
                         "Time a password hash waited for a hashing thread."),
               {}, hashing.waitNanoseconds, 1e-9);
}

// Figures common to both engines come first, then those of the engine in use. `writes` refers to
// live figures that are loaded one by one, so a write finishing during the scrape may show in one
// series and not yet in another.
void addStorage(Registry& registry) {
  storage::Store& store = storage::store();
  const storage::WriteFigures& writes = storage::writeFigures();
  counter(registry, "quillmere_storage_write_batches_total",
          "Write transactions committed or failed (a batch of the SQLite writer, a PostgreSQL "
          "write).")
      .Add({})
      .Increment(static_cast<double>(writes.batches.load()));
  counter(registry, "quillmere_storage_write_failures_total", "Writes that failed.")
      .Add({})
      .Increment(static_cast<double>(writes.failedWrites.load()));
  addHistogram(
      histogram(registry, "quillmere_storage_write_batch_size", "Writes per write transaction."),
      {}, writes.batchSize.snapshot(), 1.0);
  addHistogram(histogram(registry, "quillmere_storage_commit_duration_seconds",
                         "Time a write transaction took, up to its commit."),
               {}, writes.commitNanoseconds.snapshot(), 1e-9);
  // An engine not named "sqlite" is taken for PostgreSQL. The pool is asked for its figures only
  // then; under SQLite an empty PoolFigures fills the variable and is not read for any series.
  const bool sqlite = store.engineName() == "sqlite";
  const storage::PoolFigures pool = sqlite ? storage::PoolFigures() : store.poolFigures();
  gauge(registry, "quillmere_storage_writes_queued",
        "Writes waiting for their turn: for the SQLite writer's next batch, for a PostgreSQL "
        "connection.")
      .Add({})
      .Set(static_cast<double>(sqlite ? writes.queuedWrites.load(std::memory_order_relaxed)
                                      : pool.writesWaiting));
  if (sqlite) {
    gauge(registry, "quillmere_sqlite_batch_writes",
          "Writes in the batch that the SQLite writer runs now.")
        .Add({})
        .Set(static_cast<double>(writes.batchWrites.load(std::memory_order_relaxed)));
    gauge(registry, "quillmere_sqlite_search_unindexed_notes",
          "Notes the search indexes do not hold yet (new, changed or removed since the writer "
          "last fed them), which searches read themselves.")
        .Add({})
        .Set(static_cast<double>(writes.unindexedNotes.load(std::memory_order_relaxed)));
    counter(registry, "quillmere_sqlite_wal_frames_total",
            "Frames that commits added to the write-ahead log.")
        .Add({})
        .Increment(static_cast<double>(writes.walFrames.load()));
    counter(registry, "quillmere_sqlite_checkpoints_total",
            "Checkpoints of the write-ahead log run by this process.")
        .Add({})
        .Increment(static_cast<double>(writes.checkpoints.load()));
    // Under SQLite the connection series below are left out altogether rather than shown as zero,
    // just as PostgreSQL leaves out the batch, index and log series above.
    return;
  }
  gauge(registry, "quillmere_postgres_connections_in_use", "Connections leased to operations.")
      .Add({})
      .Set(static_cast<double>(pool.inUse));
  gauge(registry, "quillmere_postgres_connections_idle", "Connections free for the next operation.")
      .Add({})
      .Set(static_cast<double>(pool.idle));
  gauge(registry, "quillmere_postgres_connection_waiters", "Operations waiting for a connection.")
      .Add({})
      .Set(static_cast<double>(pool.waiting));
  counter(registry, "quillmere_postgres_connection_waits_total",
          "Operations that had to wait for a connection.")
      .Add({})
      .Increment(static_cast<double>(pool.waits));
  addHistogram(histogram(registry, "quillmere_postgres_connection_wait_seconds",
                         "Time an operation waited for a connection."),
               {}, pool.waitNanoseconds, 1e-9);
  counter(registry, "quillmere_postgres_reconnects_total",
          "Sessions opened again after the first (the connection broke or the server hung up).")
      .Add({})
      .Increment(static_cast<double>(pool.reopens));
}

void addInternalErrors(Registry& registry) {
  auto& errors = counter(registry, "quillmere_internal_errors_total",
                         "Internal-error replies, by the error code they named.");
  // One series per error code that internalErrorCounts() lists; the code is the only label.
  for (const auto& [code, count] : api::internalErrorCounts()) {
    errors.Add({{"code", code}}).Increment(static_cast<double>(count));
  }
}

// Reads to the end of the stream instead of asking for the size first, because files in /proc
// report a size of 0. A file that cannot be opened gives an empty string.
std::string readWhole(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The standard process figures, from /proc.
void addProcess(Registry& registry) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // /proc/self/stat: the fields after the command's closing parenthesis, from field 3 on.
  const std::string stat = readWhole("/proc/self/stat");
  // The command name may itself hold spaces and parentheses, so the last ')' marks its end;
  // splitting the whole line at spaces would shift the later fields. The 2 skips the parenthesis
  // and the space after it.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> field(std::istream_iterator<std::string>(fields), {});
  // Field 3 is at index 0, so field 14 is read from index 11. A number past the last field gives
  // 0.
  auto at = [&field](size_t number) {  // field numbers as proc(5) gives them
    return number - 3 < field.size() ? std::stod(field[number - 3]) : 0.0;
  };
  // Fields 14 and 15 are user and system time in clock ticks: 250 and 50 at 100 ticks a second
  // make 3 seconds.
  counter(registry, "process_cpu_seconds_total", "User and system CPU time spent in seconds.")
      .Add({})
      .Increment((at(14) + at(15)) / ticks);
  gauge(registry, "process_virtual_memory_bytes", "Virtual memory size in bytes.")
      .Add({})
      .Set(at(23));
  // Field 24 counts pages, unlike field 23, which is in bytes already: 5000 pages of 4096 bytes
  // are 20480000 bytes.
  gauge(registry, "process_resident_memory_bytes", "Resident memory size in bytes.")
      .Add({})
      .Set(at(24) * page);
  double bootSeconds = 0;
  std::istringstream lines(readWhole("/proc/stat"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("btime ")) bootSeconds = std::stod(line.substr(6));
  }
  // Field 22 is the start in ticks since boot, so the boot time from the "btime" line is added to
  // get epoch time: 1700000000 and 12345 ticks at 100 a second give 1700000123.45.
  gauge(registry, "process_start_time_seconds",
        "Start time of the process since unix epoch in seconds.")
      .Add({})
      .Set(bootSeconds + at(22) / ticks);
  double open = 0;
  // Each descriptor is one entry named by its number; "." and ".." are skipped. Listing opens a
  // descriptor too, so a process with 10 open sees 11 entries and reports 10. If the directory
  // cannot be opened, the gauge shows 0.
  if (DIR* descriptors = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(descriptors)) {
      if (entry->d_name[0] != '.') ++open;
    }
    closedir(descriptors);
    --open;  // the directory's own
  }
  gauge(registry, "process_open_fds", "Number of open file descriptors.").Add({}).Set(open);
  // The soft limit, the one that applies to the process now. If it cannot be read, the series is
  // left out.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0) {
    gauge(registry, "process_max_fds", "Maximum number of open file descriptors.")
        .Add({})
        .Set(static_cast<double>(files.rlim_cur));
  }
}

}  // namespace

// The registry is local, so calls running at the same time do not share one. Collect() copies what
// is registered at that moment, so a new add function has to be called before it.
std::string exposition(const http::ServingState& api) {
  Registry registry;
  // The facts are in the labels; the value is a constant 1, the usual form for an info metric.
  gauge(registry, "quillmere_build_info", "The version of the server, and its storage engine.")
      .Add({{"version", QUILLMERE_VERSION}, {"engine", std::string(storage::store().engineName())}})
      .Set(1);
  addFront(registry, api);
  addHashing(registry);
  addStorage(registry);
  addInternalErrors(registry);
  addProcess(registry);
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, registry.Collect());
  return text.str();
}

}  // namespace qm::metrics
