// Large blocks filled in two halves at once: one core alone fills memory well
// below its speed, fresh pages above all.
#ifndef QUINTORB_INHALVES_H
#define QUINTORB_INHALVES_H

#include <cstdint>
#include <system_error>
#include <thread>

namespace Quintorb {

// The k-th half (k is 0 or 1) of the range [0, n).
inline int64_t halfBegin(int64_t n, int k)
{
    return k == 0 ? 0 : n / 2;
}
inline int64_t halfEnd(int64_t n, int k)
{
    return k == 0 ? n / 2 : n;
}

// Runs fill(0) and fill(1): on a second thread and this one when there are
// `records` enough to be worth a thread, both on this one otherwise or when no
// thread can be had (so that no exception reaches a host). The halves must
// write disjoint memory.
template <class Fill>
void fillInHalves(int64_t records, Fill&& fill)
{
    constexpr int64_t kSplitRecords = 1 << 20;
    std::thread first;
    if (records >= kSplitRecords) {
        try {
            first = std::thread([&fill] { fill(0); });
        } catch (const std::system_error&) {
        }
    }
    if (!first.joinable()) fill(0);
    fill(1);
    if (first.joinable()) first.join();
}

}  // namespace Quintorb

#endif
