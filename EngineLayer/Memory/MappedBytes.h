// Byte storage in an anonymous memory mapping of its own, for payloads of up
// to gigabytes that arrive piece by piece: growing remaps the pages (mremap)
// instead of copying them, and pages are taken from the system only when the
// bytes are written, so the resident memory is the bytes held, never a
// doubled reserve. Sizing fills nothing, and a NUL always follows the bytes,
// so text payloads read as C strings in place. The block is page-aligned.
// Storage of a huge page or more is in huge pages: whole ones, at addresses
// aligned to them, so that growing moves them whole instead of splitting them
// (where the first touch of a small page is costly, filling small pages is
// many times slower than filling huge ones).
//
// The largest mapping released lately (at most one, of kKeptMaximum bytes at
// most) is kept for the next storage that needs room, so repeated large
// replies write into pages that are already there. Its pages are marked
// free-on-demand (MADV_FREE): under memory pressure the system takes them
// back without writing them anywhere.
#ifndef QUINTORB_MAPPEDBYTES_H
#define QUINTORB_MAPPEDBYTES_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "HugePages.h"

namespace Quintorb {

class MappedBytes {
public:
    MappedBytes() = default;
    ~MappedBytes() { unmap(m_block, m_capacity); }
    MappedBytes(MappedBytes&& other) noexcept
        : m_block(std::exchange(other.m_block, nullptr)),
          m_size(std::exchange(other.m_size, 0)),
          m_capacity(std::exchange(other.m_capacity, 0))
    {
    }
    MappedBytes& operator=(MappedBytes&& other) noexcept
    {
        if (this != &other) {
            unmap(m_block, m_capacity);
            m_block = std::exchange(other.m_block, nullptr);
            m_size = std::exchange(other.m_size, 0);
            m_capacity = std::exchange(other.m_capacity, 0);
        }
        return *this;
    }
    MappedBytes(const MappedBytes&) = delete;
    MappedBytes& operator=(const MappedBytes&) = delete;

    char* data() { return m_block ? m_block : nothing(); }
    const char* data() const { return m_block ? m_block : nothing(); }
    const char* c_str() const { return data(); }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // Bytes the mapping holds (a whole number of pages).
    size_t capacity() const { return m_capacity; }

    // Room for `bytes` and the NUL after them; what is held stays. Throws
    // std::bad_alloc when the system refuses.
    void reserve(size_t bytes)
    {
        if (bytes < m_capacity) return;
        if (!m_block && takeKept(bytes)) return;
        const size_t capacity = capacityFor(bytes);
        if (capacity >= kHugePageBytes) {
            growHuge(capacity);
            return;
        }
        void* block = m_block ? ::mremap(m_block, m_capacity, capacity, MREMAP_MAYMOVE)
                              : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        m_block = static_cast<char*>(block);
        m_capacity = capacity;
    }

    // Sets the size without filling new bytes (they hold zeros or earlier
    // bytes until written) and writes the NUL after them.
    void resize(size_t bytes)
    {
        reserve(bytes);
        m_size = bytes;
        m_block[m_size] = '\0';
    }
    // Gives back the pages after the bytes and their NUL.
    void shrinkToFit()
    {
        if (!m_block) return;
        const size_t capacity = capacityFor(m_size);
        if (capacity < m_capacity && ::mremap(m_block, m_capacity, capacity, 0) != MAP_FAILED)
            m_capacity = capacity;
    }

    void clear()
    {
        m_size = 0;
        if (m_block) m_block[0] = '\0';
    }

    // Hands the mapping to the caller, who unmaps `capacity` bytes from the
    // returned block with munmap; this object is empty afterwards.
    char* release(size_t& capacity)
    {
        capacity = std::exchange(m_capacity, 0);
        m_size = 0;
        return std::exchange(m_block, nullptr);
    }

    // Releases a mapping of this kind: kept for the next storage when it is
    // large, unmapped otherwise (or the mapping kept before it).
    static void unmap(void* block, size_t capacity)
    {
        if (!block) return;
        if (capacity < kKeptMinimum || capacity > kKeptMaximum) {
            ::munmap(block, capacity);
            return;
        }
#ifdef MADV_FREE
        ::madvise(block, capacity, MADV_FREE);
#endif
        Kept& kept = keptMapping();
        std::unique_lock<std::mutex> guard(kept.lock);
        char* const previous = std::exchange(kept.block, static_cast<char*>(block));
        const size_t previousCapacity = std::exchange(kept.capacity, capacity);
        guard.unlock();
        if (previous) ::munmap(previous, previousCapacity);
    }

    // Mappings kept between uses are at least and at most this large.
    static constexpr size_t kKeptMinimum = size_t(16) << 20;
    static constexpr size_t kKeptMaximum = size_t(1) << 30;

private:
    // Whole pages for `bytes` and a NUL: huge ones from a huge page on.
    static size_t capacityFor(size_t bytes)
    {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        if (bytes > SIZE_MAX - kHugePageBytes) throw std::bad_alloc();
        const size_t pages = (bytes + page) / page * page;
        return pages < kHugePageBytes ? pages : hugePagesFor(bytes + 1);
    }

    // Grows (or first maps) the storage to `capacity`, a whole number of huge
    // pages: in place when the addresses after it are free, otherwise by
    // moving the pages held to an aligned address, where huge pages move whole.
    void growHuge(size_t capacity)
    {
        const bool aligned = (reinterpret_cast<uintptr_t>(m_block) & (kHugePageBytes - 1)) == 0;
        if (m_block && aligned && ::mremap(m_block, m_capacity, capacity, 0) != MAP_FAILED) {
            adviseHugePages(m_block, capacity);
            m_capacity = capacity;
            return;
        }
        char* block = mapHugeAligned(capacity);
        if (!block) throw std::bad_alloc();
        if (m_block && ::mremap(m_block, m_capacity, m_capacity, MREMAP_MAYMOVE | MREMAP_FIXED,
                                block) == MAP_FAILED) {
            ::munmap(block, capacity);
            throw std::bad_alloc();
        }
        // The pages moved in bring their own advice, or none.
        adviseHugePages(block, capacity);
        m_block = block;
        m_capacity = capacity;
    }

    struct Kept {
        std::mutex lock;  // trivially destroyed: usable until the process ends
        char* block = nullptr;
        size_t capacity = 0;
    };
    static_assert(std::is_trivially_destructible<Kept>::value, "Kept outlives its users");
    static Kept& keptMapping()
    {
        static Kept kept;
        return kept;
    }

    // Takes the kept mapping when it has room for `bytes` and a NUL, and the
    // storage is large enough to be worth it.
    bool takeKept(size_t bytes)
    {
        if (bytes < kHugePageBytes) return false;
        Kept& kept = keptMapping();
        std::lock_guard<std::mutex> guard(kept.lock);
        if (!kept.block || kept.capacity <= bytes) return false;
        m_block = std::exchange(kept.block, nullptr);
        m_capacity = std::exchange(kept.capacity, 0);
        return true;
    }

    static char* nothing()
    {
        static char nothing[1] = {'\0'};
        return nothing;
    }

    char* m_block = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

}  // namespace Quintorb

#endif
