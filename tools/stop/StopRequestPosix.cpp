#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <utility>

#include "StopRequest.h"

namespace zor::tools {

struct StopRequest::Waiter {
  sigset_t signals;
  std::function<void()> onStop;
  std::atomic<bool> closing{false};
  std::thread thread;
};

StopRequest::StopRequest(std::function<void()> onStop) : _pWaiter(new Waiter) {
  _pWaiter->onStop = std::move(onStop);
  // Blocked here, the signals stay blocked in every thread started later (the notification
  // library's among them), so only the waiter below receives them.
  sigemptyset(&_pWaiter->signals);
  sigaddset(&_pWaiter->signals, SIGINT);
  sigaddset(&_pWaiter->signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &_pWaiter->signals, nullptr);
  _pWaiter->thread = std::thread([waiter = _pWaiter] {
    int received = 0;
    sigwait(&waiter->signals, &received);
    if (!waiter->closing) waiter->onStop();
  });
}

StopRequest::~StopRequest() {
  _pWaiter->closing = true;
  // Ends the wait when no signal came: a signal sent to the waiter alone, blocked there, is what
  // sigwait takes. One that did come has already ended it, and this one is dropped with the
  // thread.
  pthread_kill(_pWaiter->thread.native_handle(), SIGTERM);
  _pWaiter->thread.join();
  delete _pWaiter;
}

}  // namespace zor::tools
