// Starting the program: `KeltraConnect /l` on the built-in machine (its state folder kept from
// run to run, as a user's is) against a bare C++ program start, measured in pairs in one run.
// "ratio" is the median wall time of /l over the median of the bare start; the goal is at most 2.
// The machine's virtual time is not involved: both are wall times of whole processes.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A folder of its own for the runs, removed at the end: the program's current directory (its log)
// and its state folder.
class RunFolder {
public:
    RunFolder() {
        std::string pattern = (fs::temp_directory_path() / "keltra-startup-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
        ::setenv("KELTRA_SIM_STATE", (path_ / "state").c_str(), 1);
        ::unsetenv("KELTRA_SIM_MACHINE");
        ::setenv("NO_COLOR", "1", 1);
    }
    ~RunFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

const fs::path& runFolder() {
    static const RunFolder folder;
    return folder.path();
}

// Runs the program to its end, its output thrown away; the wall time in seconds.
double runOnce(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, runFolder().c_str());
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::abort();
    }
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    return std::chrono::duration<double>(end - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_ListingAgainstABareStart(benchmark::State& state) {
    const std::vector<std::string> listing = {KELTRA_CONNECT_PATH, "/l"};
    const std::vector<std::string> bare = {BARE_START_PATH};
    runOnce(listing);  // the state folder as every later run finds it
    std::vector<double> listings, bares;
    for (auto _ : state) {
        bares.push_back(runOnce(bare));
        listings.push_back(runOnce(listing));
    }
    const double l = median(listings), b = median(bares);
    state.counters["listing_ms"] = l * 1e3;
    state.counters["bare_ms"] = b * 1e3;
    state.counters["ratio"] = l / b;
}
BENCHMARK(BM_ListingAgainstABareStart)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
