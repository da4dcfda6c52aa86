#include "raw_server.h"

#include <algorithm>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace telvo_test {
namespace {

using namespace std::chrono_literals;

// No connection is served for longer than this, so no thread outlives a
// test that forgets to stop it; a request head must arrive within it too.
constexpr auto kConnectionLimit = 60s;
constexpr auto kSlice = 20ms;  // how often waiting threads look at the stop flag

#ifdef _WIN32
using Socket = SOCKET;
void close_socket(intptr_t s) { ::closesocket(static_cast<Socket>(s)); }
void shut_socket(intptr_t s) { ::shutdown(static_cast<Socket>(s), SD_BOTH); }
constexpr int kSendFlags = 0;
#else
using Socket = int;
void close_socket(intptr_t s) { ::close(static_cast<Socket>(s)); }
void shut_socket(intptr_t s) { ::shutdown(static_cast<Socket>(s), SHUT_RDWR); }
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

// True when `s` has something to read (or has failed) within `time`.
bool readable(intptr_t s, std::chrono::milliseconds time) {
#ifdef _WIN32
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<Socket>(s), &set);
  timeval limit{0, static_cast<long>(time.count() * 1000)};
  return ::select(0, &set, nullptr, nullptr, &limit) > 0;
#else
  pollfd p{static_cast<Socket>(s), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(time.count())) > 0;
#endif
}

}  // namespace

std::string RawConnection::path() const {
  const size_t start = request_.find(' ');
  if (start == std::string::npos) return std::string();
  const size_t end = request_.find(' ', start + 1);
  return request_.substr(start + 1, end == std::string::npos ? end : end - start - 1);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (server_.stopping()) return false;
    const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 16));
    const auto sent = ::send(static_cast<Socket>(socket_), bytes.data(), chunk, kSendFlags);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool RawConnection::pause(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> hold(server_.lock_);
  return !server_.stop_.wait_for(hold, time, [this] { return server_.stopping_; });
}

RawServer::RawServer(Reply reply) : reply_(std::move(reply)) {
#ifdef _WIN32
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) throw std::runtime_error("WSAStartup failed");
#endif
  const Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close_socket(static_cast<intptr_t>(s));
    throw std::runtime_error("raw test server could not listen");
  }
  listener_ = static_cast<intptr_t>(s);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    for (intptr_t s : open_) shut_socket(s);  // ends sends blocked on a full window
  }
  stop_.notify_all();
  acceptor_.join();
  for (std::thread& t : threads_) t.join();
  close_socket(listener_);
#ifdef _WIN32
  WSACleanup();
#endif
}

std::string RawServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool RawServer::stopping() const {
  std::lock_guard<std::mutex> hold(lock_);
  return stopping_;
}

void RawServer::accept_loop() {
  while (!stopping()) {
    if (!readable(listener_, kSlice)) continue;
    const Socket s = ::accept(static_cast<Socket>(listener_), nullptr, nullptr);
#ifdef _WIN32
    if (s == INVALID_SOCKET) continue;
#else
    if (s < 0) continue;
#endif
    ++connections_;
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) {
      close_socket(static_cast<intptr_t>(s));
      break;
    }
    open_.push_back(static_cast<intptr_t>(s));
    threads_.emplace_back([this, s] { serve(static_cast<intptr_t>(s)); });
  }
}

void RawServer::serve(intptr_t s) {
  RawConnection connection(*this, s);
  const auto deadline = std::chrono::steady_clock::now() + kConnectionLimit;
  bool complete = false;
  while (!complete && !stopping() && std::chrono::steady_clock::now() < deadline) {
    if (!readable(s, kSlice)) continue;
    char buffer[4096];
    const auto got = ::recv(static_cast<Socket>(s), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    connection.request_.append(buffer, static_cast<size_t>(got));
    const size_t end = connection.request_.find("\r\n\r\n");
    if (end != std::string::npos) {
      connection.request_.resize(end + 2);
      complete = true;
    }
  }
  if (complete) reply_(connection);
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::erase(open_, s);
  }
  close_socket(s);
}

}  // namespace telvo_test
