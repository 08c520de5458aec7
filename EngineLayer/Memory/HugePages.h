// Large blocks that are filled right after allocation: on machines where the
// first touch of every 4 KiB page is costly, asking for huge pages before the
// fill makes filling hundreds of MiB many times faster. Advice only: errors
// are ignored, and the block is released as usual.
#ifndef QUINTORB_HUGEPAGES_H
#define QUINTORB_HUGEPAGES_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace Quintorb {

inline void adviseHugePages(void* block, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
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

// An allocator for buffers that are written in full right after they are
// sized: no zero-fill of new elements, and huge-page advice for large ones.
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
        void* block = ::operator new(n * sizeof(T));
        adviseHugePages(block, n * sizeof(T));
        return static_cast<T*>(block);
    }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p); }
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
