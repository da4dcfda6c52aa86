#include "defaults.h"

#include <mutex>
#include <utility>

#include "platform.h"

namespace telvo {
namespace {

// Held only to copy or replace the two below, never during a parse or a
// read of the system's store, and taken by nothing else meanwhile. Held
// across a fork too, so that a child never starts with it taken by a
// thread it does not have. Constant-initialised, and its fork handlers
// registered as the library loads: registered by the first call that took
// it, they left a child forked during that call waiting for ever on the
// call's set-up of the lock, which the child had copied half done. The two
// below are set up under it, so no fork copies them half done either.
std::mutex settings_lock;
void lock_for_fork() { settings_lock.lock(); }
void unlock_after_fork() { settings_lock.unlock(); }
struct ForkHandlers {
  ForkHandlers() { call_around_fork(lock_for_fork, unlock_after_fork, unlock_after_fork); }
};
const ForkHandlers fork_handlers;
// The words' options, without trust (which is set apart).
RequestOptions& default_words() {
  static RequestOptions options;
  return options;
}
std::shared_ptr<const Trust>& private_trust() {
  static std::shared_ptr<const Trust> trust;
  return trust;
}

}  // namespace

RequestOptions request_defaults() {
  std::lock_guard<std::mutex> hold(settings_lock);
  RequestOptions options = default_words();
  options.trust = private_trust();
  return options;
}

bool set_default_options(std::string_view text, std::string_view& bad_word) {
  RequestOptions parsed;
  if (!parse_request_options(text, parsed, bad_word)) return false;
  std::lock_guard<std::mutex> hold(settings_lock);
  std::swap(default_words(), parsed);
  return true;  // the old options go after the lock
}

size_t set_private_trust(std::string_view pem, std::string& error) {
  std::shared_ptr<const Trust> fresh;
  size_t count = 0;
  if (!pem.empty()) {
    std::string certificates;
    count = read_certificates(pem, certificates, error);
    if (count == 0) return 0;
    fresh = make_trust(std::move(certificates), count);
  }
  std::lock_guard<std::mutex> hold(settings_lock);
  std::swap(private_trust(), fresh);
  return count;
}

}  // namespace telvo
