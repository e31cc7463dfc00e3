#include "SubscriptionBook.h"

#include <algorithm>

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

void SubscriptionBook::Changed() const {
  if (_Hook) _Hook();
}

bool SubscriptionBook::Expired(const Session& session,
                               std::chrono::steady_clock::time_point now) const {
  return session.client == 0 && now - session.droppedAt >= _Limits.keepFor;
}

std::string SubscriptionBook::NewSessionId() {
  // random_device reads the system's source (getrandom or /dev/urandom; rand_s on Windows): a
  // client that knows its own session learns nothing of another's.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  do {
    id.clear();
    for (int word = 0; word < 4; ++word) {
      const std::uint32_t bits = _Random();
      for (int shift = 28; shift >= 0; shift -= 4) id += kHex[(bits >> shift) & 0xf];
    }
  } while (_Sessions.count(id) != 0);
  return id;
}

Joined SubscriptionBook::Join(
    std::shared_ptr<ClientLink> link, ClientInfo info, const std::optional<ResumeRequest>& resume,
    const std::function<std::string(const std::string& session, bool resumed)>& ready) {
  Joined joined;
  std::shared_ptr<ClientLink> takenOver;
  {
    Lock lock(_Mu);
    const auto now = std::chrono::steady_clock::now();
    auto it = resume ? _Sessions.find(resume->session) : _Sessions.end();
    if (it != _Sessions.end() && Expired(it->second, now)) {
      _Sessions.erase(it);
      it = _Sessions.end();
    }
    if (it != _Sessions.end()) {
      const Session& s = it->second;
      const std::uint64_t firstKept = s.kept.empty() ? s.lastSeq + 1 : s.kept.front().seq;
      const bool whole = resume->seq <= s.lastSeq && resume->seq + 1 >= firstKept;
      std::size_t replayCount = 0;
      std::size_t replayBytes = 0;
      for (const Kept& kept : s.kept) {
        if (kept.seq <= resume->seq) continue;
        ++replayCount;
        replayBytes += kept.bytes;
      }
      // "ready" goes first in the same queue: room for one of it besides.
      constexpr std::size_t kReadyRoom = 256;
      const bool fits =
          replayCount < _Limits.replayMaxCount &&
          replayBytes <= _Limits.replayMaxBytes - std::min(_Limits.replayMaxBytes, kReadyRoom);
      if (s.user != info.user || s.platformID != info.platformID || !whole || !fits) {
        it = _Sessions.end();
      }
    }
    joined.resumed = it != _Sessions.end();
    if (joined.resumed) {
      if (it->second.client != 0) takenOver = DetachLocked(it->second.client);
    } else {
      Session fresh;
      fresh.began = ++_SessionsBegun;
      fresh.user = info.user;
      fresh.platformID = info.platformID;
      it = _Sessions.emplace(NewSessionId(), std::move(fresh)).first;
    }
    Session& session = it->second;
    joined.session = it->first;
    joined.id = info.id = _NextId++;
    info.session = joined.session;
    session.client = joined.id;
    ++_Hellos;
    if (ready) {
      link->Deliver(std::make_shared<const std::string>(ready(joined.session, joined.resumed)),
                    false);
    }
    if (joined.resumed) {
      for (const Kept& kept : session.kept) {
        if (kept.seq > resume->seq) link->DeliverNumbered(kept.frame, kept.seq);
      }
    }
    _Clients.emplace(joined.id, Client{std::move(link), std::move(info)});
  }
  if (takenOver) takenOver->Cut("its session was resumed on another connection");
  _ClientsChanged.notify_all();
  Changed();
  return joined;
}

std::uint64_t SubscriptionBook::Add(std::shared_ptr<ClientLink> link, ClientInfo info) {
  return Join(std::move(link), std::move(info), std::nullopt, nullptr).id;
}

std::shared_ptr<ClientLink> SubscriptionBook::DetachLocked(std::uint64_t id) {
  const auto it = _Clients.find(id);
  if (it == _Clients.end()) return nullptr;
  std::shared_ptr<ClientLink> link = std::move(it->second.link);
  const auto session = _Sessions.find(it->second.info.session);
  if (session != _Sessions.end() && session->second.client == id) {
    session->second.client = 0;
    session->second.droppedAt = std::chrono::steady_clock::now();
    session->second.droppedWall = std::chrono::system_clock::now();
  }
  _Clients.erase(it);
  return link;
}

void SubscriptionBook::BoundDroppedLocked() {
  std::vector<std::map<std::string, Session>::iterator> down;
  for (auto it = _Sessions.begin(); it != _Sessions.end(); ++it) {
    if (it->second.client == 0) down.push_back(it);
  }
  if (down.size() <= kDroppedSessionsKept) return;
  const std::size_t excess = down.size() - kDroppedSessionsKept;
  std::nth_element(
      down.begin(), down.begin() + static_cast<std::ptrdiff_t>(excess - 1), down.end(),
      [](const auto& a, const auto& b) { return a->second.droppedAt < b->second.droppedAt; });
  for (std::size_t i = 0; i < excess; ++i) _Sessions.erase(down[i]);
}

