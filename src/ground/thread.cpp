/*
 * Runs a callable on a pthread with a chosen stack size: the constructor hands it over on the
 * heap, runBody calls it, and join() or the destructor waits for it.
 */
#include "ground/thread.h"

#include <memory>
#include <system_error>
#include <utility>

namespace qm {
namespace {

void* runBody(void* argument) {
  // Destroys the callable and its captures on the new thread, before join() returns.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}

}  // namespace

SizedThread::SizedThread(size_t stackBytes, std::function<void()> body) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) {
    throw std::system_error(error, std::generic_category(), "pthread_attr_init");
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  int error = pthread_attr_setstacksize(&attributes, stackBytes);
  if (error == 0) error = pthread_create(&handle_, &attributes, runBody, owned.get());
  pthread_attr_destroy(&attributes);
  // `owned` still holds the callable here, so throwing frees it.
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
  owned.release();  // the thread owns it now
  joinable_ = true;
}

// Clearing the source's flag leaves one object to join the handle.
SizedThread::SizedThread(SizedThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

SizedThread::~SizedThread() { join(); }

void SizedThread::join() {
  // Joining a pthread twice is undefined, so repeated calls return here.
  if (!joinable_) return;
  pthread_join(handle_, nullptr);
  joinable_ = false;
}

}  // namespace qm
