/*
 * Starts a child with posix_spawn, reads its standard output through a pipe wrapped in a FILE, and
 * collects its exit status once. The parent keeps just the read end, so the output ends when the
 * last writer has gone. Read the output to its end before calling succeeded(): a child blocked on
 * a full pipe would never exit.
 */
#include "ChildProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace QuintorbBench {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments)
{
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int failed =
        posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (failed) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + program);
    }
    m_output = ::fdopen(out[0], "r");
    if (!m_output) {
        ::close(out[0]);
        ::kill(m_pid, SIGTERM);
        // The destructor does not run for a constructor that throws, so the child is reaped here.
        succeeded();
        throw std::runtime_error("cannot read the output of " + program);
    }
}

ChildProcess::~ChildProcess()
{
    // Once reaped, the process ID may belong to another process and must not be signalled.
    if (!m_reaped) ::kill(m_pid, SIGTERM);
    succeeded();
    if (m_output) std::fclose(m_output);
}

bool ChildProcess::readLine(std::string& line)
{
    line.clear();
    for (int c; (c = std::fgetc(m_output)) != EOF;) {
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
    }
    // A last line without a line feed still counts; an empty line has returned true above.
    return !line.empty();
}

std::string ChildProcess::readAll()
{
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, m_output)) != 0;)
        text.append(buffer, n);
    return text;
}

bool ChildProcess::succeeded()
{
    if (!m_reaped) {
        while (::waitpid(m_pid, &m_status, 0) < 0 && errno == EINTR) {
        }
        m_reaped = true;
    }
    return WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0;
}

}  // namespace QuintorbBench
