// Helpers shared by the engine's tests: a temporary working directory, what a
// phase prints, file reading and writing, a test seam set for a scope, and
// runners for the real executable (one at a time, several at once, with a
// file-size limit).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kvx_test {

// Skips the test when it runs as root, who may write into read-only folders.
// Tests that need a folder that cannot be written use it and hold "ReadOnly"
// in their names: scripts/test, when it runs as root, runs them again as an
// unprivileged user.
#define KVX_SKIP_AS_ROOT()                                                       \
  do {                                                                           \
    if (geteuid() == 0) GTEST_SKIP() << "root may write into read-only folders"; \
  } while (false)

// Makes a folder read-only (0555) until it goes out of scope, then gives it
// back its mode, also when an assertion ends the test early, so that the
// test's scratch folder can be removed.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::string folder) : folder_(std::move(folder)) {
    struct stat st {};
    if (stat(folder_.c_str(), &st) == 0) mode_ = st.st_mode & 07777;
    chmod(folder_.c_str(), 0555);
  }
  ~ReadOnlyFolder() { chmod(folder_.c_str(), mode_); }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

 private:
  std::string folder_;
  mode_t mode_ = 0755;
};

// Makes a fresh temporary folder and changes into it; on destruction changes
// back and removes the folder. Logs, "Dlv_Results" and "RandDistrib.txt" live
// in the working directory, so every test that runs a phase or the engine uses
// one.
class TempCwd {
 public:
  TempCwd() : old_(std::filesystem::current_path()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvx_test_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char* made = mkdtemp(buf.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = made;
    std::filesystem::current_path(dir_);
  }
  ~TempCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  TempCwd(const TempCwd&) = delete;
  TempCwd& operator=(const TempCwd&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path old_;
  std::filesystem::path dir_;
};

// Runs `phase` and returns what it printed on standard output. The capture is
// released when `phase` throws, and the exception goes on.
inline std::string StdoutOf(const std::function<void()>& phase) {
  testing::internal::CaptureStdout();
  try {
    phase();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// Fixture of tests that run phases: each test runs in a scratch folder of its
// own and reads what a phase printed with StdoutOf.
class PhaseTest : public testing::Test {
 protected:
  static std::string StdoutOf(const std::function<void()>& phase) {
    return kvx_test::StdoutOf(phase);
  }

 private:
  TempCwd cwd_;
};

// Sends standard output to "console.txt" in the working directory; used inside
// EXPECT_EXIT so that the parent can read what the child printed before exiting.
inline void ConsoleToFile() {
  std::fflush(stdout);
  if (std::freopen("console.txt", "w", stdout) == nullptr) std::abort();
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool FileExists(const std::filesystem::path& p) { return std::filesystem::exists(p); }

// How many names the folder `dir` holds.
inline std::size_t Entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                std::filesystem::directory_iterator()));
}

// Every regular file under `folder` with its bytes, by its path relative to
// `folder`.
inline std::map<std::string, std::string> FilesUnder(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files[std::filesystem::relative(entry.path(), folder).generic_string()] =
          ReadFile(entry.path());
  return files;
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string FixturePath(const std::string& name) {
  return std::string(KVX_FIXTURES_DIR) + "/" + name;
}

inline std::string ExamplePath(const std::string& name) {
  return std::string(KVX_EXAMPLES_DIR) + "/" + name;
}

// Lowers the largest file size that this process may write (RLIMIT_FSIZE)
// to `bytes`, with SIGXFSZ ignored, until it goes out of scope: a write beyond
// it fails with "File too large", as on a full disk. Files written meanwhile,
// captured output included, must stay below it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(long long bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_limit_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &saved_action_);
    rlimit lowered = saved_limit_;
    lowered.rlim_cur = static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_limit_);
    sigaction(SIGXFSZ, &saved_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_limit_{};
  struct sigaction saved_action_ {};
};

// Sets the environment variable `name` (a test seam's) to `value` for its
// scope, or unsets it for nullptr, then gives its earlier value back.
class Seam {
 public:
  Seam(const char* name, const char* value) : name_(name) {
    const char* earlier = std::getenv(name);
    if (earlier != nullptr) earlier_ = earlier;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~Seam() {
    if (earlier_)
      setenv(name_, earlier_->c_str(), 1);
    else
      unsetenv(name_);
  }
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;

 private:
  const char* name_;
  std::optional<std::string> earlier_;
};

struct EngineResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  int signal = 0;   // the signal that ended it, if any
  std::string out;  // standard output
  std::string err;  // standard error
  // Whether WaitWithin killed it (SIGKILL) for running past its time limit.
  bool timed_out = false;
};

// How a child process is set up before it starts its program.
struct ChildSetup {
  // The largest file size it may write (RLIMIT_FSIZE), in bytes, with SIGXFSZ
  // ignored, so that a write beyond it fails with "File too large" as on a
  // full disk; negative leaves the limit as it is. Its standard output and
  // standard error are pipes, which the limit does not touch.
  long long file_size = -1;
  // Its working directory; empty for the current one.
  std::string folder = {};
  // The largest address space it may map (RLIMIT_AS), in bytes; negative
  // leaves the limit as it is. An allocation beyond it fails at once.
  long long address_space = -1;
  // Whether a write beyond `file_size` kills it (SIGXFSZ at its default, as
  // batch schedulers leave it) instead of failing.
  bool killed_at_file_size = false;
  // The user and group it runs as; -1 keeps this process's. Only root can
  // take another's.
  long long uid = -1;
  long long gid = -1;
  // Its supplementary groups when `gid` is set: exactly these (none when
  // empty). Without `gid` it keeps this process's.
  std::vector<long long> groups = {};
  // Variables added to its environment ("NAME=value"), over this process's.
  std::vector<std::string> environment = {};
  // A cgroup's cgroup.procs file, into which it writes its process id before
  // its program starts, so that it runs in that cgroup; empty for none.
  std::string cgroup_procs = {};
};

// Writes the process id of the calling process into the cgroup.procs file
// `procs`. Only calls that are safe in the child of a fork.
inline bool JoinCgroup(const char* procs) {
  char digits[24];
  std::size_t at = sizeof digits;
  unsigned long id = static_cast<unsigned long>(getpid());
  do {
    digits[--at] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id > 0);
  const int fd = open(procs, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t size = sizeof digits - at;
  const bool written = write(fd, digits + at, size) == static_cast<ssize_t>(size);
  return close(fd) == 0 && written;
}

// A program started with `args` (in the current working directory unless
// `setup` names another), running in the background until Wait collects its
// exit status and both output streams. Several can run at once.
class StartedProgram {
 public:
  StartedProgram(const std::string& program, const std::vector<std::string>& args,
                 const ChildSetup& setup = {}) {
    // Absolute, so that a working directory of its own does not change it.
    std::vector<std::string> all{std::filesystem::absolute(program).string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = setup.environment;
    for (char** v = environ; *v != nullptr; ++v) {
      const std::string variable = *v;
      const std::string name = variable.substr(0, variable.find('=') + 1);
      bool replaced = false;
      for (const std::string& added : setup.environment)
        replaced = replaced || added.compare(0, name.size(), name) == 0;
      if (!replaced) variables.push_back(variable);
    }
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      failure_ = "pipe failed";
      return;
    }
    rlimit file_size{};
    getrlimit(RLIMIT_FSIZE, &file_size);
    if (setup.file_size >= 0) file_size.rlim_cur = static_cast<rlim_t>(setup.file_size);
    rlimit address_space{};
    getrlimit(RLIMIT_AS, &address_space);
    if (setup.address_space >= 0) address_space.rlim_cur = static_cast<rlim_t>(setup.address_space);
    struct sigaction at_limit {};
    at_limit.sa_handler = setup.killed_at_file_size ? SIG_DFL : SIG_IGN;
    const std::vector<gid_t> groups(setup.groups.begin(), setup.groups.end());
    pid_ = fork();
    if (pid_ == 0) {
      // Only calls that are safe in the child of a fork, up to the exec.
      if (setup.file_size >= 0 &&
          (sigaction(SIGXFSZ, &at_limit, nullptr) != 0 || setrlimit(RLIMIT_FSIZE, &file_size) != 0))
        _exit(126);
      if (setup.address_space >= 0 && setrlimit(RLIMIT_AS, &address_space) != 0) _exit(126);
      if (!setup.cgroup_procs.empty() && !JoinCgroup(setup.cgroup_procs.c_str())) _exit(126);
      if (!setup.folder.empty() && chdir(setup.folder.c_str()) != 0) _exit(126);
      if (setup.gid >= 0 && (setgroups(groups.size(), groups.data()) != 0 ||
                             setgid(static_cast<gid_t>(setup.gid)) != 0))
        _exit(126);
      if (setup.uid >= 0 && setuid(static_cast<uid_t>(setup.uid)) != 0) _exit(126);
      if (dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
      execve(all[0].c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) failure_ = "fork failed";
  }
  ~StartedProgram() { Wait(); }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  // The process id while it runs (and until Wait collects it).
  pid_t pid() const { return pid_; }

  // Whether the program has ended, without waiting for it.
  bool HasEnded() {
    if (pid_ <= 0 || ended_) return true;
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, WNOHANG) != pid_) return false;
    ended_ = true;
    wstatus_ = wstatus;
    return true;
  }

  // Reads both output streams to their ends and waits for the program's end.
  // Call it once; later calls return an empty result.
  EngineResult Wait() {
    while (out_ >= 0 || err_ >= 0) ReadOutput(-1);
    EngineResult result;
    result.out = std::move(out_text_);
    result.err = std::move(err_text_);
    out_text_.clear();
    err_text_.clear();
    if (pid_ > 0) {
      int wstatus = wstatus_;
      while (!ended_ && waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
      if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
      pid_ = -1;
    }
    if (!failure_.empty()) result.err = failure_;
    return result;
  }

  // What the program has printed on its standard output so far, without
  // waiting for more.
  const std::string& OutputSoFar() {
    if (out_ >= 0 || err_ >= 0) ReadOutput(0);
    return out_text_;
  }

  // As Wait, but a program still running `limit` after this call is killed
  // (SIGKILL) first and its result says timed_out: a run that would hang
  // fails its test instead of hanging the suite. Its output is read
  // meanwhile, so that a program that prints much never stalls on a full
  // pipe and passes for hung.
  EngineResult WaitWithin(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!HasEnded() && std::chrono::steady_clock::now() < deadline) ReadOutput(10);
    const bool killed = !HasEnded() && kill(pid_, SIGKILL) == 0;
    EngineResult result = Wait();
    result.timed_out = killed;
    return result;
  }

 private:
  // Waits up to `timeout_ms` milliseconds (-1: for as long as it takes) for
  // output and reads what came, closing a stream at its end.
  void ReadOutput(int timeout_ms) {
    int* fds[2] = {&out_, &err_};
    std::string* texts[2] = {&out_text_, &err_text_};
    pollfd streams[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(streams, 2, timeout_ms) < 0) {
      if (errno == EINTR) return;
      for (int* fd : fds) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
      }
      return;
    }
    for (int s = 0; s < 2; ++s) {
      if (*fds[s] < 0 || streams[s].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(*fds[s], buffer, sizeof buffer);
      if (got > 0) {
        texts[s]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(*fds[s]);
        *fds[s] = -1;
      }
    }
  }

  pid_t pid_ = -1;
  bool ended_ = false;  // collected by HasEnded, with its wait status
  int wstatus_ = 0;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;  // read so far
  std::string err_text_;
  std::string failure_;
};

// Runs `program` with `args` in the current working directory and returns its
// exit status and both output streams.
inline EngineResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                               const ChildSetup& setup = {}) {
  return StartedProgram(program, args, setup).Wait();
}

// The engine that the tests run: $KVX_TEST_ENGINE when it is set (another
// build, or a copy that another user can run), else the one built with them.
inline std::string EnginePath() {
  const char* engine = std::getenv("KVX_TEST_ENGINE");
  return engine != nullptr && *engine != '\0' ? std::string(engine) : std::string(KVX_ENGINE_PATH);
}

// The end-to-end corpus folder: $KVX_TEST_CORPUS_DIR when it is set (a copy
// that another user can read), else the source tree's.
inline std::string CorpusDir() {
  const char* corpus = std::getenv("KVX_TEST_CORPUS_DIR");
  return corpus != nullptr && *corpus != '\0' ? std::string(corpus) : std::string(KVX_CORPUS_DIR);
}

// Runs the real Kovrin_v1.0 (EnginePath) with `args` in the current working
// directory.
inline EngineResult RunEngine(const std::vector<std::string>& args, const ChildSetup& setup = {}) {
  return RunProgram(EnginePath(), args, setup);
}

// Whether `name`, a file name without its folder, is one that the engine
// gives its temporary files and probes: ".kvx-tmp-" and twelve letters or
// digits.
inline bool IsTemporaryName(const std::string& name) {
  static const std::regex pattern(R"(\.kvx-tmp-[A-Za-z0-9]{12})");
  return std::regex_match(name, pattern);
}

}  // namespace kvx_test
