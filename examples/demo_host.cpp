// telvo-demo: fetches the URLs given on the command line, printing a
// progress line per request while it polls and a summary table at the end.
// With no URL it starts a local server on 127.0.0.1 and fetches a few paths
// from it (a small page, a large body, a slow body, a missing page).
//
//   telvo-demo [--timeout SECONDS] [URL...]
//
// Exits 0 when every request finished (whatever its HTTP code), 1 when a
// transfer failed or was still pending at the time-out, 2 on bad arguments.
#include <httplib.h>
#include <telvo/telvo.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollPause = std::chrono::milliseconds(10);
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
constexpr uint64_t kFirstBuffer = 64 * 1024;
constexpr uint64_t kMaxBuffer = uint64_t{1} << 30;

// The embedded server and what each of its paths sends.
class LocalServer {
 public:
  LocalServer() {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello from telvo-demo\n", "text/plain");
    });
    server_.Get("/large", [](const httplib::Request&, httplib::Response& response) {
      std::string body(4 * 1024 * 1024, '\0');
      for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
      response.set_content(body, "application/octet-stream");
    });
    // Eight pieces 150 ms apart, without Content-Length: slow enough to
    // watch it being polled.
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "text/plain", [](size_t offset, httplib::DataSink& sink) {
            const size_t piece = offset / 8;
            if (piece >= 8) {
              sink.done();
              return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            return sink.write("piece .\n", 8);
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~LocalServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  bool running() const { return port_ > 0 && server_.is_running(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

enum class State { Pending, Finished, Failed, TimedOut };

struct Fetch {
  std::string url;
  int32_t rid = 0;
  State state = State::Pending;
  int32_t code = 0;
  int64_t bytes = 0;
  double seconds = 0;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// There is no size query: the header text is read into a growing buffer.
std::string header_text(int32_t rid) {
  std::string text;
  for (uint64_t size = 4096; size <= (uint64_t{64} << 20); size *= 8) {
    text.resize(size);
    const uint64_t length = telvo_get_https_response_headers(rid, text.data(), size);
    if (length > 0) {
      text.resize(length);
      return text;
    }
  }
  return {};
}

// Content-Length, when the response has one: the body is then that long.
uint64_t body_bound(const std::string& headers) {
  static constexpr std::string_view kName = "Content-Length:";
  for (size_t start = 0; start < headers.size();) {
    size_t end = headers.find('\n', start);
    if (end == std::string::npos) end = headers.size();
    const std::string_view line(headers.data() + start, end - start);
    if (starts_with_ignoring_case(line, kName)) {
      const unsigned long long length =
          std::strtoull(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
      if (length < kMaxBuffer) return length + 1;
    }
    start = end + 1;
  }
  return 0;
}

// The body length, read with a buffer bounded by Content-Length, or grown.
int64_t body_size(int32_t rid, uint64_t bound) {
  for (uint64_t size = bound != 0 ? bound : kFirstBuffer; size <= kMaxBuffer; size *= 8) {
    // Left uninitialised: large buffers then cost nothing until written.
    const std::unique_ptr<char[]> buffer(new char[size]);
    const int64_t length = telvo_get_https_response_data(rid, nullptr, buffer.get(), size);
    if (length != 0 || size == 1) return std::max<int64_t>(length, 0);
  }
  return 0;
}

const char* state_name(State state) {
  switch (state) {
    case State::Pending:
      return "pending";
    case State::Finished:
      return "finished";
    case State::Failed:
      return "failed";
    case State::TimedOut:
      return "timed out";
  }
  return "?";
}

void collect(Fetch& fetch, int32_t status, Clock::time_point start) {
  fetch.seconds = seconds_since(start);
  fetch.code = telvo_get_https_response_code(fetch.rid);
  if (status == 0) {
    fetch.state = State::Finished;
    fetch.bytes = body_size(fetch.rid, body_bound(header_text(fetch.rid)));
    std::printf("[%6.2fs] rid %-3d finished   HTTP %d, %lld bytes\n", fetch.seconds, fetch.rid,
                fetch.code, static_cast<long long>(fetch.bytes));
  } else {
    fetch.state = State::Failed;
    fetch.bytes = body_size(fetch.rid, 0);  // what arrived before the failure
    std::printf("[%6.2fs] rid %-3d failed     libcurl code %d\n", fetch.seconds, fetch.rid,
                fetch.code);
  }
  telvo_delete_request(fetch.rid);
}

void print_table(const std::vector<Fetch>& fetches) {
  std::printf("\n%-5s %-10s %12s %9s  %-10s %s\n", "rid", "code", "bytes", "time", "result", "url");
  for (const Fetch& fetch : fetches) {
    char code[32];
    if (fetch.state == State::Failed)
      std::snprintf(code, sizeof code, "curl %d", fetch.code);
    else if (fetch.state == State::Finished)
      std::snprintf(code, sizeof code, "%d", fetch.code);
    else
      std::snprintf(code, sizeof code, "-");
    std::printf("%-5d %-10s %12lld %8.2fs  %-10s %s\n", fetch.rid, code,
                static_cast<long long>(fetch.bytes), fetch.seconds, state_name(fetch.state),
                fetch.url.c_str());
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: telvo-demo [--timeout SECONDS] [URL...]\n"
               "With no URL, fetches from a server of its own on 127.0.0.1.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double timeout = 60;
  std::vector<Fetch> fetches;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--timeout" && i + 1 < argc) {
      char* end = nullptr;
      timeout = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(timeout > 0)) return usage();
    } else if (arg == "--help" || arg == "-h" || (arg.size() > 1 && arg[0] == '-')) {
      return usage();
    } else {
      fetches.push_back(Fetch{arg});
    }
  }

  std::unique_ptr<LocalServer> server;
  if (fetches.empty()) {
    server = std::make_unique<LocalServer>();
    if (!server->running()) {
      std::fprintf(stderr, "telvo-demo: the local server did not start\n");
      return 1;
    }
    for (const char* path : {"/hello", "/large", "/slow", "/missing", "/hello"})
      fetches.push_back(Fetch{server->url(path)});
    std::printf("telvo-demo: local server at %s\n", server->url("").c_str());
  }
  std::printf("telvo-demo (telvo %s): %zu requests, time-out %g s\n", TELVO_VERSION, fetches.size(),
              timeout);
  std::fflush(stdout);

  if (telvo_init_service() != 1) {
    std::fprintf(stderr, "telvo-demo: telvo_init_service failed\n");
    telvo_shutdown();
    return 1;
  }
  const Clock::time_point start = Clock::now();
  for (Fetch& fetch : fetches) {
    fetch.rid = telvo_create_request_https("GET", fetch.url.c_str(), "", "");
    if (fetch.rid == 0) fetch.state = State::Failed;
  }

  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  auto next_progress = start;
  for (;;) {
    size_t pending = 0;
    for (Fetch& fetch : fetches) {
      if (fetch.state != State::Pending) continue;
      const int32_t status = telvo_get_request_status(fetch.rid);
      if (status == 1)
        ++pending;
      else
        collect(fetch, status, start);
    }
    if (pending == 0 || Clock::now() >= deadline) break;
    if (Clock::now() >= next_progress) {
      // One worker performs the requests in submission order, so the first
      // pending one is running and the others wait behind it.
      bool first = true;
      for (const Fetch& fetch : fetches) {
        if (fetch.state != State::Pending) continue;
        std::printf("[%6.2fs] rid %-3d %-10s %s\n", seconds_since(start), fetch.rid,
                    first ? "running" : "queued", fetch.url.c_str());
        first = false;
      }
      next_progress += kProgressEvery;
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(kPollPause);
  }

  for (Fetch& fetch : fetches) {
    if (fetch.state != State::Pending) continue;
    // Deleting is safe at any moment: a queued request is dropped, a
    // running transfer aborted.
    telvo_delete_request(fetch.rid);
    fetch.state = State::TimedOut;
    fetch.seconds = seconds_since(start);
  }
  telvo_shutdown();

  print_table(fetches);
  const auto count = [&](State state) {
    return std::count_if(fetches.begin(), fetches.end(),
                         [state](const Fetch& fetch) { return fetch.state == state; });
  };
  const auto failed = count(State::Failed) + count(State::TimedOut);
  std::printf("\n%zu requests: %ld finished, %ld failed, %ld timed out, %.2f s\n", fetches.size(),
              static_cast<long>(count(State::Finished)), static_cast<long>(count(State::Failed)),
              static_cast<long>(count(State::TimedOut)), seconds_since(start));
  return failed > 0 ? 1 : 0;
}
