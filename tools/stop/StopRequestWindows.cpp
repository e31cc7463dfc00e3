// Windows stops a console program through its console control handlers, on a thread the system
// starts for each event; after CTRL_CLOSE_EVENT it ends the process once the handler returns
// (or after a few seconds), so the handler waits there, bounded, for the stop to be done.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <ZORMutex.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include "StopRequest.h"

namespace zor::tools {
namespace {

// What the console handler and the waiter share. The handler is a plain function, so it is
// process-wide, as StopRequest is.
zor::Mutex g_Mu;
std::condition_variable g_Changed;
bool g_Requested ZOR_GUARDED_BY(g_Mu) = false;
bool g_Closing ZOR_GUARDED_BY(g_Mu) = false;
bool g_Done ZOR_GUARDED_BY(g_Mu) = false;

// Windows allows about five seconds after a close event.
constexpr std::chrono::milliseconds kCloseGrace{4000};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      zor::Lock hold(g_Mu);
      g_Requested = true;
      g_Changed.notify_all();
      if (event == CTRL_CLOSE_EVENT) {
        hold.WaitFor(g_Changed, kCloseGrace,
                     []() ZOR_NO_THREAD_SAFETY_ANALYSIS { return g_Done || g_Closing; });
      }
      return TRUE;
    }
    default:
      // Log-off and shutdown reach services, not console programs; the default handler decides.
      return FALSE;
  }
}

}  // namespace

struct StopRequest::Waiter {
  std::function<void()> onStop;
  std::thread thread;
};

StopRequest::StopRequest(std::function<void()> onStop) : _pWaiter(new Waiter) {
  _pWaiter->onStop = std::move(onStop);
  {
    zor::Lock hold(g_Mu);
    g_Requested = false;
    g_Closing = false;
    g_Done = false;
  }
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
  _pWaiter->thread = std::thread([waiter = _pWaiter] {
    bool requested = false;
    {
      zor::Lock hold(g_Mu);
      hold.Wait(g_Changed, []() ZOR_NO_THREAD_SAFETY_ANALYSIS { return g_Requested || g_Closing; });
      requested = g_Requested && !g_Closing;
    }
    if (requested) waiter->onStop();
    zor::Lock hold(g_Mu);
    g_Done = true;
    g_Changed.notify_all();
  });
}

StopRequest::~StopRequest() {
  {
    zor::Lock hold(g_Mu);
    g_Closing = true;
  }
  g_Changed.notify_all();
  _pWaiter->thread.join();
  SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
  delete _pWaiter;
}

}  // namespace zor::tools
