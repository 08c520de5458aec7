// Wall-clock text and the diagnostic log line shared by every subsystem.
#ifndef QUINTORB_CRONO_H
#define QUINTORB_CRONO_H

#include <string>

namespace Quintorb {

// Current local time as "%Y.%m.%d %H:%M:%S", or "N/A" when it cannot be had.
// Safe from any thread: re-entrant conversion, no shared buffer.
std::string getStrCurrentWallTime();

// Writes "[Quintorb] <time> <text>\n" to standard error in one write and
// flushes, so lines of concurrent threads do not mix; or, with a handler set,
// hands it the line without its line end. One line at a time either way.
void logLine(const std::string& text);

// Where log lines go from now on: to `handler` with `user`, or to standard
// error for a null handler. Once it returns, the previous handler is not
// called again.
typedef void (*LogHandler)(const char* line, void* user);
void setLogHandler(LogHandler handler, void* user);

}  // namespace Quintorb

#endif
