// The development server's book of who is there: the connected clients (what their hello said,
// where they connect from, since when, and the way to their socket), their sessions (the
// notifications numbered for each and kept for a resume, also while its connection is down), the
// subscriptions of users to tokens per platform, and the last notifications published with how
// many clients each reached. It decides who a notification goes to and which number it gets; the
// sockets are not its business.
//
// Every member function may be called from any thread. Numbered frames are handed to the links
// under the book's lock, so that each link gets them in the order of their numbers whichever
// threads publish; a link's Deliver never blocks nor calls back into the book. The change hook is
// called after the lock is let go.
#pragma once

#include <ZORMutex.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DevServer.h"
#include "Documents.h"

namespace zor::devserver {

// The way to one connected client: takes a frame to send. Called on any thread, neither call may
// block; the frames given to one link go out in the order given.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  virtual void Deliver(std::shared_ptr<const std::string> frame, bool binary) = 0;
  // Sends NumberedFrame(*notification, seq) as one text frame. The frame is shared by every client
  // it is published to; the link adds the number as it sends it.
  virtual void DeliverNumbered(std::shared_ptr<const std::string> notification,
                               std::uint64_t seq) = 0;
  // Ends the connection at once, without a close frame. The book has already let go of the
  // client, and keeps its session; `why` is for the log.
  virtual void Cut(std::string why) = 0;
};

// What each session keeps for a resume, and all of them together.
struct HistoryLimits {
  std::size_t maxCount = 10000;               // the last this many notifications
  std::size_t maxBytes = 64 * 1024 * 1024;    // and at most this many bytes of their frames
  std::chrono::milliseconds keepFor{120000};  // after its connection ended without a resume
  // What every session keeps, together: each frame counted once however many sessions keep it
  // (a notification published to many is one frame shared by all of them), with the book's
  // bookkeeping (SubscriptionBook::kFrameCost, kEntryCost). Past it the oldest frames go first,
  // from every session that keeps them.
  std::size_t totalMaxBytes = std::size_t{512} * 1024 * 1024;
  // A client's send queue (ServerOptions::maxQueueBytes): a kept frame larger than it can never
  // be sent, and would get the client cut at every resume, so a resume that would replay one is
  // refused.
  std::size_t replayFrameMaxBytes = SIZE_MAX;
};

// How a client came to be in the book.
struct Joined {
  std::uint64_t id = 0;  // the client's
  std::string session;
  // What a resume of the session must present: only the client that began it learns it (in its
  // "ready"); the state never shows it.
  std::string secret;
  bool resumed = false;
  // The resume left kept notifications to send: the link asks for them (ContinueReplay).
  bool replaying = false;
};

class SubscriptionBook {
 public:
  // How many published notifications the book remembers, and how much of each payload.
  static constexpr std::size_t kPublishedKept = 100;
  static constexpr std::size_t kPayloadKept = 1000;
  // Sessions waiting for a resume, past which the one down longest is forgotten: a client that
  // reconnects without resuming leaves one behind each time, and each keeps its history.
  static constexpr std::size_t kDroppedSessionsKept = 1000;
  // What a kept frame costs besides its bytes, once (its record, its shared string), and what
  // each session that keeps it costs (its entry): counted against HistoryLimits::totalMaxBytes,
  // so that many small frames kept by many sessions are bounded too.
  static constexpr std::size_t kFrameCost = 160;
  static constexpr std::size_t kEntryCost = 32;

  explicit SubscriptionBook(HistoryLimits limits = {});

  // Called after each change of the clients, the subscriptions or the published notifications,
  // on the thread that made it, without the book's lock. Set before the first change.
  void OnChange(std::function<void()> hook);

  // A client whose hello was accepted; its id is set here (from 1 up). It resumes the session
  // `resume` names when the book knows it, the resume presents the session's secret, the user
  // and platform identifier are the session's and every notification after `resume->seq` is
  // still kept; otherwise it begins a new session, and the session named is left as it was (its
  // client, if connected, stays connected). The link gets `ready(joined)` first; on a resume
  // with notifications to replay (`replaying`), it asks for them with ContinueReplay, and gets
  // what is published meanwhile after them, in order. A session resumed while attached to
  // another client takes it over: that client leaves the book and its link is cut.
  Joined Join(std::shared_ptr<ClientLink> link, ClientInfo info,
              const std::optional<ResumeRequest>& resume,
              const std::function<std::string(const Joined&)>& ready);
  // Join without a resume, ignoring what the link is sent first.
  std::uint64_t Add(std::shared_ptr<ClientLink> link, ClientInfo info);

  enum class Replay {
    more,  // handed over; more to come
    wait,  // nothing handed over: the next one is larger than `room`
    done,  // everything kept has been handed over: what is published from now on goes to the
           // link as it comes (also the answer for a client no longer replaying or in the book)
    lost,  // the session no longer keeps the next one (the limits dropped it meanwhile): the
           // client has missed it, and must be cut
  };
  // A replaying client's next kept notifications, handed to its link in order: at most
  // `maxCount` of them and `maxBytes` of their frames, and at least one when it fits in `room`
  // (what the client's send queue has left). A replay is streamed this way as the client's send
  // queue drains, so that one larger than the queue goes out whole.
  Replay ContinueReplay(std::uint64_t id, std::size_t maxCount, std::size_t maxBytes,
                        std::size_t room);

