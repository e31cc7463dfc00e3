#include "SubscriptionBook.h"

#include <algorithm>

namespace zor::devserver {
namespace {

// Milliseconds since the Unix epoch: what a browser's Date takes.
std::int64_t EpochMilliseconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

void SubscriptionBook::OnChange(std::function<void()> hook) {
  _Hook = std::move(hook);
}

void SubscriptionBook::Changed() const {
  if (_Hook) _Hook();
}

std::uint64_t SubscriptionBook::Add(std::shared_ptr<ClientLink> link, ClientInfo info) {
  std::uint64_t id = 0;
  {
    Lock lock(_Mu);
    id = info.id = _NextId++;
    ++_Hellos;
    _Clients.emplace(id, Client{std::move(link), std::move(info)});
  }
  _ClientsChanged.notify_all();
  Changed();
  return id;
}

void SubscriptionBook::Remove(std::uint64_t id) {
  {
    Lock lock(_Mu);
    _Clients.erase(id);
  }
  _ClientsChanged.notify_all();
  Changed();
}

void SubscriptionBook::RemoveAll() {
  {
    Lock lock(_Mu);
    _Clients.clear();
  }
  _ClientsChanged.notify_all();
  Changed();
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
  std::vector<std::shared_ptr<ClientLink>> targets;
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
    for (const auto& [id, client] : _Clients) {
      const ClientInfo& info = client.info;
      if (request.platformID && info.platformID != *request.platformID) continue;
      if (request.token && subscribed.count({info.platformID, info.user}) == 0) continue;
      if (request.users && std::find(request.users->begin(), request.users->end(), info.user) ==
                               request.users->end()) {
        continue;
      }
      targets.push_back(client.link);
    }
    // The payload is copied only as far as it is kept.
    Published entry{std::chrono::system_clock::now(), {}, request.payload.size(), targets.size()};
    entry.request.key = request.key;
    entry.request.payload = request.payload.substr(0, kPayloadKept);
    entry.request.token = request.token;
    entry.request.platformID = request.platformID;
    entry.request.users = request.users;
    _Published.push_back(std::move(entry));
    if (_Published.size() > kPublishedKept) _Published.pop_front();
  }
  for (auto& link : targets) link->Deliver(frame, false);
  Changed();
  return targets.size();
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
  Json state;
  state["clients"] = Json::array();
  state["subscriptions"] = Json::array();
  state["published"] = Json::array();
  Lock lock(_Mu);
  for (const auto& [id, client] : _Clients) {
    const ClientInfo& info = client.info;
    state["clients"].push_back({{"id", id},
                                {"user", info.user},
                                {"platformID", info.platformID},
                                {"casURL", info.casURL},
                                {"lang", info.lang},
                                {"address", info.address},
                                {"connectedAt", EpochMilliseconds(info.connectedAt)}});
  }
  for (const auto& [where, users] : _Subscriptions) {
    state["subscriptions"].push_back(
        {{"platformID", where.first}, {"token", where.second}, {"users", users}});
  }
  for (const Published& entry : _Published) {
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
  state["hellosAccepted"] = _Hellos;
  return Dump(state);
}

}  // namespace zor::devserver
