// Work that several processes of one service share: a job is announced to
// all of them, and each of its parts is claimed by one process for a lease
// that it renews while it works. A part whose process died is free again
// once its lease has run out.
#ifndef QUINTORB_WORKBOARD_H
#define QUINTORB_WORKBOARD_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace Quintorb {
namespace Serving {

// Every call may throw SessionStoreUnavailable (the board lives where the
// shared sessions do).
class WorkBoard {
public:
    virtual ~WorkBoard() = default;

    // Makes `job` known to every process until it is withdrawn.
    virtual void announce(const std::string& job) = 0;
    virtual void withdraw(const std::string& job) = 0;
    virtual std::vector<std::string> jobs() = 0;

    // Whether this process now holds part `part` of `job`, for `lease`.
    virtual bool claim(const std::string& job, size_t part, std::chrono::milliseconds lease) = 0;
    // Extends a claim this process holds; false when it no longer does.
    virtual bool renew(const std::string& job, size_t part, std::chrono::milliseconds lease) = 0;
    // Gives up a claim this process holds (another's is left alone).
    virtual void release(const std::string& job, size_t part) = 0;
};

}  // namespace Serving
}  // namespace Quintorb

#endif
