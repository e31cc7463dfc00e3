/*
 * Numbers each published notification separately in every session it matches, keeps it there for a
 * resume, and hands it to the session's client if one is attached. A hello attaches a client to a
 * new or resumed session; a lost connection detaches it and starts the time after which the
 * session is forgotten. Frames sit once in a shared list, and sessions point into it with
 * iterators, so the holder counts, _KeptCost and _SessionsDown must change together with the
 * sessions under _Mu. Links are cut, waiters woken and the change hook called after that lock is
 * released.
 */
#include "SubscriptionBook.h"

#include <algorithm>

#include "SecureRandom.h"

namespace zor::devserver {
namespace {

// Milliseconds since the Unix epoch: what a browser's Date takes.
std::int64_t EpochMilliseconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

SubscriptionBook::SubscriptionBook(HistoryLimits limits) : _Limits(limits) {}

void SubscriptionBook::OnChange(std::function<void()> hook) {
  _Hook = std::move(hook);
}

// Callers reach this after the scope of their lock has closed, so the hook may call back into the
// book, for example to read its state.
void SubscriptionBook::Changed() const {
  if (_Hook) _Hook();
}

// A session with a client attached does not expire, whatever droppedAt still holds from an earlier
// disconnect. The comparison includes equality: at exactly droppedAt + keepFor, the time
// ForgetExpired returns, the session already counts as expired.
bool SubscriptionBook::Expired(const Session& session,
                               std::chrono::steady_clock::time_point now) const {
  return session.client == 0 && now - session.droppedAt >= _Limits.keepFor;
}

std::string SubscriptionBook::NewSessionId(std::string* secret) {
  // From the system's generator: a client that knows its own session learns nothing of another's.
  std::string id;
  // The first 32 hexadecimal digits are the name and the rest the secret. If the name is taken,
  // both are drawn again, so a secret is not carried over to another name.
  do {
    std::string drawn = SecureRandomHex(16 + 32);
    *secret = drawn.substr(32);
    drawn.resize(32);
    id = std::move(drawn);
  } while (_Sessions.count(id) != 0);
  return id;
}

void SubscriptionBook::ReleaseLocked(HeldFrames::iterator held) {
  // The frame's own cost is given back only with its last holder; each session's kEntryCost is the
  // caller's to subtract. Erasing from a std::list leaves the iterators that sessions hold to
  // other frames valid.
  if (--held->holders != 0) return;
  _KeptCost -= held->frame->size() + kFrameCost;
  _Held.erase(held);
}

// The session must keep at least one notification. keptBytes falls by the size with the number,
// while _KeptCost counts the shared frame without it, so the two are adjusted separately. The
// entry is popped last because `oldest` refers into the deque until then.
void SubscriptionBook::DropOldestLocked(Session& session) {
  const Kept& oldest = session.kept.front();
  session.keptBytes -= oldest.bytes;
  _KeptCost -= kEntryCost;
  ReleaseLocked(oldest.held);
  session.kept.pop_front();
}

// The one way a single session leaves the map: a session that is down must also leave
// _SessionsDown, and each kept frame must lose a holder. Use the returned iterator to go on, as
// the one passed in is no longer valid.
std::map<std::string, SubscriptionBook::Session>::iterator SubscriptionBook::ForgetLocked(
    std::map<std::string, Session>::iterator it) {
  if (it->second.client == 0) --_SessionsDown;
  for (const Kept& kept : it->second.kept) {
    _KeptCost -= kEntryCost;
    ReleaseLocked(kept.held);
  }
  return _Sessions.erase(it);
}

void SubscriptionBook::BoundTotalLocked() {
  if (_KeptCost <= _Limits.totalMaxBytes) return;
  // The oldest frames that must go for the rest to fit; each session keeps frames in the order
  // they were published, so those it keeps are at its front.
  std::size_t left = _KeptCost;
  // Works out how far to cut before touching any session. With a limit of 1000 and three frames of
  // 400 bytes, each kept by two sessions, one frame costs 400 + 160 + 2 * 32 = 624 and all of them
  // 1872. Dropping the first leaves 1248, dropping the second 624, so the third is the first to
  // stay. The sum is right only while `holders` counts nothing but sessions.
  auto firstStaying = _Held.begin();
  while (firstStaying != _Held.end() && left > _Limits.totalMaxBytes) {
    left -= firstStaying->frame->size() + kFrameCost + firstStaying->holders * kEntryCost;
    ++firstStaying;
  }
  // When no frame may stay, this is one above the highest order given out, so the loop below
  // empties every session's history.
  const std::uint64_t staying = firstStaying == _Held.end() ? _HeldOrder + 1 : firstStaying->order;
  for (auto& [id, session] : _Sessions) {
    while (!session.kept.empty() && session.kept.front().held->order < staying) {
      DropOldestLocked(session);
    }
  }
}

Joined SubscriptionBook::Join(std::shared_ptr<ClientLink> link, ClientInfo info,
                              const std::optional<ResumeRequest>& resume,
                              const std::function<std::string(const Joined&)>& ready) {
  Joined joined;
  std::shared_ptr<ClientLink> takenOver;
  {
    Lock lock(_Mu);
    const auto now = std::chrono::steady_clock::now();
    // Without a resume the search result is the end iterator, which from here on means "begin a
    // new session". Each failed check below sets it back to that.
    auto it = resume ? _Sessions.find(resume->session) : _Sessions.end();
    if (it != _Sessions.end() && Expired(it->second, now)) {
      ForgetLocked(it);
      it = _Sessions.end();
    }
    if (it != _Sessions.end()) {
      const Session& s = it->second;
      // The session's name is shown to anyone who looks at the state; its secret went to its
      // owner only. Without it, a resume is someone else's hello and begins a session of its own.
      const bool owner = !resume->secret.empty() && EqualInConstantTime(resume->secret, s.secret);
      // With 5 to 9 kept, a resume at 4 is whole because 5 is next, one at 3 has lost 4, one at 9
      // has nothing to replay, and one at 10 claims a number never given. With nothing kept only
      // seq == lastSeq passes. Testing seq against lastSeq first also keeps seq + 1 from
      // overflowing.
      const std::uint64_t firstKept = s.kept.empty() ? s.lastSeq + 1 : s.kept.front().seq;
      const bool whole = resume->seq <= s.lastSeq && resume->seq + 1 >= firstKept;
      // Only the frames this resume would replay matter: one that is too large but that the client
      // already has does not prevent it.
      const bool sendable = std::none_of(s.kept.begin(), s.kept.end(), [&](const Kept& kept) {
        return kept.seq > resume->seq && kept.bytes > _Limits.replayFrameMaxBytes;
      });
      if (!owner || s.user != info.user || s.platformID != info.platformID || !whole || !sendable) {
        it = _Sessions.end();
      }
    }
    joined.resumed = it != _Sessions.end();
    if (joined.resumed) {
      // Detaching marks the session down and counts it in _SessionsDown, so a takeover reaches the
      // code below in the same state as a resume after a disconnect.
      if (it->second.client != 0) takenOver = DetachLocked(it->second.client);
    } else {
      Session fresh;
      fresh.began = ++_SessionsBegun;
      fresh.user = info.user;
      fresh.platformID = info.platformID;
      std::string id = NewSessionId(&fresh.secret);
      it = _Sessions.emplace(std::move(id), std::move(fresh)).first;
    }
    Session& session = it->second;
    joined.session = it->first;
    joined.secret = session.secret;
    // Ids start at 1, which leaves 0 free to mean that a session has no client.
    joined.id = info.id = _NextId++;
    info.session = joined.session;
    // Only a resumed session was counted as down. A fresh one also has client 0 here but was never
    // added to the count, so decrementing for it would make the count wrong.
    if (session.client == 0 && joined.resumed) --_SessionsDown;
    session.client = joined.id;
    session.replaying = joined.resumed && resume->seq < session.lastSeq;
    session.replayed = joined.resumed ? resume->seq : 0;
    joined.replaying = session.replaying;
    ++_Hellos;
    // Delivered under the lock and before the client enters _Clients, so no published frame can
    // reach the link ahead of it. `ready` therefore runs with the book locked, after session,
    // secret and replaying have been filled in.
    if (ready) link->Deliver(std::make_shared<const std::string>(ready(joined)), false);
    _Clients.emplace(joined.id, Client{std::move(link), std::move(info)});
  }
  // Cut waits until the lock is released, because only Deliver is promised not to call back into
  // the book.
  if (takenOver) takenOver->Cut("its session was resumed on another connection");
  _ClientsChanged.notify_all();
  Changed();
  return joined;
}

std::uint64_t SubscriptionBook::Add(std::shared_ptr<ClientLink> link, ClientInfo info) {
  return Join(std::move(link), std::move(info), std::nullopt, nullptr).id;
}

SubscriptionBook::Replay SubscriptionBook::ContinueReplay(std::uint64_t id, std::size_t maxCount,
                                                          std::size_t maxBytes, std::size_t room) {
  Lock lock(_Mu);
  const auto client = _Clients.find(id);
  if (client == _Clients.end()) return Replay::done;
  const auto it = _Sessions.find(client->second.info.session);
  if (it == _Sessions.end() || !it->second.replaying) return Replay::done;
  Session& session = it->second;
  // With replayed at 4 and the oldest kept at 7, numbers 5 and 6 are gone. An empty history means
  // the same, since a replaying session still has numbers up to lastSeq to hand over.
  if (session.kept.empty() || session.kept.front().seq > session.replayed + 1) {
    return Replay::lost;
  }
  // The numbers follow one another: the next one's place is known.
  auto next = session.kept.begin() +
              static_cast<std::ptrdiff_t>(session.replayed + 1 - session.kept.front().seq);
  // Only the first frame is measured against `room`; the ones after it are limited by maxCount and
  // maxBytes.
  if (next != session.kept.end() && next->bytes > room) return Replay::wait;
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (; next != session.kept.end() && count < maxCount; ++next, ++count) {
    // The first frame goes out even if it alone exceeds maxBytes, so a large one cannot stall the
    // replay. With maxBytes 1000 and frames of 600, 300 and 200 bytes, the first two go (900) and
    // the third waits for the next call.
    if (count > 0 && bytes + next->bytes > maxBytes) break;
    bytes += next->bytes;
    client->second.link->DeliverNumbered(next->held->frame, next->seq);
    session.replayed = next->seq;
  }
  if (session.replayed < session.lastSeq) return Replay::more;
  // Cleared under the same lock that handed over the last frame: the next Publish then delivers
  // directly, with no number skipped or sent twice.
  session.replaying = false;
  return Replay::done;
}

// Leaves cutting the link to the caller, once the lock is released. The session stays in the map
// with its history.
std::shared_ptr<ClientLink> SubscriptionBook::DetachLocked(std::uint64_t id) {
  const auto it = _Clients.find(id);
  if (it == _Clients.end()) return nullptr;
  std::shared_ptr<ClientLink> link = std::move(it->second.link);
  const auto session = _Sessions.find(it->second.info.session);
  if (session != _Sessions.end() && session->second.client == id) {
    session->second.client = 0;
    ++_SessionsDown;
    session->second.replaying = false;
    // The steady clock decides expiry, so a change of the system time neither shortens nor extends
    // it; the wall clock time is only for display.
    session->second.droppedAt = std::chrono::steady_clock::now();
    session->second.droppedWall = std::chrono::system_clock::now();
  }
  _Clients.erase(it);
  return link;
}

void SubscriptionBook::BoundDroppedLocked() {
  // Looked at on every disconnect: the walk only once there is something to forget.
  if (_SessionsDown <= kDroppedSessionsKept) return;
  std::vector<std::map<std::string, Session>::iterator> down;
  for (auto it = _Sessions.begin(); it != _Sessions.end(); ++it) {
    if (it->second.client == 0) down.push_back(it);
  }
  if (down.size() <= kDroppedSessionsKept) return;
  const std::size_t excess = down.size() - kDroppedSessionsKept;
  // Partial ordering is enough: with 1003 down, excess is 3 and the element at index 2 is put in
  // place, so the three down longest come first in some order. The check above guarantees an
  // excess of at least 1. Forgetting one session leaves the other map iterators in `down` valid.
  std::nth_element(
      down.begin(), down.begin() + static_cast<std::ptrdiff_t>(excess - 1), down.end(),
      [](const auto& a, const auto& b) { return a->second.droppedAt < b->second.droppedAt; });
  for (std::size_t i = 0; i < excess; ++i) ForgetLocked(down[i]);
}

void SubscriptionBook::Remove(std::uint64_t id, Ending ending) {
  {
    Lock lock(_Mu);
    const auto it = _Clients.find(id);
    if (it == _Clients.end()) return;
    // Copied because DetachLocked erases the client that holds the name.
    const std::string session = it->second.info.session;
    DetachLocked(id);
    const auto ended = _Sessions.find(session);
    // Detaching has just counted the session as down, and ForgetLocked takes it out of that count
    // again, so the order of these two steps matters.
    if (ending == Ending::closedCleanly && ended != _Sessions.end()) ForgetLocked(ended);
    BoundDroppedLocked();
  }
  _ClientsChanged.notify_all();
  Changed();
}

std::size_t SubscriptionBook::DropAll() {
  std::vector<std::shared_ptr<ClientLink>> links;
  {
    Lock lock(_Mu);
    while (!_Clients.empty()) links.push_back(DetachLocked(_Clients.begin()->first));
    BoundDroppedLocked();
  }
  // The clients are already out of the book, so a Remove that follows from a cut finds nothing and
  // returns.
  for (auto& link : links) link->Cut("dropped with every other client");
  _ClientsChanged.notify_all();
  Changed();
  return links.size();
}

void SubscriptionBook::RemoveAll() {
  {
    Lock lock(_Mu);
    // Clears everything at once instead of releasing frame by frame, so both counters must be
    // reset here. The links are not cut. Ids and frame orders continue from where they were, so
    // none is used twice.
    _Clients.clear();
    _Sessions.clear();
    _SessionsDown = 0;
    _Held.clear();
    _KeptCost = 0;
  }
  _ClientsChanged.notify_all();
  Changed();
}

std::optional<std::chrono::steady_clock::time_point> SubscriptionBook::ForgetExpired() {
  bool forgot = false;
  std::optional<std::chrono::steady_clock::time_point> next;
  {
    Lock lock(_Mu);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = _Sessions.begin(); it != _Sessions.end();) {
      if (Expired(it->second, now)) {
        it = ForgetLocked(it);
        forgot = true;
        continue;
      }
      if (it->second.client == 0) {
        const auto expires = it->second.droppedAt + _Limits.keepFor;
        // Keeps the earliest expiry. With keepFor at 120 s and sessions down since 10 s and 50 s,
        // a call at 60 s returns 130 s; with no session down it returns nothing.
        if (!next || expires < *next) next = expires;
      }
      ++it;
    }
  }
  if (forgot) Changed();
  return next;
}

std::size_t SubscriptionBook::Apply(const std::vector<SubscriptionChange>& changes) {
  std::size_t subscribed = 0;
  {
    Lock lock(_Mu);
    std::set<std::pair<std::string, std::string>> touched;
    for (const SubscriptionChange& change : changes) {
      const auto where = std::make_pair(change.platformID, change.token);
      touched.insert(where);
      // Creates the entry even for an unsubscribe, so the lookup in the second loop always finds
      // it; entries left empty are erased there.
      auto& users = _Subscriptions[where];
      for (const auto& user : change.users) {
        if (change.subscribe) {
          users.insert(user);
        } else {
          users.erase(user);
        }
      }
    }
    // Counts after all changes are applied, and each token once per platform: subscribing a and b
    // and then unsubscribing a in one call returns 1.
    for (const auto& where : touched) {
      const auto it = _Subscriptions.find(where);
      subscribed += it->second.size();
      if (it->second.empty()) _Subscriptions.erase(it);
    }
  }
  Changed();
  return subscribed;
}

std::size_t SubscriptionBook::Publish(const PublishRequest& request,
                                      std::shared_ptr<const std::string> frame) {
  std::size_t delivered = 0;
  {
    Lock lock(_Mu);
    std::set<std::pair<std::string, std::string>> subscribed;  // (platformID, user)
    // The subscriptions are ordered by platform first, so finding a token on whichever platform
    // means going through them all.
    if (request.token) {
      for (const auto& [where, users] : _Subscriptions) {
        if (where.second != *request.token) continue;
        if (request.platformID && where.first != *request.platformID) continue;
        for (const auto& user : users) subscribed.emplace(where.first, user);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // Held by the publish itself while it goes round the sessions, so that a session whose
    // limits drop it at once does not take it from those that follow.
    _Held.push_back(Held{frame, ++_HeldOrder, 1});
    // The publish's own hold adds no kEntryCost, only the sessions' entries do. A frame of 1000
    // bytes kept by three sessions costs 1000 + 160 + 3 * 32 = 1256.
    _KeptCost += frame->size() + kFrameCost;
    const auto held = std::prev(_Held.end());
    for (auto it = _Sessions.begin(); it != _Sessions.end();) {
      Session& session = it->second;
      if (Expired(session, now)) {
        it = ForgetLocked(it);
        continue;
      }
      ++it;
      // Each filter that is present must match, and one that is absent lets every session through.
      // A users list that is present but empty therefore reaches nobody.
      if (request.platformID && session.platformID != *request.platformID) continue;
      if (request.token && subscribed.count({session.platformID, session.user}) == 0) continue;
      if (request.users && std::find(request.users->begin(), request.users->end(), session.user) ==
                               request.users->end()) {
        continue;
      }
      // The number is used up even when the session is down or the limits drop the frame at once,
      // so a later resume can tell that something is missing.
      const std::uint64_t seq = ++session.lastSeq;
      const std::size_t bytes = NumberedFrameSize(*frame, seq);
      session.keptBytes += bytes;
      ++held->holders;
      _KeptCost += kEntryCost;
      session.kept.push_back(Kept{seq, held, bytes});
      // A single frame larger than maxBytes empties the history, itself included. An attached
      // client that is not replaying still gets it below.
      while (!session.kept.empty() &&
             (session.kept.size() > _Limits.maxCount || session.keptBytes > _Limits.maxBytes)) {
        DropOldestLocked(session);
      }
      if (session.client == 0) continue;
      const auto client = _Clients.find(session.client);
      if (client == _Clients.end()) continue;
      // Also counts a client still being replayed to, although it receives this frame later.
      ++delivered;
      // A client still being replayed to gets it after what came before (ContinueReplay).
      if (!session.replaying) client->second.link->DeliverNumbered(frame, seq);
    }
    // Must come before BoundTotalLocked, whose sum takes each holder for a session's entry. If no
    // session kept the frame, this release removes it and its cost again.
    ReleaseLocked(held);
    BoundTotalLocked();
    // The payload is copied only as far as it is kept.
    Published entry{std::chrono::system_clock::now(), {}, request.payload.size(), delivered};
    entry.request.key = request.key;
    entry.request.payload = Utf8Prefix(request.payload, kPayloadKept);
    entry.request.token = request.token;
    entry.request.platformID = request.platformID;
    entry.request.users = request.users;
    _Published.push_back(std::move(entry));
    // The entry was added first, so the log briefly holds one more than its limit and then loses
    // the oldest.
    if (_Published.size() > kPublishedKept) _Published.pop_front();
  }
  Changed();
  return delivered;
}

std::size_t SubscriptionBook::SendToAll(std::shared_ptr<const std::string> data, bool binary) {
  std::vector<std::shared_ptr<ClientLink>> targets;
  {
    Lock lock(_Mu);
    // Copying the links lets delivery run without the lock. These frames get no number and are not
    // kept, so a resume does not bring them back, and their place among frames published at the
    // same time is not fixed.
    for (const auto& [id, client] : _Clients) targets.push_back(client.link);
  }
  for (auto& link : targets) link->Deliver(data, binary);
  return targets.size();
}

std::vector<ClientInfo> SubscriptionBook::Clients() const {
  std::vector<ClientInfo> result;
  Lock lock(_Mu);
  for (const auto& [id, client] : _Clients) result.push_back(client.info);
  return result;
}

std::uint64_t SubscriptionBook::HellosAccepted() const {
  Lock lock(_Mu);
  // Counts every Join, resumed or new, and does not fall when clients leave.
  return _Hellos;
}

bool SubscriptionBook::WaitForClients(std::size_t count, std::chrono::milliseconds timeout) const {
  Lock lock(_Mu);
  // Waits for exactly this many clients, so a count that is reached and left again before the
  // waiting thread looks can be missed.
  return lock.WaitFor(_ClientsChanged, timeout,
                      [&]() ZOR_NO_THREAD_SAFETY_ANALYSIS { return _Clients.size() == count; });
}

bool SubscriptionBook::WaitForHellos(std::uint64_t count, std::chrono::milliseconds timeout) const {
  Lock lock(_Mu);
  // The count only grows, so a hello accepted before the call or between two wakeups is still
  // seen.
  return lock.WaitFor(_ClientsChanged, timeout,
                      [&]() ZOR_NO_THREAD_SAFETY_ANALYSIS { return _Hellos >= count; });
}

std::string SubscriptionBook::StateJson() const {
  // What the document shows is copied under the lock, and the document made once it is let go:
  // a large one (many sessions) keeps publishers waiting only for the copy.
  struct SessionView {
    std::string id;
    std::string user;
    std::string platformID;
    std::uint64_t client = 0;
    std::uint64_t lastSeq = 0;
    std::size_t keptCount = 0;
    std::size_t keptBytes = 0;
    std::uint64_t firstKept = 0;
    std::uint64_t lastKept = 0;
    std::int64_t droppedAt = 0;
    std::int64_t expiresAt = 0;
  };
  std::vector<std::pair<std::uint64_t, ClientInfo>> clients;
  std::vector<SessionView> sessions;
  Subscriptions subscriptions;
  std::deque<Published> published;
  std::uint64_t hellos = 0;
  {
    Lock lock(_Mu);
    clients.reserve(_Clients.size());
    for (const auto& [id, client] : _Clients) clients.emplace_back(id, client.info);
    // Listed in the order they began; one whose time ran out is gone even before it is
    // forgotten.
    const auto now = std::chrono::steady_clock::now();
    const auto wallNow = std::chrono::system_clock::now();
    // Pointers into the map, valid only while the lock is held; the views built from them are
    // copies that outlive it.
    std::vector<std::pair<const std::string*, const Session*>> live;
    for (const auto& [id, session] : _Sessions) {
      if (!Expired(session, now)) live.emplace_back(&id, &session);
    }
    // The map is ordered by random names, which say nothing about age.
    std::sort(live.begin(), live.end(),
              [](const auto& a, const auto& b) { return a.second->began < b.second->began; });
    sessions.reserve(live.size());
    for (const auto& [id, session] : live) {
      // Filled by position, so the values must follow the order of SessionView's members.
      SessionView view{*id,
                       session->user,
                       session->platformID,
                       session->client,
                       session->lastSeq,
                       session->kept.size(),
                       session->keptBytes};
      if (!session->kept.empty()) {
        view.firstKept = session->kept.front().seq;
        view.lastKept = session->kept.back().seq;
      }
      if (session->client == 0) {
        view.droppedAt = EpochMilliseconds(session->droppedWall);
        // The wall clock's now plus what is left on the steady one.
        const auto left = _Limits.keepFor - (now - session->droppedAt);
        view.expiresAt = EpochMilliseconds(
            wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
      }
      sessions.push_back(std::move(view));
    }
    subscriptions = _Subscriptions;
    published = _Published;
    hellos = _Hellos;
  }

  Json state;
  state["clients"] = Json::array();
  for (const auto& [id, info] : clients) {
    state["clients"].push_back({{"id", id},
                                {"user", info.user},
                                {"platformID", info.platformID},
                                {"casURL", info.casURL},
                                {"lang", info.lang},
                                {"address", info.address},
                                {"connectedAt", EpochMilliseconds(info.connectedAt)},
                                {"session", info.session}});
  }
  state["sessions"] = Json::array();
  for (const SessionView& session : sessions) {
    Json kept{{"count", session.keptCount}, {"bytes", session.keptBytes}};
    // The first and last numbers are left out when nothing is kept, as 0 is not a number any
    // notification gets.
    if (session.keptCount != 0) {
      kept["firstSeq"] = session.firstKept;
      kept["lastSeq"] = session.lastKept;
    }
    Json item{{"id", session.id},
              {"user", session.user},
              {"platformID", session.platformID},
              {"connected", session.client != 0},
              {"lastSeq", session.lastSeq},
              {"kept", std::move(kept)}};
    if (session.client != 0) {
      item["client"] = session.client;
    } else {
      item["droppedAt"] = session.droppedAt;
      item["expiresAt"] = session.expiresAt;
    }
    state["sessions"].push_back(std::move(item));
  }
  state["subscriptions"] = Json::array();
  for (const auto& [where, users] : subscriptions) {
    state["subscriptions"].push_back(
        {{"platformID", where.first}, {"token", where.second}, {"users", users}});
  }
  state["published"] = Json::array();
  for (const Published& entry : published) {
    Json item{{"time", EpochMilliseconds(entry.time)},
              {"key", entry.request.key},
              {"payload", entry.request.payload},
              {"payloadBytes", entry.payloadBytes},
              {"delivered", entry.delivered}};
    // Filters the request did not have are omitted, which keeps "no users filter" distinct from an
    // empty list.
    if (entry.request.token) item["token"] = *entry.request.token;
    if (entry.request.platformID) item["platformID"] = *entry.request.platformID;
    if (entry.request.users) item["users"] = *entry.request.users;
    state["published"].push_back(std::move(item));
  }
  state["hellosAccepted"] = hellos;
  return Dump(state);
}

}  // namespace zor::devserver
