// Tests of the developer scripts' own checks, run through bash without
// building or installing anything: the number of jobs at once that KVX_JOBS
// gives scripts/build and scripts/test (jobs_count in scripts/build, which
// scripts/test sources).
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

const std::string kScripts = std::string(KVX_SOURCE_DIR) + "/../scripts";

// The programs that the scripts run up to their check of KVX_JOBS.
const char* const kCheckPrograms[] = {"bash", "dirname", "nproc"};

// The program `name` in this process's PATH; empty when it is none.
std::string OnPath(const std::string& name) {
  std::istringstream folders(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0)
      return folder + "/" + name;
  return "";
}

// Runs `command` through bash in an empty environment, with KVX_JOBS set to
// `jobs` (unset for nullptr) and a PATH that holds only kCheckPrograms, in
// `programs`: should the check let a value through, the script would find no
// cmake, dpkg-query or apt-get, so it would build and install nothing.
kvx_test::EngineResult WithJobs(const char* jobs, const std::string& programs,
                                const std::string& command, const std::string& script) {
  std::vector<std::string> args{"-i", "PATH=" + programs};
  if (jobs != nullptr) args.push_back(std::string("KVX_JOBS=") + jobs);
  args.insert(args.end(), {"bash", "-c", command, "bash", script});
  return kvx_test::RunProgram("/usr/bin/env", args);
}

}  // namespace

TEST(KvxJobs, UnsetOrEmptyIsOnePerProcessorAndOnlyAPositiveWholeNumberPasses) {
  const kvx_test::TempCwd cwd;
  const std::string programs = cwd.path().string() + "/bin";
  std::filesystem::create_directory(programs);
  for (const char* name : kCheckPrograms) {
    const std::string program = OnPath(name);
    ASSERT_NE(program, "") << name << " is in no folder of PATH";
    std::filesystem::create_symlink(program, programs + "/" + name);
  }
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const std::string processors = std::to_string(CPU_COUNT(&cpus));
  struct Case {
    const char* jobs;
    std::string count;  // empty: refused
  };
  const Case cases[] = {
      {nullptr, processors}, {"", processors}, {"13", "13"}, {"0", ""}, {"4x", ""}, {"-1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobs == nullptr ? "unset" : std::string("'") + c.jobs + "'");
    const auto counted =
        WithJobs(c.jobs, programs, "source \"$1\" && jobs_count scripts/name", kScripts + "/build");
    if (!c.count.empty()) {
      EXPECT_EQ(counted.status, 0) << counted.err;
      EXPECT_EQ(counted.out, c.count + "\n");
      EXPECT_EQ(counted.err, "");
      continue;
    }
    const std::string message =
        std::string(": KVX_JOBS must be a positive whole number, not '") + c.jobs + "'\n";
    EXPECT_EQ(counted.status, 2);
    EXPECT_EQ(counted.out, "");
    EXPECT_EQ(counted.err, "scripts/name" + message);
    // Each script refuses it before it builds or installs anything.
    for (const char* script : {"build", "test"}) {
      SCOPED_TRACE(script);
      const auto refused = WithJobs(c.jobs, programs, "\"$1\"", kScripts + "/" + script);
      EXPECT_EQ(refused.status, 2);
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(refused.err, "scripts/" + std::string(script) + message);
    }
  }
}
