/*
 * Starts a child process with its stdout on a pipe, polls that pipe for a first line, then waits
 * on the process handle and records how the child ended. If the pipe or the process cannot be
 * created, the default HostRun comes back with exit_code 0, so exited must be checked before the
 * code means anything.
 */
#include "host_process.h"

#include <windows.h>

#include <thread>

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

// Right for ASCII only, as each char becomes one wchar_t.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

HostRun run_host(const std::string& state, const std::string& how, const std::string& url) {
  HostRun run;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return run;
  // CreatePipe made both ends inheritable; the child needs only the write end.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  const std::wstring program = beside_this_program(L"exit_host.exe");
  // Only the program path is quoted, so the arguments must hold no spaces.
  std::wstring command =
      L"\"" + program + L"\" " + widen(state) + L" " + widen(how) + L" " + widen(url);
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  // While this copy is open the pipe cannot break, and a host that ends early would be polled
  // until the deadline.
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
    // Peeking first keeps ReadFile from blocking past the deadline.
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
    // exited stays false here; the second wait lets the kill take effect before returning.
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, 10000);
  }
  CloseHandle(read_end);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return run;
}

}  // namespace telvo_test
