#include "Crono.h"

#include <cstdio>
#include <ctime>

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

void logLine(const std::string& text)
{
    std::string line = "[Quintorb] " + getStrCurrentWallTime() + " " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace Quintorb
