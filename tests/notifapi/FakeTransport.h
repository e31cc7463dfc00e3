// A transport with no network under the library's session (NotifTransport.h), and the clock the
// session goes by (NotifClock.h), both driven by the test: built into a test program in place of
// the Beast or WinHTTP backend, with the session's sources compiled for a test clock.
//
// The clock stands still until the test moves it. Advance moves it timer by timer: each timer
// fires at its own time, and the session handles what follows from it (an attempt, a ping, a
// loss) before the clock goes on, so that a test sees exactly when things happen.
//
// The server is a script: whether an opening succeeds, what answers a hello, whether pings are
// answered. Send and Drop act on the connection opened last. Every function here may be called
// from any thread but the session's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace notif_fake {

using Clock = std::chrono::steady_clock;

// How the server behaves from now on; what a connection already open does is fixed at its
// opening, except for the answers to pings.
struct Script {
  bool accept = true;                         // an opening succeeds
  std::string ready = R"({"type":"ready"})";  // the answer to a hello; empty: none
  bool dropAfterReady = false;                // the connection fails right after "ready"
  bool canPing = true;                        // the stack sends pings (WinHTTP's does not)
  bool answerPings = true;                    // a pong comes back at once
};

// Forgets the connections' records and restores the default script. The clock keeps its time.
void Reset();
void SetScript(const Script& script);

Clock::time_point Now();
// Moves the clock on by `by` as described above. False when the session did not come to rest
// within a generous bound of real time after a step.
bool Advance(std::chrono::milliseconds by);
// Moves the clock to the next timer, if one is due within `limit`, and lets it fire: false when
// none was (the clock then stays) or the session did not come to rest.
bool AdvanceToNextTimer(std::chrono::milliseconds limit);
// Lets the session handle what was posted and what is due now, without moving the clock.
bool Settle();

// The server's side of the connection opened last: false when it is not open.
bool Send(const std::string& text);
bool Drop();

// When each opening began, by the clock, in order.
std::vector<Clock::time_point> Openings();
// Pings the session sent; texts it sent (its hellos).
std::size_t Pings();
std::vector<std::string> Sent();

}  // namespace notif_fake
