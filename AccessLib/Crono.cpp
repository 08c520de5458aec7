#include "Crono.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace Quintorb {

std::string getStrCurrentWallTime()
{
    std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) return "N/A";
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return "N/A";
    char buffer[255];
    size_t n = std::strftime(buffer, sizeof buffer, "%Y.%m.%d %H:%M:%S", &local);
    if (n == 0) return "N/A";
    return std::string(buffer, n);
}

namespace {
// Recursive, so that a handler may log or set the handler itself.
struct LogTarget {
    std::recursive_mutex mutex;
    LogHandler handler = nullptr;
    void* user = nullptr;
};

// Never destroyed: sessions still open at exit log while the library's
// statics go away.
LogTarget& logTarget()
{
    static LogTarget* target = new LogTarget;
    return *target;
}
}  // namespace

void logLine(const std::string& text)
{
    std::string line = "[Quintorb] " + getStrCurrentWallTime() + " " + text;
    LogTarget& target = logTarget();
    std::lock_guard<std::recursive_mutex> lock(target.mutex);
    if (target.handler) {
        target.handler(line.c_str(), target.user);
        return;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void setLogHandler(LogHandler handler, void* user)
{
    LogTarget& target = logTarget();
    std::lock_guard<std::recursive_mutex> lock(target.mutex);
    target.handler = handler;
    target.user = user;
}

}  // namespace Quintorb
