#include "server/parking_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/execution_context.hpp>
#include <cstddef>
#include <new>

namespace qm::http {

namespace asio = boost::asio;

namespace {

// Memory in whole pages of its own, mapped for each allocation and unmapped when it is freed:
// the pools of parked connections take their chunks from it, so that no chunk shares a page
// with the memory of serving, nor keeps one of its pages from going back to the system.
class PageMemory final : public std::pmr::memory_resource {
 private:
  static size_t pages(size_t bytes) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
  }
  void* do_allocate(size_t bytes, size_t alignment) override {
    if (alignment > static_cast<size_t>(sysconf(_SC_PAGESIZE))) throw std::bad_alloc();
    void* memory =
        mmap(nullptr, pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return memory;
  }
  void do_deallocate(void* memory, size_t bytes, size_t) override { munmap(memory, pages(bytes)); }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

PageMemory& pageMemory() {
  static PageMemory memory;
  return memory;
}

// Memory for the parked connections of one io_context, in chunks of its own apart from the
// memory that serving churns through: what serving frees then lies in whole pages, which can
// go back to the system, instead of pages that some parked connection's few bytes keep. The
// chunks stay small (a few dozen connections each), so that a pool holds little beyond what
// its connections use, and stay the context's until it goes: the most connections ever
// parked on it at once. The context's own thread alone uses it; the context destroys what
// waits on it (parked connections among them) before its services go.
class ParkingMemory final : public asio::execution_context::service {
 public:
  using key_type = ParkingMemory;
  static inline asio::execution_context::id id;

  explicit ParkingMemory(asio::execution_context& context)
      : service(context),
        pool_(std::pmr::pool_options{kBlocksPerChunk, kLargestBlock}, &pageMemory()) {}

  static std::pmr::memory_resource& of(const asio::any_io_executor& executor) {
    return asio::use_service<ParkingMemory>(asio::query(executor, asio::execution::context)).pool_;
  }

 private:
  static constexpr size_t kBlocksPerChunk = 64;
  static constexpr size_t kLargestBlock = 512;
  void shutdown() override {}
  std::pmr::unsynchronized_pool_resource pool_;
};

}  // namespace

std::pmr::memory_resource& parkingMemory(const asio::any_io_executor& executor) {
  return ParkingMemory::of(executor);
}

}  // namespace qm::http
