// The sections of the benchmark table, one source file each. Every section adds its rows (or a
// note saying why it has none) to the table; none passes or fails.
#pragma once

#include <string>

#include "BeastPeers.h"
#include "BenchReport.h"
#include "BenchSupport.h"
#include "DevServer.h"

namespace zor::bench {

// End-to-end latency, server's send to the callback's entry (LatencySection.cpp).
void LatencySection(Table& table, const Options& options, devserver::DevServer& server);
// Throughput on one connection (ThroughputSection.cpp).
void ThroughputSection(Table& table, const Options& options, BulkServer& bulk);
// In-process dispatch, measured by zor-bench-dispatch (DispatchSection.cpp).
void DispatchSection(Table& table, const Options& options);
// Subscription round trip over `scheme`, "http" or "https" (SubscribeSection.cpp).
void SubscribeSection(Table& table, const Options& options, const std::string& baseUrl,
                      const std::string& caFile, const char* scheme);
// First RegisterCallback: resolve, connect, hello, "ready" (ConnectSection.cpp).
void ConnectSection(Table& table, const Options& options, devserver::DevServer& server,
                    const std::string& caFile, bool tls);
// Idle cost of a connection: wake-ups per minute (IdleSection.cpp).
void IdleSection(Table& table, const Options& options, devserver::DevServer& server);
// Memory of a client process of its own (MemorySection.cpp).
void MemorySection(Table& table, const Options& options, BulkServer& bulk);
// The development server with many clients, against peer servers (ServerSection.cpp).
void ServerSection(Table& table, const Options& options);

}  // namespace zor::bench
