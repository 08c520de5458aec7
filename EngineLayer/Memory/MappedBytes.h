// Byte storage in an anonymous memory mapping of its own, for payloads of up
// to gigabytes that arrive piece by piece: growing remaps the pages (mremap)
// instead of copying them, and pages are taken from the system only when the
// bytes are written, so the resident memory is the bytes held, never a
// doubled reserve. Sizing fills nothing, and a NUL always follows the bytes,
// so text payloads read as C strings in place. The block is page-aligned.
// No huge-page advice: a mapping that grows by mremap and has it was read
// into at a third of the speed (its huge pages split when it moves).
#ifndef QUINTORB_MAPPEDBYTES_H
#define QUINTORB_MAPPEDBYTES_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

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
        const size_t capacity = pagesFor(bytes);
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
        const size_t capacity = pagesFor(m_size);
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

    static void unmap(void* block, size_t capacity)
    {
        if (block) ::munmap(block, capacity);
    }

private:
    // Whole pages for `bytes` and a NUL.
    static size_t pagesFor(size_t bytes)
    {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        if (bytes > SIZE_MAX - page) throw std::bad_alloc();
        return (bytes + page) / page * page;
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
