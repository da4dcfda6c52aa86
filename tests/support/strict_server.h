// An HTTP/1.1 server on 127.0.0.1 that reads requests strictly by their
// framing, as a server must, keeps whatever bytes follow a request for the
// next one on that connection, and logs exactly what it read. The
// cpp-httplib server drops the bytes it has read past a request's end, so
// a length that disagrees with the body goes unseen there; here it shows as
// a misread request, a later request answered with the wrong reply, or a
// server waiting for bytes that never come.
//
// Every request gets 200 and the body reply_to(method, path) (none for
// HEAD), on the same connection; a path /moved/NNN gets status NNN with
// "Location: /landing" and that body instead. "Expect: 100-continue" is
// answered with 100 Continue, unless the server was made to ignore it, as
// many do: then the body is read whenever it comes. A request it cannot read (a bad request
// line, a header line that is not "name: value", a Transfer-Encoding other
// than chunked, a Content-Length that is not one number) gets 400 and the
// connection is closed; so is a connection that sends nothing for 3 s.
// One connection is served at a time, which is all a client of the library
// ever opens.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_socket.h"

namespace telvo_test {

struct ReadRequest {
  int connection = 0;  // 1, 2, ... in the order they were accepted
  std::string method;  // empty: it could not be read (then `body` holds what was left)
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;                                          // decoded when chunked
  // The values of the header lines named `name` (any case), in order.
  std::vector<std::string> values(const std::string& name) const;
};

std::string reply_to(const std::string& method, const std::string& path);

class StrictServer {
 public:
  explicit StrictServer(bool answers_continue = true);
  ~StrictServer();
  StrictServer(const StrictServer&) = delete;
  StrictServer& operator=(const StrictServer&) = delete;

  std::string url(const std::string& path) const;
  std::vector<ReadRequest> received() const;

 private:
  void serve();
  void serve_connection(intptr_t socket, int connection);
  bool read_more(intptr_t socket, std::string& buffer);
  void log(ReadRequest request);

  LoopbackListener listener_;
  const bool answers_continue_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<ReadRequest> log_;
};

}  // namespace telvo_test
