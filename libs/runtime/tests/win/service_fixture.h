// A service that the tests run in this process: a thread plays the service process by
// calling service_process_t::go with run_as_service set, the service main registers the
// handler and reports running, and the handler stops on SERVICE_CONTROL_STOP and on the kill
// code (or stays stop-pending when asked to).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "runtime/win/service_process.h"
#include "win32/scm.h"

namespace kst_test {

struct test_service_t {
  static inline runtime::service_process_t* current = nullptr;
  static inline std::atomic<std::uint32_t> last_control{0};
  static inline std::atomic<bool> stop_slowly{false};

  static void handler(std::uint32_t code) {
    last_control = code;
    if (code == win32::SERVICE_CONTROL_STOP) {
      current->report_status(win32::SERVICE_STOP_PENDING);
      if (!stop_slowly) current->report_status(win32::SERVICE_STOPPED);
    } else if (code == runtime::service_process_t::kill_control) {
      current->report_status(win32::SERVICE_STOPPED);
    }
  }
  static void main(std::uint32_t, char**) {
    current->register_handler(handler);
    current->report_status(win32::SERVICE_RUNNING);
  }
};

// Runs the dispatcher of `service` on its own thread for as long as the object lives.
class service_host_t {
 public:
  explicit service_host_t(runtime::service_process_t& service) {
    test_service_t::current = &service;
    test_service_t::stop_slowly = false;
    service.run_as_service = true;
    thread_ = std::thread([this, &service] { result_ = service.go(test_service_t::main, 0, nullptr); });
  }
  ~service_host_t() { join(); }
  int join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::thread thread_;
  int result_ = -1;
};

inline std::uint32_t state_of(win32::SC_HANDLE service) {
  win32::SERVICE_STATUS status{};
  win32::QueryServiceStatus(service, &status);
  return status.dwCurrentState;
}

// Waits (at most two seconds) until the service reaches `state`.
inline bool reaches(win32::SC_HANDLE service, std::uint32_t state) {
  for (int i = 0; i < 200; ++i) {
    if (state_of(service) == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kst_test
