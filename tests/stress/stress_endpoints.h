// The endpoints the host threads call and what each must give back: the
// tests' servers, the plan of one request (what is submitted, what its
// results and its server's log must show), and the random mix of plans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_server.h"

namespace telvo_stress {

using telvo_test::TestServer;

// The answers of telvo_get_request_status.
constexpr int32_t kFinished = 0;
constexpr int32_t kPending = 1;
constexpr int32_t kNotAvailable = 9201;

// What a request's results must be.
struct Expect {
  int32_t status = kFinished;
  int32_t code = 200;
  std::string body;
  // The body may end anywhere in `body` (a cap met by a decoded body as it
  // grows, a coding that breaks off).
  bool prefix_only = false;
  // Finished requests: the header text is these lines plus the server's
  // connection line, in the server's (sorted) order; failed ones have none.
  std::vector<std::string> header_lines;
};

// One request: what is submitted, what it must give, what its server sees.
struct Plan {
  std::string what;  // for reports
  std::string method;
  bool null_method = false;
  std::string url;
  std::string headers;  // the token line is added on submission
  std::string body;
  Expect expect;
  TestServer* server = nullptr;  // where it is logged, if it gets there
  bool arrives = true;           // performed to its end, that server logs it
  std::string wire_method;       // what that server must see
  std::string wire_body;
  bool check_wire_body = false;
  bool via_ex = false;                 // submitted with telvo_create_request_ex
  std::optional<std::string> options;  // none: a null pointer
  size_t many_lines = 0;               // X-Many lines that server must see
  // The extension of 1.2. The lane word is added on submission (-1: none,
  // which is lane 0), and so is the window.
  int lane = -1;
  int64_t window = 0;
  bool take = false;      // the host thread takes pieces as the body comes
  int takers = 0;         // or this many threads of their own take at once
  bool counting = false;  // the body is counting_bytes: a piece tells its place
  bool decoded = false;   // the response is encoded and decompress=1 decodes it
  int64_t cap = 0;        // max_response_bytes, which no body received may pass
  // The least time its server spends answering it: the next request of its
  // lane cannot reach a server sooner.
  int server_ms = 0;

  int lane_in_effect() const { return lane < 0 ? 0 : lane; }
  // The options text as submitted; none for a null pointer.
  std::optional<std::string> options_text() const;
};

// Moves the plan to `lane`, through telvo_create_request_ex.
void put_in_lane(Plan& plan, int lane);

// The tests' servers, up for the whole run.
struct Servers {
  TestServer http;
  std::unique_ptr<TestServer> https;        // certificate for 127.0.0.1
  std::unique_ptr<TestServer> https_wrong;  // certificate for another name
  std::string refused;
  bool isolated = std::getenv("TELVO_TEST_ISOLATED") != nullptr;

  Servers();
};

// Set by the driver before any host thread starts.
extern Servers* servers;

// A reply of the tests' servers: its Content-Length and Content-Type lines
// are added to the `extra` lines (HEAD: `length` is what GET would give).
Expect finished(int32_t code, std::string body, std::string type,
                std::vector<std::string> extra = {}, std::optional<size_t> length = {});
// A failure with libcurl's code, keeping what body had arrived.
Expect failed(int32_t code, std::string body = "");

// The two texts a finished request may carry: the connection line is
// "Keep-Alive" unless the server closes the connection after this reply.
std::vector<std::string> header_texts(const Expect& e);

// Every random draw of a host thread comes from its own generator, seeded
// from the run's seed: the same seed makes the same choices.
using Rng = std::mt19937_64;

inline size_t pick(Rng& rng, size_t n) { return static_cast<size_t>(rng() % n); }

// One request of the mix, drawn at random. `takers_allowed`: it may be one
// taken by threads of its own.
Plan plan_request(Rng& rng, bool takers_allowed = false);

}  // namespace telvo_stress
