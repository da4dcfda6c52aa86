/*
 * Runs one accepting thread and one thread per connection, which reads a request head and then
 * calls the reply function. `lock_` guards the stop flag, the open sockets and the thread list,
 * and the condition variable cuts pauses short. Shutdown depends on its order: the flag is set and
 * the sockets are shut under the lock, then the acceptor is joined, then the connection threads.
 */
#include "raw_server.h"

#include <utility>

namespace telvo_test {
namespace {

using namespace std::chrono_literals;

// No connection is served for longer than this, so no thread outlives a
// test that forgets to stop it; a request head must arrive within it too.
constexpr auto kConnectionLimit = 60s;
constexpr auto kSlice = 20ms;  // how often waiting threads look at the stop flag

}  // namespace

std::string RawConnection::path() const {
  const size_t start = request_.find(' ');
  if (start == std::string::npos) return std::string();
  const size_t end = request_.find(' ', start + 1);
  return request_.substr(start + 1, end == std::string::npos ? end : end - start - 1);
}

bool RawConnection::send(std::string_view bytes) {
  return send_all(socket_, bytes, [this] { return server_.stopping(); });
}

bool RawConnection::pause(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> hold(server_.lock_);
  return !server_.stop_.wait_for(hold, time, [this] { return server_.stopping_; });
}

RawServer::RawServer(Reply reply)
    : reply_(std::move(reply)), listener_(16, "raw test server could not listen") {
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    for (intptr_t s : open_) shut_socket(s);  // ends sends blocked on a full window
  }
  stop_.notify_all();
  // Joined first because it alone adds to `threads_`. The lock is free by now, since serve() needs
  // it to finish.
  acceptor_.join();
  for (std::thread& t : threads_) t.join();
}

std::string RawServer::url(const std::string& path) const { return listener_.url(path); }

bool RawServer::stopping() const {
  std::lock_guard<std::mutex> hold(lock_);
  return stopping_;
}

void RawServer::accept_loop() {
  listener_.accept_until([this] { return stopping(); }, kSlice,
                         [this](intptr_t s) {
                           ++connections_;
                           std::lock_guard<std::mutex> hold(lock_);
                           // The destructor may have gone through `open_` since the accept; a
                           // socket added now would miss its shutdown.
                           if (stopping_) return close_socket(s);
                           open_.push_back(s);
                           threads_.emplace_back([this, s] { serve(s); });
                         });
}

void RawServer::serve(intptr_t s) {
  RawConnection connection(*this, s);
  const auto deadline = std::chrono::steady_clock::now() + kConnectionLimit;
  const Stopping stop = [this] { return stopping(); };
  bool complete = false;
  while (!complete && receive_some(s, connection.request_, 4096, deadline, kSlice, stop)) {
    const size_t end = connection.request_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Keeps the last header line's CRLF and drops the empty line with whatever came after it,
      // such as the start of a body.
      connection.request_.resize(end + 2);
      complete = true;
    }
  }
  if (complete) reply_(connection);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Off the list before it is closed, so the destructor cannot shut a descriptor number that the
    // system has reused.
    std::erase(open_, s);
  }
  close_socket(s);
}

}  // namespace telvo_test
