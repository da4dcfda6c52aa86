/*
 * Wraps the Winsock and POSIX socket calls behind functions on intptr_t handles, with -1 standing
 * for no socket. Accepting and receiving wait in short slices: the loop asks the stop function,
 * lets readable() wait for one slice, and only then makes the real call, so another thread can end
 * the wait by its flag alone. LoopbackListener builds on this and keeps Winsock started while its
 * socket is open.
 */
#include "loopback_socket.h"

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

#ifdef _WIN32
using Socket = SOCKET;
constexpr int kShutBoth = SD_BOTH;
constexpr int kSendFlags = 0;  // winsock raises no signal
bool valid(Socket s) { return s != INVALID_SOCKET; }
#else
using Socket = int;
constexpr int kShutBoth = SHUT_RDWR;
constexpr int kSendFlags = MSG_NOSIGNAL;  // a peer gone is a failed send, not a dead test
bool valid(Socket s) { return s >= 0; }
#endif

Socket as_socket(intptr_t s) { return static_cast<Socket>(s); }

// A TCP socket bound to 127.0.0.1 at a port the system picks, listening
// when `backlog` > 0; -1 when any step fails.
intptr_t bind_loopback(int backlog, int& port) {
  const Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!valid(s)) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (backlog > 0 && ::listen(s, backlog) != 0) ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close_socket(static_cast<intptr_t>(s));
    return -1;
  }
  port = ntohs(address.sin_port);
  return static_cast<intptr_t>(s);
}

}  // namespace

SocketLibrary::SocketLibrary() {
#ifdef _WIN32
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) throw std::runtime_error("WSAStartup failed");
#endif
}

SocketLibrary::~SocketLibrary() {
#ifdef _WIN32
  WSACleanup();
#endif
}

LoopbackListener::LoopbackListener(int backlog, const char* failure) {
  socket_ = bind_loopback(backlog, port_);
  // A throw here skips the destructor; bind_loopback has already closed its socket by then, so
  // none is left open.
  if (socket_ == -1) throw std::runtime_error(failure);
}

LoopbackListener::~LoopbackListener() { close_socket(socket_); }

std::string LoopbackListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackListener::accept_until(const Stopping& stopping, std::chrono::milliseconds slice,
                                    const std::function<void(intptr_t)>& take) const {
  while (!stopping()) {
    if (!readable(socket_, slice)) continue;
    const Socket s = ::accept(as_socket(socket_), nullptr, nullptr);
    // `take` runs on this thread, so the next accept waits until it returns; a failed accept is
    // passed over.
    if (valid(s)) take(static_cast<intptr_t>(s));
  }
}

int unused_loopback_port() {
  const SocketLibrary library;
  int port = 0;
  // A backlog of 0 binds without listening, which is enough to be given a port. If that fails,
  // `port` keeps its 0 and 0 is returned.
  const intptr_t s = bind_loopback(0, port);
  if (s != -1) close_socket(s);
  return port;
}

void close_socket(intptr_t s) {
#ifdef _WIN32
  ::closesocket(as_socket(s));
#else
  ::close(as_socket(s));
#endif
}

void shut_socket(intptr_t s) { ::shutdown(as_socket(s), kShutBoth); }

bool readable(intptr_t s, std::chrono::milliseconds time) {
#ifdef _WIN32
  fd_set set;
  FD_ZERO(&set);
  FD_SET(as_socket(s), &set);
  // 1500 ms becomes 1 s and 500000 us.
  timeval limit{static_cast<long>(time.count() / 1000),
                static_cast<long>(time.count() % 1000 * 1000)};
  return ::select(0, &set, nullptr, nullptr, &limit) > 0;
#else
  pollfd p{as_socket(s), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(time.count())) > 0;
#endif
}

bool receive_some(intptr_t s, std::string& buffer, size_t most,
                  std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds slice,
                  const Stopping& stopping) {
  while (!stopping() && std::chrono::steady_clock::now() < deadline) {
    if (!readable(s, slice)) continue;
    const size_t had = buffer.size();
    // Grown by `most` for the call, then cut back to what arrived: 10 bytes held, `most` 4096 and
    // 100 received give sizes 10, 4106, 110. An error counts as 0 bytes, so the buffer ends as it
    // was.
    buffer.resize(had + most);
    const auto got = ::recv(as_socket(s), buffer.data() + had, static_cast<int>(most), 0);
    buffer.resize(had + static_cast<size_t>(std::max<decltype(got)>(got, 0)));
    return got > 0;
  }
  return false;
}

bool send_all(intptr_t s, std::string_view bytes, const Stopping& stopping) {
  while (!bytes.empty()) {
    if (stopping && stopping()) return false;
    // Pieces of at most 65536 bytes let the stop function be asked in between. A send may take
    // less than the piece, so only the bytes it reports are dropped.
    const int piece = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 16));
    const auto sent = ::send(as_socket(s), bytes.data(), piece, kSendFlags);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

}  // namespace telvo_test
