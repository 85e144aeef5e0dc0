#include "storage/postgres/pool.h"

#include "ground/cpu.h"

namespace qm::storage::postgres {
namespace {

size_t sizeOrCpus(size_t size) { return size > 0 ? size : usableCpuCount(); }

}  // namespace

Pool::Pool(std::string url, size_t size, std::chrono::milliseconds timeout)
    : workers_(sizeOrCpus(size)) {
  const size_t count = sizeOrCpus(size);
  const auto hosts = std::make_shared<const Hosts>(std::move(url), timeout);
  connections_.reserve(count);
  idle_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    connections_.push_back(std::make_unique<Connection>(hosts));
    idle_.push_back(connections_.back().get());
  }
}

Pool::~Pool() { workers_.stop(); }

Status Pool::open() {
  // Every connection leased at once, so each is opened (not one of them again and again).
  std::vector<std::unique_ptr<Lease>> leases;
  for (size_t i = 0; i < connections_.size(); ++i) leases.push_back(std::make_unique<Lease>(*this));
  for (const std::unique_ptr<Lease>& lease : leases) {
    if (Status opened = lease->connection().open(); !opened.ok()) return opened;
  }
  return Status::Ok();
}

void Pool::closeIdle() {
  std::lock_guard lock(mutex_);
  for (Connection* connection : idle_) connection->close();
}

Pool::Lease::Lease(Pool& pool) : pool_(pool) {
  std::unique_lock lock(pool_.mutex_);
  pool_.returned_.wait(lock, [this] { return !pool_.idle_.empty(); });
  // The most recently returned connection first: it is the likeliest to be warm.
  connection_ = pool_.idle_.back();
  pool_.idle_.pop_back();
}

Pool::Lease::~Lease() {
  connection_->abandonTransaction();
  {
    std::lock_guard lock(pool_.mutex_);
    pool_.idle_.push_back(connection_);
  }
  pool_.returned_.notify_one();
}

namespace {
// Made once and never destroyed: a worker may still run when the process exits.
Pool* processPool = nullptr;
}  // namespace

void initPool(std::string url, size_t size, std::chrono::milliseconds timeout) {
  processPool = new Pool(std::move(url), size, timeout);
}

bool havePool() { return processPool != nullptr; }

Pool& pool() { return *processPool; }

}  // namespace qm::storage::postgres
