// Wall-clock text and the diagnostic log line shared by every subsystem.
#ifndef QUINTORB_CRONO_H
#define QUINTORB_CRONO_H

#include <string>

namespace Quintorb {

// Current local time as "%Y.%m.%d %H:%M:%S", or "N/A" when it cannot be had.
// Safe from any thread: re-entrant conversion, no shared buffer.
std::string getStrCurrentWallTime();

// Writes "[Quintorb] <time> <text>\n" to standard error in one write and
// flushes, so lines of concurrent threads do not mix.
void logLine(const std::string& text);

}  // namespace Quintorb

#endif
