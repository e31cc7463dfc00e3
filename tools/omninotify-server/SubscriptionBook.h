// The development server's book of who is there: the connected clients (what their hello said,
// where they connect from, since when, and the way to their socket), the subscriptions of users to
// tokens per platform, and the last notifications published with how many clients each reached.
// It decides who a notification goes to; the sockets are not its business.
//
// Every member function may be called from any thread. The lock is held only for the book's own
// work: frames are handed to the clients' links, and the change hook is called, after it is let go.
#pragma once

#include <ZORMutex.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DevServer.h"
#include "Documents.h"

namespace zor::devserver {

// The way to one connected client: takes a frame to send. Called on any thread, it must not
// block; the frames given to one link go out in the order given.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  virtual void Deliver(std::shared_ptr<const std::string> frame, bool binary) = 0;
};

class SubscriptionBook {
 public:
  // How many published notifications the book remembers, and how much of each payload.
  static constexpr std::size_t kPublishedKept = 100;
  static constexpr std::size_t kPayloadKept = 1000;

  // Called after each change of the clients, the subscriptions or the published notifications,
  // on the thread that made it, without the book's lock. Set before the first change.
  void OnChange(std::function<void()> hook);

  // A client whose hello was accepted; its id is set here (from 1 up) and returned.
  std::uint64_t Add(std::shared_ptr<ClientLink> link, ClientInfo info);
  void Remove(std::uint64_t id);
  // Forgets every client (the server stops); the subscriptions and the log stay.
  void RemoveAll();

  // Applies the changes in order; returns how many users the tokens touched now have.
  std::size_t Apply(const std::vector<SubscriptionChange>& changes);

  // Gives `frame` to every client the request names (see PublishRequest) and returns how many
  // those are; the notification goes into the log.
  std::size_t Publish(const PublishRequest& request, std::shared_ptr<const std::string> frame);
  // Gives `data` to every client, outside the log; returns how many.
  std::size_t SendToAll(std::shared_ptr<const std::string> data, bool binary);

  std::vector<ClientInfo> Clients() const;
  std::uint64_t HellosAccepted() const;
  bool WaitForClients(std::size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForHellos(std::uint64_t count, std::chrono::milliseconds timeout) const;

  // {"clients":[...],"subscriptions":[...],"hellosAccepted":N,"published":[...]}
  // (docs/protocol.md has its members).
  std::string StateJson() const;

 private:
  struct Client {
    std::shared_ptr<ClientLink> link;
    ClientInfo info;
  };
  struct Published {
    std::chrono::system_clock::time_point time;
    PublishRequest request;  // its payload cut to kPayloadKept bytes
    std::size_t payloadBytes = 0;
    std::size_t delivered = 0;
  };
  // (platformID, token) -> users
  using Subscriptions = std::map<std::pair<std::string, std::string>, std::set<std::string>>;

  void Changed() const;

  mutable Mutex _Mu;
  mutable std::condition_variable _ClientsChanged;
  std::function<void()> _Hook;  // set before the first change, then only read
  std::map<std::uint64_t, Client> _Clients ZOR_GUARDED_BY(_Mu);
  Subscriptions _Subscriptions ZOR_GUARDED_BY(_Mu);
  std::deque<Published> _Published ZOR_GUARDED_BY(_Mu);
  std::uint64_t _NextId ZOR_GUARDED_BY(_Mu) = 1;
  std::uint64_t _Hellos ZOR_GUARDED_BY(_Mu) = 0;
};

}  // namespace zor::devserver
