// Ending the host process must be quick and clean with the worker idle or
// in a stalled transfer, whether main returns or another thread calls
// exit(). Windows ends the worker before telvo.dll is detached, so the
// detach must not wait for it.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "test_server.h"

namespace telvo_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::wstring beside_this_program(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  return dir.substr(0, dir.find_last_of(L"\\/") + 1) + name;
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

struct HostRun {
  bool reached_exit = false;
  bool exited = false;
  DWORD exit_code = 0;
  std::chrono::milliseconds took{0};
};

// Starts exit_host, waits for its "exiting" line, then for its end.
HostRun run_host(const std::string& state, const std::string& how, const std::string& url) {
  HostRun run;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return run;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  const std::wstring program = beside_this_program(L"exit_host.exe");
  std::wstring command =
      L"\"" + program + L"\" " + widen(state) + L" " + widen(how) + L" " + widen(url);
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    return run;
  }

  // The line arrives, or the pipe breaks when the host ends early.
  const auto deadline = Clock::now() + 10s;
  std::string out;
  while (out.find('\n') == std::string::npos && Clock::now() < deadline) {
    DWORD available = 0;
    if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) break;
    if (available == 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    char buffer[64];
    DWORD got = 0;
    if (!ReadFile(read_end, buffer, sizeof buffer, &got, nullptr)) break;
    out.append(buffer, got);
  }
  run.reached_exit = out.rfind("exiting", 0) == 0;  // then LF, or CRLF in text mode
  const auto exiting = Clock::now();
  if (WaitForSingleObject(process.hProcess, 10000) == WAIT_OBJECT_0) {
    run.exited = true;
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exiting);
    GetExitCodeProcess(process.hProcess, &run.exit_code);
  } else {
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, 10000);
  }
  CloseHandle(read_end);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return run;
}

TEST(ProcessExit, QuickWithWorkerIdleOrInStalledTransfer) {
  TestServer server;
  for (const char* state : {"idle", "busy"}) {
    for (const char* how : {"return", "exit-thread"}) {
      SCOPED_TRACE(std::string(state) + ", " + how);
      const std::string url = server.url(std::string(state) == "busy" ? "/stall" : "/hello");
      const HostRun run = run_host(state, how, url);
      ASSERT_TRUE(run.reached_exit) << "the host never got to its exit";
      ASSERT_TRUE(run.exited) << "the host did not exit";
      EXPECT_EQ(run.exit_code, 0u);
      EXPECT_LT(run.took, 1500ms);
      std::printf("exit with the worker %s (%s) took %lld ms\n", state, how,
                  static_cast<long long>(run.took.count()));
      server.release_stalls();
      server.clear_log();
    }
  }
}

}  // namespace
}  // namespace telvo_test
