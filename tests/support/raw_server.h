// A plain TCP server on 127.0.0.1 for replies that an HTTP server library
// will not send: folded or odd header lines, 1xx responses, trailers,
// HTTP/1.0, bytes trickled or held back. Each connection gets its own
// thread, which reads one request head and hands the connection to the
// test's reply function; the connection is closed when that returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_socket.h"

namespace telvo_test {

class RawServer;

class RawConnection {
 public:
  // The request line and header lines as received, up to the empty line.
  const std::string& request() const { return request_; }
  // The path of the request line.
  std::string path() const;
  // Sends all of `bytes`; false once the peer is gone or the server stops.
  bool send(std::string_view bytes);
  // Waits; false at once when the server stops meanwhile.
  bool pause(std::chrono::milliseconds time);

 private:
  friend class RawServer;
  RawConnection(RawServer& server, intptr_t socket) : server_(server), socket_(socket) {}
  RawServer& server_;
  intptr_t socket_;
  std::string request_;
};

class RawServer {
 public:
  using Reply = std::function<void(RawConnection&)>;
  explicit RawServer(Reply reply);
  // Stops: every pause ends, every connection is closed, every thread joined.
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& path) const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  friend class RawConnection;
  void accept_loop();
  void serve(intptr_t socket);
  bool stopping() const;

  Reply reply_;
  LoopbackListener listener_;
  std::atomic<int> connections_{0};
  std::thread acceptor_;

  mutable std::mutex lock_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::vector<intptr_t> open_;  // sockets of running connections
  std::vector<std::thread> threads_;
};

}  // namespace telvo_test
