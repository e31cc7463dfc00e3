// What a development server is made of while it runs: its options, log, subscription book, routes
// and sockets, in the order they are made and the reverse of the order they go. DevServer.cpp puts
// them together; the test-only build's hooks (testing/) reach them through DevServer::Parts.
#pragma once

#include <memory>
#include <optional>

#include "DevServer.h"
#include "Routes.h"
#include "ServerLog.h"
#include "SubscriptionBook.h"
#include "Transport.h"

namespace zor::devserver {

struct DevServer::Running {
  explicit Running(const ServerOptions& given)
      : options(Normalized(given)),
        log(options.verbose, options.log),
        book(HistoryLimits{options.historyMax, options.historyMaxBytes, options.historyKeep,
                           options.historyTotalMaxBytes, options.maxQueueBytes}),
        transport(MakeBeastTransport(options, book, log)) {
    book.OnChange([sockets = transport.get()] { sockets->StateChanged(); });
  }

  const ServerOptions options;
  const ServerLog log;
  SubscriptionBook book;
  std::optional<Routes> routes;  // once the transport knows its address
  std::unique_ptr<Transport> transport;
};

}  // namespace zor::devserver
