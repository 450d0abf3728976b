// Windows services of the launcher, wide APIs throughout: the module's own
// path with links resolved, SetEnvironmentVariableW, a PATH search for an
// ".exe" of our own, ShellExecuteExW for the browser, and CreateProcessW for
// the framework inside a kill-on-close job, waited for with Ctrl-C ignored.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h.
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform.h"

namespace win_launcher::platform {

namespace fs = std::filesystem;

namespace {

std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::wstring widen(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::string system_message(DWORD err) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring msg = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!msg.empty() && (msg.back() == L'\n' || msg.back() == L'\r' || msg.back() == L' '))
    msg.pop_back();
  std::string out = utf8(msg);
  if (out.empty()) out = "error " + std::to_string(err);
  return out;
}

[[noreturn]] void fail(const std::string& what, DWORD err) {
  throw std::runtime_error(what + ": " + system_message(err));
}

// Longest path we accept from the system (the NT limit).
constexpr DWORD kMaxPath = 32768;

std::wstring module_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) fail("cannot find the executable's own path", GetLastError());
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    if (buf.size() >= kMaxPath) fail("cannot find the executable's own path", ERROR_INSUFFICIENT_BUFFER);
    buf.resize(buf.size() * 2);
  }
}

// The final path of an existing file, links and junctions resolved, in its
// ordinary drive or UNC form; empty when the system cannot give it.
std::wstring final_path(const std::wstring& path) {
  const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = 0;
  for (;;) {
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n < buf.size() || n > kMaxPath) break;
    buf.resize(n + 1);
  }
  CloseHandle(h);
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  const std::wstring unc = L"\\\\?\\UNC\\", local = L"\\\\?\\";
  if (buf.rfind(unc, 0) == 0) return L"\\\\" + buf.substr(unc.size());
  if (buf.rfind(local, 0) == 0) return buf.substr(local.size());
  return buf;
}

std::wstring variable(const wchar_t* name) {
  std::wstring buf(1024, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);
  }
}

bool is_file(const fs::path& p) {
  const DWORD attrs = GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The launcher waits for the framework, which handles Ctrl-C and Ctrl-Break
// itself; the launcher outlives them and ends with the framework's status.
BOOL WINAPI ignore_interrupts(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

}  // namespace

fs::path executable_folder() {
  const std::wstring exe = module_path();
  const std::wstring resolved = final_path(exe);
  return fs::path(resolved.empty() ? exe : resolved).parent_path();
}

void change_folder(const fs::path& folder) {
  if (!SetCurrentDirectoryW(folder.c_str()))
    fail("cannot change the working folder to " + display(folder), GetLastError());
}

void set_variable(const native_string& name, const native_string& value) {
  if (!SetEnvironmentVariableW(name.c_str(), value.c_str()))
    fail("cannot set " + utf8(name), GetLastError());
}

std::optional<fs::path> find_program(std::string_view name) {
  // Only an ".exe" is ever run: a ".bat" or ".cmd" would pass its arguments
  // through the command interpreter.
  const std::wstring file = widen(name) + L".exe";
  const std::wstring entries = variable(L"PATH");
  std::size_t start = 0;
  while (start <= entries.size()) {
    std::size_t end = entries.find(L';', start);
    if (end == std::wstring::npos) end = entries.size();
    std::wstring entry = entries.substr(start, end - start);
    start = end + 1;
    if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"')
      entry = entry.substr(1, entry.size() - 2);
    const fs::path folder(entry);
    // A relative entry (or a drive-relative one) names a folder relative to
    // the working folder; the launcher never runs a program found that way.
    if (entry.empty() || !folder.is_absolute()) continue;
    const fs::path candidate = folder / file;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

void open_browser(std::string_view url) noexcept {
  try {
    const std::wstring address = widen(url);
    // The shell may hand the request to COM components.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = address.c_str();
    info.nShow = SW_SHOWNORMAL;
    ShellExecuteExW(&info);  // the outcome is not looked at
    if (SUCCEEDED(com)) CoUninitialize();
  } catch (const std::exception&) {
  }
}

int run_framework(const fs::path& program, const std::vector<native_string>& args) {
  std::wstring line = command_line(args);
  line.push_back(L'\0');

  // The framework's server runs inside a job that ends with the launcher's
  // last handle to it, so it never outlives the launcher. The job's handle is
  // not inherited.
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  SetConsoleCtrlHandler(ignore_interrupts, TRUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                      &process))
    fail("cannot run " + display(program), GetLastError());
  // Where the job cannot take the process (an enclosing job that forbids it
  // on an old system), the framework still runs, only without that guard.
  if (job != nullptr) AssignProcessToJobObject(job, process.hProcess);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);

  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  if (!GetExitCodeProcess(process.hProcess, &status)) status = 1;
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

void report(std::string_view message) noexcept {
  try {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err != nullptr && err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode)) {
      // A console shows UTF-16 whatever its code page.
      const int n = MultiByteToWideChar(CP_UTF8, 0, message.data(), static_cast<int>(message.size()),
                                        nullptr, 0);
      std::wstring text(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
      if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, message.data(), static_cast<int>(message.size()), text.data(), n);
      text += L"\r\n";
      DWORD written = 0;
      WriteConsoleW(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      return;
    }
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputs("\n", stderr);
    std::fflush(stderr);
  } catch (const std::exception&) {
  }
}

std::string display(const fs::path& p) { return utf8(p.native()); }

}  // namespace win_launcher::platform
