// What the sessions share on the I/O thread: the options, the book, the log, the routes, the
// timers, every session for the shutdown, and the open event streams with the state they are sent.
#pragma once

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Documents.h"
#include "Routes.h"
#include "ServerLog.h"
#include "SocketTypes.h"
#include "SubscriptionBook.h"
#include "Ticks.h"

namespace zor::devserver::sockets {

// Anything the shutdown must be able to close.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Close() = 0;  // orderly
  virtual void Abort() = 0;  // at once
};

// An open event stream: takes the state to send, as an event.
class StateStream {
 public:
  virtual ~StateStream() = default;
  virtual void Push(std::shared_ptr<const std::string> event) = 0;
};

// What the sessions need of the transport, on the I/O thread.
struct SessionContext {
  SessionContext(const ServerOptions& o, SubscriptionBook& b, const ServerLog& l,
                 net::io_context& io)
      : options(o), book(b), log(l), ioc(io), ticks(io, TickFor(o)) {}

  const ServerOptions& options;
  SubscriptionBook& book;
  const ServerLog& log;
  const Routes* routes = nullptr;
  net::io_context& ioc;
  Ticks ticks;
  std::vector<std::weak_ptr<Closable>> tracked;  // every session, for the shutdown
  std::size_t trackedLive = 0;  // how many were still open when `tracked` was last pruned
  std::vector<std::weak_ptr<StateStream>> streams;  // the open event streams
  std::atomic<std::size_t> streamCount{0};          // streams' size, for other threads
  // Changes of the book, counted from any thread; the state event last made, and the count it
  // was made at (it holds at least those changes), shared by every stream it goes to.
  std::atomic<std::uint64_t> stateChanges{0};
  std::shared_ptr<const std::string> stateEvent;
  std::uint64_t stateEventChanges = 0;

  // The state as an event: the one last made while the book has not changed since, so that
  // consoles opened together or pushed to together cost one document.
  std::shared_ptr<const std::string> StateEventNow() {
    const std::uint64_t changes = stateChanges.load();
    if (!stateEvent || stateEventChanges != changes) {
      stateEvent = std::make_shared<const std::string>(StateEvent(book.StateJson()));
      stateEventChanges = changes;
    }
    return stateEvent;
  }

  // Pruned once it has doubled since it was last, so that tracking costs the same whatever the
  // number of connections.
  void Track(const std::shared_ptr<Closable>& c) {
    if (tracked.size() >= 2 * trackedLive + 16) {
      tracked.erase(std::remove_if(tracked.begin(), tracked.end(),
                                   [](const std::weak_ptr<Closable>& w) { return w.expired(); }),
                    tracked.end());
      trackedLive = tracked.size();
    }
    tracked.push_back(c);
  }

  // A session's connection ended and the book keeps it until `at`: the book is looked at then,
  // so that the state shows it gone within a tick even when nothing else happens. One look
  // waits at a time, for the soonest.
  void SweepExpiredAfter(Clock::time_point at) {
    if (expirySweep && *expirySweep <= at) return;
    expirySweep = at;
    ticks.After(at, [this, at] {
      if (expirySweep != at) return;  // a sooner one took its place
      expirySweep.reset();
      if (const auto next = book.ForgetExpired()) SweepExpiredAfter(*next);
    });
  }
  std::optional<Clock::time_point> expirySweep;  // when the waiting look is for

  // The streams still open, the expired ones forgotten.
  std::vector<std::shared_ptr<StateStream>> OpenStreams() {
    std::vector<std::shared_ptr<StateStream>> open;
    for (const auto& weak : streams) {
      if (auto stream = weak.lock()) open.push_back(std::move(stream));
    }
    streams.assign(open.begin(), open.end());
    streamCount = streams.size();
    return open;
  }

  void AddStream(const std::shared_ptr<StateStream>& stream) {
    OpenStreams();
    streams.push_back(stream);
    streamCount = streams.size();
  }
};

// "A.B.C.D:PORT" or "[V6]:PORT", from the address the accept gave. Made at every connect, so IPv4,
// the usual case, is formatted by hand.
inline std::string AddressText(const tcp::endpoint& remote) {
  const auto append = [](std::string& out, unsigned value) {
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
  };
  std::string text;
  if (remote.address().is_v4()) {
    text.reserve(21);
    const auto bytes = remote.address().to_v4().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) text += '.';
      append(text, bytes[i]);
    }
  } else {
    text = "[" + remote.address().to_string() + "]";
  }
  text += ':';
  append(text, remote.port());
  return text;
}

}  // namespace zor::devserver::sockets
