// The platform socket layer of the raw test servers: a listener on
// 127.0.0.1 at a port the system picks, and the few blocking calls they
// make on its connections. Sockets are passed as intptr_t, wide enough for
// a winsock SOCKET and a POSIX descriptor, so that no header of the servers
// needs a platform header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace telvo_test {

// True when the caller's server is stopping; waiting calls look at it.
using Stopping = std::function<bool()>;

// Winsock started for as long as it lives (Windows counts the start-ups,
// so each user holds its own); nothing elsewhere.
class SocketLibrary {
 public:
  SocketLibrary();
  ~SocketLibrary();
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;
};

// A listening TCP socket on 127.0.0.1 at a port the system picks.
class LoopbackListener {
 public:
  // Throws std::runtime_error(`failure`) when it cannot listen.
  LoopbackListener(int backlog, const char* failure);
  // Closes the listener; the caller has stopped accepting by then.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;

  // Accepts until `stopping` says so, looking at it every `slice`; each
  // connection is handed to `take`, which owns it from then on.
  void accept_until(const Stopping& stopping, std::chrono::milliseconds slice,
                    const std::function<void(intptr_t)>& take) const;

 private:
  SocketLibrary library_;  // first in, last out: outlives the socket
  intptr_t socket_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that the system just handed out and nothing uses now.
int unused_loopback_port();

void close_socket(intptr_t socket);
// Ends both directions: a send or receive blocked on it returns.
void shut_socket(intptr_t socket);

// True when `socket` has something to read (or has failed) within `time`.
bool readable(intptr_t socket, std::chrono::milliseconds time);

// Appends at most `most` bytes that arrive on `socket` before `deadline`,
// looking at `stopping` every `slice`; false on time-out, stop, or once the
// peer has closed or failed.
bool receive_some(intptr_t socket, std::string& buffer, size_t most,
                  std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds slice,
                  const Stopping& stopping);

// Sends all of `bytes` (never raising SIGPIPE); false once the peer is gone
// or `stopping` says so before a piece.
bool send_all(intptr_t socket, std::string_view bytes, const Stopping& stopping = nullptr);

}  // namespace telvo_test