void SubscriptionBook::Remove(std::uint64_t id, Ending ending) {
  {
    Lock lock(_Mu);
    const auto it = _Clients.find(id);
    if (it == _Clients.end()) return;
    const std::string session = it->second.info.session;
    DetachLocked(id);
    if (ending == Ending::closedCleanly) _Sessions.erase(session);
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
  for (auto& link : links) link->Cut("dropped with every other client");
  _ClientsChanged.notify_all();
  Changed();
  return links.size();
}

void SubscriptionBook::RemoveAll() {
  {
    Lock lock(_Mu);
    _Clients.clear();
    _Sessions.clear();
  }
  _ClientsChanged.notify_all();
  Changed();
}

void SubscriptionBook::ForgetExpired() {
  bool forgot = false;
  {
    Lock lock(_Mu);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = _Sessions.begin(); it != _Sessions.end();) {
      if (Expired(it->second, now)) {
        it = _Sessions.erase(it);
        forgot = true;
      } else {
        ++it;
      }
    }
  }
  if (forgot) Changed();
}

std::size_t SubscriptionBook::Apply(const std::vector<SubscriptionChange>& changes) {
  std::size_t subscribed = 0;
  {
    Lock lock(_Mu);
    std::set<std::pair<std::string, std::string>> touched;
    for (const SubscriptionChange& change : changes) {
      const auto where = std::make_pair(change.platformID, change.token);
      touched.insert(where);
      auto& users = _Subscriptions[where];
      for (const auto& user : change.users) {
        if (change.subscribe) {
          users.insert(user);
        } else {
          users.erase(user);
        }
      }
    }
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
    if (request.token) {
      for (const auto& [where, users] : _Subscriptions) {
        if (where.second != *request.token) continue;
        if (request.platformID && where.first != *request.platformID) continue;
        for (const auto& user : users) subscribed.emplace(where.first, user);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto it = _Sessions.begin(); it != _Sessions.end();) {
      Session& session = it->second;
      if (Expired(session, now)) {
        it = _Sessions.erase(it);
        continue;
      }
      ++it;
      if (request.platformID && session.platformID != *request.platformID) continue;
      if (request.token && subscribed.count({session.platformID, session.user}) == 0) continue;
      if (request.users && std::find(request.users->begin(), request.users->end(), session.user) ==
                               request.users->end()) {
        continue;
      }
      const std::uint64_t seq = ++session.lastSeq;
      const std::size_t bytes = NumberedFrameSize(*frame, seq);
      session.keptBytes += bytes;
      session.kept.push_back(Kept{seq, frame, bytes});
      while (!session.kept.empty() &&
             (session.kept.size() > _Limits.maxCount || session.keptBytes > _Limits.maxBytes)) {
        session.keptBytes -= session.kept.front().bytes;
        session.kept.pop_front();
      }
      if (session.client == 0) continue;
      const auto client = _Clients.find(session.client);
      if (client == _Clients.end()) continue;
      client->second.link->DeliverNumbered(frame, seq);
      ++delivered;
    }
    // The payload is copied only as far as it is kept.
    Published entry{std::chrono::system_clock::now(), {}, request.payload.size(), delivered};
    entry.request.key = request.key;
    entry.request.payload = Utf8Prefix(request.payload, kPayloadKept);
    entry.request.token = request.token;
    entry.request.platformID = request.platformID;
    entry.request.users = request.users;
    _Published.push_back(std::move(entry));
    if (_Published.size() > kPublishedKept) _Published.pop_front();
  }
  Changed();
  return delivered;
}

std::size_t SubscriptionBook::SendToAll(std::shared_ptr<const std::string> data, bool binary) {
  std::vector<std::shared_ptr<ClientLink>> targets;
  {
    Lock lock(_Mu);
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
  return _Hellos;
}

bool SubscriptionBook::WaitForClients(std::size_t count, std::chrono::milliseconds timeout) const {
  Lock lock(_Mu);
  return lock.WaitFor(_ClientsChanged, timeout,
                      [&]() ZOR_NO_THREAD_SAFETY_ANALYSIS { return _Clients.size() == count; });
}

bool SubscriptionBook::WaitForHellos(std::uint64_t count, std::chrono::milliseconds timeout) const {
  Lock lock(_Mu);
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
    std::vector<std::pair<const std::string*, const Session*>> live;
    for (const auto& [id, session] : _Sessions) {
      if (!Expired(session, now)) live.emplace_back(&id, &session);
    }
    std::sort(live.begin(), live.end(),
              [](const auto& a, const auto& b) { return a.second->began < b.second->began; });
    sessions.reserve(live.size());
    for (const auto& [id, session] : live) {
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
    if (entry.request.token) item["token"] = *entry.request.token;
    if (entry.request.platformID) item["platformID"] = *entry.request.platformID;
    if (entry.request.users) item["users"] = *entry.request.users;
    state["published"].push_back(std::move(item));
  }
  state["hellosAccepted"] = hellos;
  return Dump(state);
}

}  // namespace zor::devserver
