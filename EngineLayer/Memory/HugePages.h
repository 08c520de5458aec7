// Large blocks that are filled right after allocation: on machines where the
// first touch of every 4 KiB page is costly, asking for huge pages before the
// fill makes filling hundreds of MiB many times faster. Advice is only
// advice: its errors are ignored.
#ifndef QUINTORB_HUGEPAGES_H
#define QUINTORB_HUGEPAGES_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace Quintorb {

constexpr size_t kHugePageBytes = size_t(2) << 20;

inline void adviseHugePages(void* block, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHugePage = kHugePageBytes;
    if (bytes < 2 * kHugePage) return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (start + bytes) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

// `bytes` rounded up to whole huge pages.
inline size_t hugePagesFor(size_t bytes)
{
    if (bytes > SIZE_MAX - kHugePageBytes) throw std::bad_alloc();
    return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

// An anonymous mapping of `capacity` bytes (a whole number of huge pages) at
// an address aligned to them, with huge-page advice: every page of it can be
// a huge page, where a block from malloc leaves up to a huge page at each end
// in small ones. Null when the system refuses. Released with munmap.
inline char* mapHugeAligned(size_t capacity)
{
    if (capacity > SIZE_MAX - kHugePageBytes) return nullptr;
    const size_t span = capacity + kHugePageBytes;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePageBytes - 1) & ~uintptr_t(kHugePageBytes - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const uintptr_t end = aligned + capacity;
    if (start + span > end) ::munmap(reinterpret_cast<void*>(end), start + span - end);
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(aligned), capacity, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<char*>(aligned);
}

// Blocks of at least this size are mappings of their own in huge pages.
constexpr size_t kFillMappingBytes = 2 * kHugePageBytes;

inline void* allocateFillBlock(size_t bytes)
{
    if (bytes < kFillMappingBytes) return ::operator new(bytes);
    void* block = mapHugeAligned(hugePagesFor(bytes));
    if (!block) throw std::bad_alloc();
    return block;
}

inline void releaseFillBlock(void* block, size_t bytes) noexcept
{
    if (bytes < kFillMappingBytes)
        ::operator delete(block);
    else
        ::munmap(block, hugePagesFor(bytes));
}

// An allocator for buffers that are written in full right after they are
// sized: no zero-fill of new elements, and large ones in huge pages.
template <class T>
struct FillAllocator {
    using value_type = T;
    FillAllocator() = default;
    template <class U>
    FillAllocator(const FillAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n)
    {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(allocateFillBlock(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { releaseFillBlock(p, n * sizeof(T)); }
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;  // default-initialised: left as it is
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
    }
    template <class U>
    bool operator==(const FillAllocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const FillAllocator<U>&) const noexcept
    {
        return false;
    }
};

}  // namespace Quintorb

#endif
