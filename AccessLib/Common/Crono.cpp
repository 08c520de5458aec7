#include "Crono.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <type_traits>

namespace Quintorb {

namespace {

// The text changes once a second while every call and reply logs lines: each
// thread keeps the text of the last second it formatted.
struct WallTimeText {
    std::time_t second = static_cast<std::time_t>(-1);
    char text[32] = "N/A";
    size_t length = 3;
};

const WallTimeText& currentWallTime()
{
    thread_local WallTimeText cached;
    const std::time_t now = std::time(nullptr);
    if (now == cached.second) return cached;
    std::tm local{};
    size_t n = 0;
    if (now != static_cast<std::time_t>(-1) && localtime_r(&now, &local) != nullptr)
        n = std::strftime(cached.text, sizeof cached.text, "%Y.%m.%d %H:%M:%S", &local);
    if (n == 0) {
        std::memcpy(cached.text, "N/A", 4);
        n = 3;
        cached.second = static_cast<std::time_t>(-1);
    } else {
        cached.second = now;
    }
    cached.length = n;
    return cached;
}

}  // namespace

std::string getStrCurrentWallTime()
{
    const WallTimeText& time = currentWallTime();
    return std::string(time.text, time.length);
}

namespace {
// Recursive, so that a handler may log or set the handler itself.
struct LogTarget {
    std::recursive_mutex mutex;
    LogHandler handler = nullptr;
    void* user = nullptr;
};

// Sessions still open at exit log while the library's statics go away: a
// target with nothing to destroy stays usable to the end (and, unlike a leaked
// one, leaves nothing behind when the library is unloaded).
static_assert(std::is_trivially_destructible<LogTarget>::value,
              "the log target must outlive every other static");
LogTarget& logTarget()
{
    static LogTarget target;
    return target;
}
}  // namespace

void logLine(const std::string& text)
{
    static const char kPrefix[] = "[Quintorb] ";
    const WallTimeText& time = currentWallTime();
    std::string line;
    line.reserve(sizeof kPrefix + time.length + text.size() + 2);
    line.append(kPrefix, sizeof kPrefix - 1).append(time.text, time.length).append(1, ' ');
    line += text;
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
