// Memory for the parked connections of one io_context (see connection.h), apart from the
// memory that serving churns through.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory_resource>

namespace qm::http {

// The parking pool of the executor's io_context: to be used on that context's own thread
// only, and only for what the context destroys before its services go (what waits on it,
// parked connections among them). Made at the first call on a context and kept until the
// context goes.
std::pmr::memory_resource& parkingMemory(const boost::asio::any_io_executor& executor);

}  // namespace qm::http