  enum class Ending {
    dropped,        // the session waits for a resume
    closedCleanly,  // the client closed with code 1000: the session ends
  };
  // The client's connection ended. Nothing happens when the client has left the book already
  // (its session resumed elsewhere, or cut by DropAll).
  void Remove(std::uint64_t id, Ending ending);
  // Takes every client out of the book and cuts its link; their sessions wait for a resume.
  // Returns how many clients there were.
  std::size_t DropAll();
  // Forgets every client and session (the server stops); the subscriptions and the log stay.
  void RemoveAll();
  // Forgets the sessions whose connection ended longer ago than the limits keep them for (which
  // no resume or publish sees any more either), so that the state shows them gone. Returns when
  // the next of those still kept expires, if any connection is down.
  std::optional<std::chrono::steady_clock::time_point> ForgetExpired();

  // Applies the changes in order; returns how many users the tokens touched now have.
  std::size_t Apply(const std::vector<SubscriptionChange>& changes);

  // Numbers `frame` (a notification frame) in every session the request names (see
  // PublishRequest), keeps it in each session's history, gives it to the sessions' connected
  // clients and returns how many those are; the notification goes into the log.
  std::size_t Publish(const PublishRequest& request, std::shared_ptr<const std::string> frame);
  // Gives `data` to every client, outside the log; returns how many.
  std::size_t SendToAll(std::shared_ptr<const std::string> data, bool binary);

  std::vector<ClientInfo> Clients() const;
  std::uint64_t HellosAccepted() const;
  bool WaitForClients(std::size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForHellos(std::uint64_t count, std::chrono::milliseconds timeout) const;

  // {"clients":[...],"hellosAccepted":N,"published":[...],"sessions":[...],"subscriptions":[...]}
  // (docs/protocol.md has its members).
  std::string StateJson() const;

 private:
  struct Client {
    std::shared_ptr<ClientLink> link;
    ClientInfo info;
  };
  // A frame some session keeps, once however many keep it.
  struct Held {
    std::shared_ptr<const std::string> frame;  // without its number
    std::uint64_t order = 0;                   // its place among those published, from 1 up
    std::size_t holders = 0;                   // the sessions that keep it
  };
  using HeldFrames = std::list<Held>;  // oldest first
  struct Kept {
    std::uint64_t seq = 0;
    HeldFrames::iterator held;
    std::size_t bytes = 0;  // of the frame with its number
  };
  struct Session {
    std::uint64_t began = 0;  // the order sessions are listed in
    std::string user;
    std::string platformID;
    std::uint64_t client = 0;  // the attached client's id; 0 while its connection is down
    std::chrono::steady_clock::time_point droppedAt;    // while down: since when
    std::chrono::system_clock::time_point droppedWall;  // the same, for the state
    std::uint64_t lastSeq = 0;
    // The last notifications, oldest first: their numbers follow one another, as every one is
    // kept and the limits drop the oldest only.
    std::deque<Kept> kept;
    std::size_t keptBytes = 0;  // the frames' with their numbers
    std::string secret;         // what a resume must present
    // While its client has not been handed everything kept yet: the last seq handed over.
    // Meanwhile what is published is kept only, and reaches the client through the replay.
    bool replaying = false;
    std::uint64_t replayed = 0;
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
  bool Expired(const Session& session, std::chrono::steady_clock::time_point now) const;
  // A new session's name, 128 random bits in hexadecimal, and its secret (256 bits) in *secret:
  // one draw from the system's generator for both.
  std::string NewSessionId(std::string* secret) ZOR_REQUIRES(_Mu);
  // The session's oldest kept notification goes.
  void DropOldestLocked(Session& session) ZOR_REQUIRES(_Mu);
  // The session goes, with what it keeps; the next one.
  std::map<std::string, Session>::iterator ForgetLocked(std::map<std::string, Session>::iterator it)
      ZOR_REQUIRES(_Mu);
  // One of the frame's holders lets go of it.
  void ReleaseLocked(HeldFrames::iterator held) ZOR_REQUIRES(_Mu);
  // Drops the oldest frames, from every session that keeps them, while all kept frames together
  // are more than the limit.
  void BoundTotalLocked() ZOR_REQUIRES(_Mu);
  // Takes the client out of _Clients and marks its session down; its link.
  std::shared_ptr<ClientLink> DetachLocked(std::uint64_t id) ZOR_REQUIRES(_Mu);
  // Forgets the sessions down longest while more than kDroppedSessionsKept are down.
  void BoundDroppedLocked() ZOR_REQUIRES(_Mu);

  const HistoryLimits _Limits;
  mutable Mutex _Mu;
  mutable std::condition_variable _ClientsChanged;
  std::function<void()> _Hook;  // set before the first change, then only read
  std::map<std::uint64_t, Client> _Clients ZOR_GUARDED_BY(_Mu);
  std::map<std::string, Session> _Sessions ZOR_GUARDED_BY(_Mu);
  std::uint64_t _SessionsBegun ZOR_GUARDED_BY(_Mu) = 0;
  std::size_t _SessionsDown ZOR_GUARDED_BY(_Mu) = 0;  // those of _Sessions with no client
  HeldFrames _Held ZOR_GUARDED_BY(_Mu);
  // _Held's frames, each with kFrameCost, and kEntryCost for each session keeping one.
  std::size_t _KeptCost ZOR_GUARDED_BY(_Mu) = 0;
  std::uint64_t _HeldOrder ZOR_GUARDED_BY(_Mu) = 0;
  Subscriptions _Subscriptions ZOR_GUARDED_BY(_Mu);
  std::deque<Published> _Published ZOR_GUARDED_BY(_Mu);
  std::uint64_t _NextId ZOR_GUARDED_BY(_Mu) = 1;
  std::uint64_t _Hellos ZOR_GUARDED_BY(_Mu) = 0;
};

}  // namespace zor::devserver
