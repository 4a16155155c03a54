/*
 * Runs a program in a child process and collects its exit status, standard output and standard
 * error. runKeltraConnect only supplies the program path; runProgram makes the pipes, forks, sets
 * up the child's descriptors, folder and environment, and then executes it. The parent drains both
 * pipes through readBoth before it waits for the child. TempFolder provides a folder to run in,
 * and readFileText fetches what a run left there.
 */
#include "tests/support/ProgramRun.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace keltra_test {

namespace fs = std::filesystem;

TempFolder::TempFolder(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so path_ is taken from `pattern` only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

namespace {

// Reads both pipes to their ends together, so that a child filling one of them never waits
// for the other to be read.
void readBoth(int outFd, int errFd, std::string& output, std::string& errors) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&output, &errors};
    int live = 2;
    char buffer[4096];
    while (live > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a closed write end may show only as POLLHUP, and
            // the read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll skips it from now on
                --live;
            }
        }
    }
}

}  // namespace

ProgramRun runKeltraConnect(const std::vector<std::string>& args, const fs::path& folder,
                            const std::optional<fs::path>& machineFile, const std::string& keys) {
    return runProgram(KELTRA_CONNECT, args, folder, machineFile, keys);
}

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const fs::path& folder, const std::optional<fs::path>& machineFile,
                      const std::string& keys) {
    // The keys wait in a file of their own, read as standard input.
    const fs::path input = keys.empty() ? fs::path("/dev/null") : folder / ".keys";
    // The temporary stream is destroyed at the end of this statement, so the keys are on disk
    // before the fork.
    if (!keys.empty()) std::ofstream(input, std::ios::binary) << keys;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    int err[2];
    if (::pipe(out) != 0) return {};
    if (::pipe(err) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        // A default ProgramRun, with status -1 and no text.
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // Standard input first: a test process started without one has its pipes on the low
        // numbers, and the child must never read its own output.
        const int in = ::open(input.c_str(), O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        for (int fd : {in, out[0], out[1], err[0], err[1]}) {
            // Numbers up to 2 are the child's standard streams by now and must stay open.
            if (fd > STDERR_FILENO) ::close(fd);
        }
        // Comes after the input is opened, so a relative `folder` still resolves there. A failure
        // shows up as status 126, and a failed execv as 127.
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        // Unset when absent, or the child would inherit the test process's own value.
        if (machineFile) {
            ::setenv("KELTRA_SIM_MACHINE", machineFile->c_str(), 1);
        } else {
            ::unsetenv("KELTRA_SIM_MACHINE");
        }
        ::setenv("KELTRA_SIM_STATE", (folder / "state").c_str(), 1);
        ::setenv("NO_COLOR", "1", 1);
        // These point into argv's strings, which must not change before execv. The list has to end
        // in a null pointer.
        std::vector<char*> pointers;
        for (std::string& arg : argv) pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ProgramRun run;
    // Needs the parent's write ends closed, or the pipes would never reach their end. It comes
    // before waitpid because a child blocked on a full pipe would never exit.
    readBoth(out[0], err[0], run.output, run.errors);
    ::close(out[0]);
    ::close(err[0]);
    int wait = 0;
    ::waitpid(child, &wait, 0);
    // A child that calls exit(3) gives 3; one killed by a signal gives -1.
    run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    return run;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

}  // namespace keltra_test
