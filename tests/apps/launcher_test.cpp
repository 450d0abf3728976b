// The desktop launcher, run as a program with compiled stand-ins for the web
// framework (`streamlit`) and the browser opener (`xdg-open`) on PATH.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "win_launcher/launch_plan.h"

namespace {

namespace fs = std::filesystem;
using tonewell::testing::read_file;
using tonewell::testing::TempDir;

const fs::path kFrameworkDir = STANDIN_FRAMEWORK_DIR;
const fs::path kBrowserDir = STANDIN_BROWSER_DIR;

struct Outcome {
  int status = -1;     // exit status, or -1 when ended by a signal
  int signal = 0;      // the ending signal, if any
  std::string out, err;
};

// Runs `program` with `args` (program name excluded) from `cwd` with exactly
// the environment `env`, collecting its status and both output streams.
Outcome run_program(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
        const std::map<std::string, std::string>& env, const TempDir& scratch) {
  // The streams go to files instead of pipes, so a detached opener that outlives the launcher
  // cannot block the reader. A test can also read them again later, until the next run truncates
  // them.
  const std::string out_path = scratch.file("launcher.out"), err_path = scratch.file("launcher.err");
  // All strings are stored before any pointer to them is taken. Growing the vector afterwards
  // could move them and leave the pointers dangling.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  // execve finds the end of each list by its null pointer, so both lists need one.
  envp.push_back(nullptr);
  std::string arg0 = program.filename().string();
  // execve takes pointers to non-const characters, so the arguments are copied and the caller's
  // strings stay untouched.
  std::vector<std::string> args_copy = args;
  argv.push_back(arg0.data());
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  // The child must leave through execve or _exit. Returning from here would run the rest of the
  // test program a second time.
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    // Status 120 means the child could not be set up and 121 that the program could not be
    // started. The working folder has changed by the time of execve, so `program` should be an
    // absolute path.
    if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(120);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(121);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  Outcome r;
  // Just one of these two conditions holds for an ended process. After a signal the status keeps
  // its initial -1, which no real exit status can equal.
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

// A "key=value" log as the stand-ins write it; keys repeat when the program
// ran twice, and the last value wins.
std::map<std::string, std::string> parse_log(const std::string& text) {
  std::map<std::string, std::string> log;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts, and `start` then moves past the end and stops
    // the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const std::size_t eq = line.find('=');
    // Only the first equals sign splits the line, because values may contain more of them:
    // "arg3=--server.address=localhost" gives the key "arg3" and the value
    // "--server.address=localhost". Lines without one are skipped.
    if (eq != std::string::npos) log[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return log;
}

// Waits up to `timeout` for the detached opener's log.
std::optional<std::string> wait_for(const fs::path& file, std::chrono::milliseconds timeout) {
  // The steady clock keeps the deadline right even if the system time is changed during the wait.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (fs::exists(file)) return read_file(file);
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One launcher installation: a copy of the executable in a folder of its own
// (the "base folder"), a folder elsewhere to start it from, and the logs.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved, because the tests compare these paths with the
    // working folder the framework reports. The blank in the name shows that paths with blanks
    // survive the launch.
    base_ = fs::canonical(dir_.path()) / "Tonewell app";
    // Every launch starts here, so a working folder equal to `base_` can only come from the
    // launcher changing it.
    elsewhere_ = fs::canonical(dir_.path()) / "elsewhere";
    fs::create_directories(base_);
    fs::create_directories(elsewhere_);
    exe_ = base_ / "win_launcher";
    // A real copy makes `base_` the folder of the executable. A link would lead back to the build
    // folder.
    fs::copy_file(WIN_LAUNCHER_PATH, exe_);
    framework_log_ = dir_.path() / "framework.log";
    browser_log_ = dir_.path() / "browser.log";
    // This is the complete environment of the launcher. Nothing is inherited from the test
    // process, so the user's own PATH and settings play no part.
    env_ = {{"PATH", kFrameworkDir.string() + ":" + kBrowserDir.string()},
            {"LAUNCHER_TEST_LOG", framework_log_.string()},
            {"BROWSER_TEST_LOG", browser_log_.string()}};
  }

  // An empty `exe` means the installed copy. Changes a test makes to `env_` stay in force for its
  // later launches.
  Outcome launch(const std::vector<std::string>& args = {}, const fs::path& exe = {}) {
    return run_program(exe.empty() ? exe_ : exe, args, elsewhere_, env_, dir_);
  }
  std::map<std::string, std::string> framework_log() const { return parse_log(read_file(framework_log_)); }
  // The opener runs detached and may finish after the launcher has ended, so its log is waited for
  // instead of read at once.
  std::optional<std::string> browser_log(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return wait_for(browser_log_, timeout);
  }

  TempDir dir_{"launcher"};
  fs::path base_, elsewhere_, exe_, framework_log_, browser_log_;
  std::map<std::string, std::string> env_;
};

TEST_F(Launcher, HandsTheFrameworkTenArgumentsAndItsEnvironment) {
  // These four values all contradict what the launcher needs, so the checks below show that it
  // replaces them and does not just fill in missing ones.
  env_["MPLBACKEND"] = "TkAgg";
  env_["STREAMLIT_SERVER_FILE_WATCHER_TYPE"] = "auto";
  env_["STREAMLIT_CONFIG_DIR"] = "/somewhere/else";
  env_["STREAMLIT_GLOBAL_DEVELOPMENT_MODE"] = "true";
  // The launcher's own arguments must not reach the framework: the count stays at ten and the port
  // at 8501.
  const Outcome r = launch({"--server.port=9999", "extra"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  auto log = framework_log();
  const std::vector<std::string> expected = {
      "streamlit", "run", (base_ / "app.py").string(), "--server.address=localhost",
      "--server.port=8501", "--server.headless=true", "--server.runOnSave=false",
      "--server.fileWatcherType=none", "--browser.gatherUsageStats=false",
      "--global.developmentMode=false"};
  EXPECT_EQ(log["argc"], "10");
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(log["arg" + std::to_string(i)], expected[i]) << "argument " << i;
  // The launch began in `elsewhere_`, so the launcher must have changed to its own folder first.
  EXPECT_EQ(log["cwd"], base_.string());
  const std::map<std::string, std::string> variables = {
      {"MPLBACKEND", "Agg"},
      {"STREAMLIT_GLOBAL_DEVELOPMENT_MODE", "false"},
      {"STREAMLIT_CONFIG_DIR", (base_ / ".streamlit").string()},
      {"STREAMLIT_SERVER_RUN_ON_SAVE", "false"},
      {"STREAMLIT_SERVER_FILE_WATCHER_TYPE", "none"},
      {"STREAMLIT_BROWSER_GATHER_USAGE_STATS", "false"}};
  for (const auto& [name, value] : variables) EXPECT_EQ(log[name], value) << name;

  // The opener gets exactly the address, and its own output goes nowhere.
  const auto browser = browser_log();
  ASSERT_TRUE(browser.has_value());
  auto b = parse_log(*browser);
  EXPECT_EQ(b["argc"], "2");
  EXPECT_EQ(b["arg0"], "xdg-open");
  EXPECT_EQ(b["arg1"], "http://localhost:8501");
  // The streams are read again because the opener may still have been running at the first check.
  // It prints its lines before it writes its log, so by now they would be visible if they had
  // leaked.
  EXPECT_EQ(read_file(dir_.file("launcher.out")), "");
  EXPECT_EQ(read_file(dir_.file("launcher.err")), "");
}

TEST_F(Launcher, StartedThroughALinkWorksInTheExecutablesFolder) {
  const fs::path links = fs::canonical(dir_.path()) / "links";
  fs::create_directories(links);
  // The link has both another folder and another name, so neither can be used to find app.py. The
  // launcher has to follow it to the real executable.
  fs::create_symlink(exe_, links / "tonewell");
  const Outcome r = launch({}, links / "tonewell");
  EXPECT_EQ(r.status, 0);
  auto log = framework_log();
  EXPECT_EQ(log["cwd"], base_.string());
  EXPECT_EQ(log["arg2"], (base_ / "app.py").string());
  EXPECT_EQ(log["STREAMLIT_CONFIG_DIR"], (base_ / ".streamlit").string());
}

TEST_F(Launcher, AProjectConfigurationBesideItChangesNoArgument) {
  fs::create_directories(base_ / ".streamlit");
  // The file asks for another port, another address and development mode. The launcher must still
  // pass its own values for all three as arguments.
  std::ofstream(base_ / ".streamlit" / "config.toml")
      << "[server]\nport = 9000\naddress = \"0.0.0.0\"\n[global]\ndevelopmentMode = true\n";
  ASSERT_EQ(launch().status, 0);
  auto log = framework_log();
  EXPECT_EQ(log["argc"], "10");
  EXPECT_EQ(log["arg3"], "--server.address=localhost");
  EXPECT_EQ(log["arg4"], "--server.port=8501");
  EXPECT_EQ(log["arg9"], "--global.developmentMode=false");
}

TEST_F(Launcher, FindsTheFrameworkOnlyAsARunnableFileInAnAbsoluteEntry) {
  // Entries that must be passed over: relative ones (here they would find the
  // decoy beside the executable once the working folder has changed), a
  // folder named like the program, a file that is not executable.
  const fs::path decoy_log = dir_.path() / "decoy.log";
  // This decoy is a working copy, so picking it would not fail the launch. Only the path of the
  // program that ran gives it away.
  fs::copy_file(kFrameworkDir / "streamlit", base_ / "streamlit");
  const fs::path folder_entry = dir_.path() / "folder_entry", plain_entry = dir_.path() / "plain_entry";
  fs::create_directories(folder_entry / "streamlit");
  fs::create_directories(plain_entry);
  std::ofstream(plain_entry / "streamlit") << "not a program\n";
  // Without the execute permission the file has the right name but cannot be run.
  fs::permissions(plain_entry / "streamlit", fs::perms::owner_read | fs::perms::owner_write);
  // The real folder comes last, so every unsuitable entry is met first. The two colons after the
  // dot enclose an empty entry, which by POSIX custom means the current folder.
  env_["PATH"] = ".::" + folder_entry.string() + ":" + plain_entry.string() + ":" + kFrameworkDir.string();
  const Outcome r = launch();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(framework_log()["exe"], (kFrameworkDir / "streamlit").string());
}

TEST_F(Launcher, PassesTheFrameworksStatusThrough) {
  for (const int status : {0, 1, 2, 3, 125}) {
    env_["STANDIN_MODE"] = "status:" + std::to_string(status);
    const Outcome r = launch();
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.err, "") << "status " << status;
  }
  // When the framework is killed, the launcher must itself appear ended by the same signal, with
  // no exit status made up from it.
  env_["STANDIN_MODE"] = "signal";
  const Outcome r = launch();
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.signal, SIGTERM);
}

TEST_F(Launcher, APortInUseIsTheFrameworksToReport) {
  // The test holds 8501 itself (or something else already does): the launcher
  // does not probe the port and still runs the framework.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8501);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed bind is not an error here: it means that another program holds the port, which serves
  // the test just as well.
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::listen(sock, 1);
  const Outcome held = launch();
  ::close(sock);
  EXPECT_EQ(held.status, 0);
  EXPECT_EQ(framework_log()["argc"], "10");

  // A framework that finds the port taken: its message and status, with the
  // browser already asked.
  fs::remove(browser_log_);
  // The log of the first launch is removed above, because browser_log would otherwise return it at
  // once instead of waiting for this run's log.
  env_["STANDIN_MODE"] = "port-busy";
  const Outcome busy = launch();
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.err, "Port 8501 is already in use\n");
  const auto browser = browser_log();
  ASSERT_TRUE(browser.has_value());
  EXPECT_EQ(parse_log(*browser)["arg1"], "http://localhost:8501");
}

TEST_F(Launcher, ABrowserThatIsMissingOrFailsChangesNothing) {
  struct Case {
    const char* name;
    std::string path;
    bool failing;
  };
  // The order matters, since BROWSER_FAIL stays set once a case has added it. The case without a
  // failing opener therefore comes first.
  const std::vector<Case> cases = {
      {"no opener on PATH", kFrameworkDir.string(), false},
      {"failing opener", kFrameworkDir.string() + ":" + kBrowserDir.string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is removed so that the argument count below can only come from this launch.
    fs::remove(framework_log_);
    env_["PATH"] = c.path;
    if (c.failing) env_["BROWSER_FAIL"] = "1";
    env_["STANDIN_MODE"] = "status:0";
    const Outcome r = launch();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(framework_log()["argc"], "10");
    // Only this case has an opener that can write a log. It does so before it exits with 4, which
    // shows that it was really started.
    if (c.failing) {
      EXPECT_TRUE(browser_log().has_value());
    }
    EXPECT_EQ(read_file(dir_.file("launcher.out")), "");
    EXPECT_EQ(read_file(dir_.file("launcher.err")), "");
  }
}

TEST_F(Launcher, WithoutTheFrameworkItFailsBeforeAskingTheBrowser) {
  // The opener can be found, so a missing browser log means that the launcher gave up before
  // asking for it.
  env_["PATH"] = kBrowserDir.string();
  const Outcome r = launch();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "win_launcher: the \"streamlit\" command was not found on PATH\n");
  // A passing test waits out the full time here, so it is kept short.
  EXPECT_FALSE(browser_log(std::chrono::milliseconds(300)).has_value());

  // An environment with no PATH at all is a different case from a PATH without a match, and it
  // must end in the same status.
  env_.erase("PATH");
  EXPECT_EQ(launch().status, 1);
}

TEST_F(Launcher, AFrameworkThatCannotBeRunIsAFailureAfterTheBrowserRequest) {
  // Executable, but no program the system can start.
  const fs::path broken = dir_.path() / "broken";
  fs::create_directories(broken);
  // The literal is split because a hex escape takes in every hex digit that follows, and the E of
  // "ELF" is one. The file begins like a Linux program but has no valid content, so it passes the
  // search and fails only when started.
  std::ofstream(broken / "streamlit") << "\x7f" "ELF but not really\n";
  fs::permissions(broken / "streamlit", fs::perms::owner_all);
  env_["PATH"] = broken.string() + ":" + kBrowserDir.string();
  const Outcome r = launch();
  EXPECT_EQ(r.status, 1);
  // The system's reason follows the last colon and is not fixed here, but the message must name
  // the full path that was tried.
  EXPECT_EQ(r.err.rfind("win_launcher: cannot run " + (broken / "streamlit").string() + ": ", 0), 0u)
      << r.err;
  // Exactly one newline means that the failure is told in a single line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  // The file was found on PATH, so the browser was asked before the start failed, unlike when no
  // framework is found at all.
  EXPECT_TRUE(browser_log().has_value());
}

// The Windows command line: every argument comes back unchanged from
// CommandLineToArgvW's splitting rules.
TEST(LauncherCommandLine, QuotesArgumentsByTheWindowsSplittingRules) {
  struct Case {
    const char* name;
    std::string arg;
    std::string token;
  };
  // Blanks, tabs, quotation marks and empty text call for quotes. Backslashes stay single unless
  // they stand before a quotation mark, where they are doubled: the two in the "backslashes before
  // a quotation mark" row become four, and a fifth escapes the mark. A trailing one is doubled
  // inside quotes so that it does not escape the closing mark.
  const std::vector<Case> cases = {
      {"plain", "run", "run"},
      {"option", "--server.address=localhost", "--server.address=localhost"},
      {"empty", "", "\"\""},
      {"blank in a path", R"(C:\Program Files\Tonewell\app.py)", R"("C:\Program Files\Tonewell\app.py")"},
      {"backslashes without quoting", R"(C:\a\\b\)", R"(C:\a\\b\)"},
      {"trailing backslash when quoted", R"(C:\my app\)", R"("C:\my app\\")"},
      {"embedded quotation mark", R"(say "hi")", R"("say \"hi\"")"},
      {"backslashes before a quotation mark", R"(a\\"b)", R"("a\\\\\"b")"},
      {"tab", "a\tb", "\"a\tb\""},
  };
  for (const auto& c : cases) EXPECT_EQ(win_launcher::quote_argument(c.arg), c.token) << c.name;

  const std::vector<std::string> args = {"streamlit", "run", R"(D:\Tone well\app.py)", "--x=1"};
  // Arguments are quoted one by one and joined by single blanks, so only the path with a blank in
  // it gets quotes.
  EXPECT_EQ(win_launcher::command_line(args), R"(streamlit run "D:\Tone well\app.py" --x=1)");
}

}  // namespace
