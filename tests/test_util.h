// Helpers shared by the engine's tests: a temporary working directory, what a
// phase prints, file reading and writing, and a runner for the real executable.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kvx_test {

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

struct EngineResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  int signal = 0;   // the signal that ended it, if any
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the real Kovrin_v1.0 with `args` in the current working directory and
// returns its exit status and both output streams.
inline EngineResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
  const std::filesystem::path out_path =
      std::filesystem::temp_directory_path() / ("kvx_out_" + std::to_string(getpid()) + ".tmp");
  const std::filesystem::path err_path =
      std::filesystem::temp_directory_path() / ("kvx_err_" + std::to_string(getpid()) + ".tmp");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EngineResult result;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.err = "posix_spawn failed";
    return result;
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}

inline EngineResult RunEngine(const std::vector<std::string>& args) {
  return RunProgram(KVX_ENGINE_PATH, args);
}

}  // namespace kvx_test
