// Test threads whose join waits a bounded time.
//
// A test that joins a thread which never ends would hang until ctest's
// time-out and say nothing. kel_test::Thread is a std::thread whose join()
// gives up after a bound of real time: the thread still uses the test's
// objects, so the test cannot go on, and the test program ends at once,
// naming the test and the place of the join that waited.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kel_test {

// How long a join or a future may take before the test gives up on it. Long
// enough for a loaded machine under a sanitizer; a thread that should have
// ended is seen within it, never after ctest's time-out.
inline constexpr std::chrono::seconds kJoinBound{60};

// Ends the test program: what it waited for did not end within bound.
[[noreturn]] inline void stop_waiting(const std::source_location& at, std::chrono::seconds bound) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::fprintf(stderr, "%s%s%s: %s:%u: the thread or call awaited here did not end within %lld s; the test cannot go on\n",
               test ? test->test_suite_name() : "", test ? "." : "", test ? test->name() : "(no test)",
               at.file_name(), static_cast<unsigned>(at.line()), static_cast<long long>(bound.count()));
  std::fflush(stderr);
  std::_Exit(1);
}

class Thread {
 public:
  Thread() = default;
  // Runs fn(args...) on a new thread, as std::thread does.
  template <class F, class... A, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Thread>>>
  explicit Thread(F&& fn, A&&... args) : end_(std::make_shared<End>()) {
    t_ = std::thread([end = end_, fn = std::decay_t<F>(std::forward<F>(fn)),
                      args = std::make_tuple(std::decay_t<A>(std::forward<A>(args))...)]() mutable {
      Marker mark{*end};
      std::apply(fn, std::move(args));
    });
  }
  // A thread that start (a wrapper of platform::start_thread, say) makes to
  // run fn(args...).
  template <class Start, class F, class... A>
  static Thread made_by(Start&& start, F fn, A&&... args) {
    Thread t;
    t.end_ = std::make_shared<End>();
    t.t_ = start(
        [end = t.end_, fn = std::move(fn)](auto&&... a) mutable {
          Marker mark{*end};
          fn(std::forward<decltype(a)>(a)...);
        },
        std::forward<A>(args)...);
    return t;
  }
  Thread(Thread&&) = default;
  Thread& operator=(Thread&&) = default;
  ~Thread() {
    if (joinable()) join();
  }

  bool joinable() const { return t_.joinable(); }
  std::thread::native_handle_type native_handle() { return t_.native_handle(); }
  std::thread::id get_id() const { return t_.get_id(); }

  // Joins the thread once it has ended; ends the test program when it has
  // not within bound.
  void join(std::chrono::seconds bound = kJoinBound, std::source_location at = std::source_location::current()) {
    {
      std::unique_lock<std::mutex> lk(end_->mu);
      if (!end_->cv.wait_for(lk, bound, [this] { return end_->ended; })) stop_waiting(at, bound);
    }
    t_.join();
  }

 private:
  struct End {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  // Marks the end when the body returns or throws.
  struct Marker {
    End& end;
    ~Marker() {
      std::lock_guard<std::mutex> g(end.mu);
      end.ended = true;
      end.cv.notify_all();
    }
  };
  std::shared_ptr<End> end_;
  std::thread t_;
};

// The result of an asynchronous call, once it has one; ends the test program
// when it has none within bound.
template <class T>
T got(std::future<T>& f, std::chrono::seconds bound = kJoinBound,
      std::source_location at = std::source_location::current()) {
  if (f.wait_for(bound) != std::future_status::ready) stop_waiting(at, bound);
  return f.get();
}

}  // namespace kel_test
