/*
 * Reads a model file through in a disposable child process, so that a crash or an endless read
 * inside HDF5 costs only that child. checkInChild starts the program with the open model as
 * descriptor 0 and a pipe as descriptor 1, gathers what it prints and turns its exit status into a
 * Verdict. In the child, runModelCheckIfAsked recognises the command line, calls readWholeModel,
 * prints the outcome and exits with 0 or 1. The two sides agree only through that command line,
 * output and status, so a change to one needs the matching change in the other.
 */
#include "ModelCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "ModelFile.h"

extern char** environ;

namespace Quintorb {
namespace Store {

namespace {

// A failed read is the answer of the query that makes it; only a crash or a
// file that does not open refuses the model.
template <class Read>
void tolerate(Read read)
{
    // Other exceptions pass through, such as std::bad_alloc for a huge declared shape; they end
    // the whole read and refuse the model in runModelCheckIfAsked.
    try {
        read();
    } catch (const FileError&) {
    }
}

// A close-on-exec copy numbered above the standard three, so that putting it
// in the child's place 0 or 1 is always a real copy (one onto itself would
// keep close-on-exec).
int copyAboveStdio(int fd)
{
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// The output a child may give: a model name or a reason.
constexpr size_t kMaxCheckOutput = 64 * 1024;

// Takes off the one line end that runModelCheckIfAsked adds; a name that itself ends in a newline
// keeps its own.
std::string withoutLineEnd(std::string text)
{
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

FileIdentity::FileIdentity(const struct stat& status)
    : device(status.st_dev),
      inode(status.st_ino),
      size(status.st_size),
      modified(status.st_mtim),
      changed(status.st_ctim)
{
}

std::string readWholeModel(const std::string& path, const std::string& shownPath)
{
    // Opened outside tolerate, so that a file that is no model throws to the caller.
    const ModelFile model(path, shownPath);
    // The lists are declared before each tolerated read: a read that fails leaves its list empty
    // and the loop over it does nothing.
    std::vector<std::string> analyses;
    tolerate([&] { analyses = model.analyses(); });
    for (const std::string& analysis : analyses) {
        std::vector<double> steps;
        std::vector<std::string> meshes;
        tolerate([&] { steps = model.steps(analysis); });
        tolerate([&] { meshes = model.meshNames(analysis); });
        for (const std::string& mesh : meshes) {
            tolerate([&] { model.mesh(analysis, mesh); });
            tolerate([&] { model.boundary(analysis, mesh); });
            // One call reads the box dataset for all steps, and asking for the last step also
            // checks that it is long enough. Without steps, size() - 1 would wrap around.
            if (!steps.empty()) tolerate([&] { model.box(analysis, mesh, steps.size() - 1); });
            for (size_t step = 0; step < steps.size(); ++step) {
                tolerate([&] { model.vertexCount(analysis, mesh, step); });
                tolerate([&] { model.elementCount(analysis, mesh, step); });
                // A mesh's own arrays serve every step: read once.
                if (step == 0 || model.perStep(analysis, mesh, step, "vertex_ids"))
                    tolerate([&] { model.vertexIDs(analysis, mesh, step); });
                if (step == 0 || model.perStep(analysis, mesh, step, "coordinates"))
                    tolerate([&] { model.coordinates(analysis, mesh, step); });
                tolerate([&] { model.radius(analysis, mesh, step); });
                std::vector<std::string> results;
                tolerate([&] { results = model.resultNames(analysis, mesh, step); });
                for (const std::string& result : results) {
                    tolerate([&] { model.result(analysis, mesh, step, result); });
                    tolerate([&] { model.values(analysis, mesh, step, result); });
                }
            }
        }
    }
    return model.name();
}

void runModelCheckIfAsked(int argc, char** argv)
{
    if (argc < 3 || argc > 4 || std::strcmp(argv[1], "--check-model") != 0) return;
    const std::string path = argv[2];
    const std::string shown = argc == 4 ? argv[3] : path;
    int status = 1;
    std::string out;
    try {
        out = readWholeModel(path, shown);
        status = 0;
    } catch (const FileError& e) {
        out = e.what();
    } catch (const std::exception& e) {
        out = shown + ": " + e.what();
    }
    // The newline also keeps the output from being empty for a model with an empty name;
    // checkInChild takes empty output for no answer.
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    // _Exit does not flush stdio, so without this the verdict would be lost in the buffer.
    std::fflush(stdout);
    // The verdict is out; tearing the library down is not worth the time.
    std::_Exit(status);
}

Verdict checkInChild(const CheckOptions& options, int fd, const std::string& path)
{
    Verdict verdict;
    auto refuse = [&](const std::string& why) {
        verdict.reason = path + ": " + why;
        return verdict;
    };
    int ends[2];
    // Close-on-exec keeps the write end out of children that other threads start meanwhile; a copy
    // held there would keep the pipe from ever ending.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return refuse(std::string("cannot be checked: ") + std::strerror(errno));
    }
    Descriptor pipeRead(ends[0]);
    Descriptor pipeWrite(ends[1]);
    Descriptor output(copyAboveStdio(pipeWrite.get()));
    Descriptor model(copyAboveStdio(fd));
    pipeWrite.reset();
    if (output.get() < 0 || model.get() < 0) {
        return refuse(std::string("cannot be checked: ") + std::strerror(errno));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both sources are numbered 3 or above, so filling 0 cannot overwrite the one meant for 1. The
    // closing from 3 upwards has to stay last, as it closes these sources too.
    posix_spawn_file_actions_adddup2(&actions, model.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, output.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Not the server's sockets and files: only the three above.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string program = options.program;
    std::string flag = "--check-model";
    // The child opens what `fd` already refers to, whatever `path` names by then; `path` itself is
    // passed for messages only.
    std::string input = "/proc/self/fd/0";
    std::string shown = path;
    char* argv[] = {&program[0], &flag[0], &input[0], &shown[0], nullptr};
    // The server may block signals for a thread of its own; the child
    // starts with none blocked and every signal as by default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's last write end must go before reading: while it is open the pipe never ends,
    // and each check would last until its limit.
    output.reset();
    model.reset();
    // posix_spawn returns its error number and does not report it through errno.
    if (spawned != 0) {
        return refuse("cannot be checked: " + program + ": " + std::strerror(spawned));
    }

    using Clock = std::chrono::steady_clock;
    // One deadline covers both the reading and the waiting, so a child that keeps printing gains
    // no time.
    const Clock::time_point deadline = Clock::now() + options.limit;
    auto left = [&deadline] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
            .count();
    };
    std::string out;
    bool late = false;
    for (;;) {
        const long long wait = left();
        if (wait <= 0) {
            late = true;
            break;
        }
        pollfd ready{pipeRead.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(wait, INT_MAX)));
        if (polled <= 0) continue;  // interrupted, or time to look at the clock again
        char chunk[4096];
        const ssize_t got = ::read(pipeRead.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Beyond the limit nothing is kept, but reading goes on so that the child never blocks on
        // a full pipe. With 65000 bytes held, a chunk of 4096 adds 536.
        out.append(chunk, std::min(static_cast<size_t>(got), kMaxCheckOutput - out.size()));
    }
    // After its output ends the child is about to exit; still bounded.
    int status = 0;
    bool ended = false;
    while (!late && !ended) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            ended = true;
        } else if (done < 0 && errno != EINTR) {
            return refuse("the end of its check was not seen: " +
                          std::string(std::strerror(errno)));
        } else if (left() <= 0) {
            late = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (late) {
        ::kill(child, SIGKILL);
        // The killed child is still waited for, or it would stay behind as a zombie.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // Whole seconds are shown as such: 120000 gives "120 s", 1500 gives "1500 ms".
        const long long ms = options.limit.count();
        return refuse(
            "its check took longer than " +
            (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
            " and was stopped");
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !out.empty()) {
        verdict.served = true;
        verdict.name = withoutLineEnd(std::move(out));
        return verdict;
    }
    // The child's own refusal already starts with the shown path, so it does not go through
    // refuse, which would put the path in front twice.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && !out.empty()) {
        verdict.reason = withoutLineEnd(std::move(out));
        return verdict;
    }
    if (WIFSIGNALED(status)) {
        return refuse("reading it ended its check with signal " + std::to_string(WTERMSIG(status)) +
                      " (" + strsignal(WTERMSIG(status)) + ")");
    }
    // An exit status of 0 or 1 without any output ends here too, since it carries neither name nor
    // reason.
    return refuse("its check ended with exit status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace Store
}  // namespace Quintorb
