// GoogleTest's customisation point, for the Windows test build only (it comes
// first on the include path there). mingw-w64's win32 thread model has no
// std::mutex or std::condition_variable, which GoogleTest's Notification
// uses; this one waits on an atomic flag instead. GoogleTest needs it only
// to start its own helper threads.
#ifndef VMR_GTEST_WIN32_CUSTOM_PORT_H
#define VMR_GTEST_WIN32_CUSTOM_PORT_H

#include <atomic>

extern "C" __declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

// Lets a controller thread hold new threads until it notifies them.
class Notification {
 public:
  Notification() : notified_(false) {}
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Releases every waiting thread; called from the controller thread.
  void Notify() { notified_.store(true, std::memory_order_release); }

  // Blocks until Notify has been called.
  void WaitForNotification() {
    while (!notified_.load(std::memory_order_acquire)) Sleep(1);
  }

 private:
  std::atomic<bool> notified_;
};

}  // namespace internal
}  // namespace testing

#endif
