/*
 * Walks the bytes of one message without building anything from them, to find where it ends.
 * scanMessage reads either header form, then Walk follows the argument structure field by field,
 * recursing through value() and elements(). Each step forward goes through take(), which throws
 * Short when bytes are missing; a broken rule throws Bad. scanMessage turns both into a
 * ScanResult, so neither reaches its caller.
 */
#include "MessageScanner.h"

#include <initializer_list>

namespace Quintorb {
namespace Serving {

namespace {

// Thrift's type bytes of the binary protocol.
enum : uint8_t {
    kStop = 0,
    kBool = 2,
    kByte = 3,
    kDouble = 4,
    kI16 = 6,
    kI32 = 8,
    kI64 = 10,
    kString = 11,
    kStruct = 12,
    kMap = 13,
    kSet = 14,
    kList = 15,
};

// Thrown out of the walk: the bytes run out, or cannot be a message.
struct Short {
    size_t need;
};
struct Bad {
    std::string why;
};

class Walk {
public:
    Walk(const uint8_t* data, size_t size, const ScanLimits& limits)
        : m_data(data), m_size(size), m_limits(limits)
    {
    }

    size_t at() const { return m_at; }

    void take(size_t n)
    {
        // m_at never passes m_size, so the subtraction cannot wrap. With 10 bytes there and 8
        // taken, take(4) finds 2 left and asks for 12.
        if (n > m_size - m_at) throw Short{m_at + n};
        m_at += n;
    }
    uint8_t byte()
    {
        take(1);
        return m_data[m_at - 1];
    }
    int32_t i32()
    {
        take(4);
        const uint8_t* p = m_data + m_at - 4;
        return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 |
                                    static_cast<uint32_t>(p[1]) << 16 |
                                    static_cast<uint32_t>(p[2]) << 8 | p[3]);
    }
    size_t length(size_t limit, const char* what)
    {
        const int32_t n = i32();
        if (n < 0) throw Bad{std::string("negative ") + what};
        // The limit is applied before the bytes are waited for, so an absurd length is refused at
        // once instead of being gathered.
        if (static_cast<size_t>(n) > limit) throw Bad{std::string(what) + " over the limit"};
        return static_cast<size_t>(n);
    }

    static int fixedWidth(uint8_t type)
    {
        switch (type) {
            case kBool:
            case kByte:
                return 1;
            case kI16:
                return 2;
            case kI32:
                return 4;
            case kDouble:
            case kI64:
                return 8;
            default:
                // Zero sends the type on to the switch in value(), where unknown types are
                // refused.
                return 0;
        }
    }

    void value(uint8_t type, size_t depth)
    {
        if (const int width = fixedWidth(type)) {
            take(static_cast<size_t>(width));
            return;
        }
        // This bounds the recursion. The argument structure is depth 0 and its fields 1, so with
        // 64 the depths 0 to 63 pass; a text counts as a level too.
        if (depth >= m_limits.maxDepth) throw Bad{"nested too deep"};
        switch (type) {
            case kString:
                take(length(m_limits.maxTextBytes, "text length"));
                return;
            case kStruct:
                for (;;) {
                    const uint8_t field = byte();
                    if (field == kStop) return;
                    take(2);  // the field's ID
                    value(field, depth + 1);
                }
            case kMap: {
                const uint8_t key = byte(), item = byte();
                elements(length(m_limits.maxContainerElements, "map size"), {key, item}, depth);
                return;
            }
            case kSet:
            case kList: {
                const uint8_t item = byte();
                elements(length(m_limits.maxContainerElements, "list size"), {item}, depth);
                return;
            }
            default:
                throw Bad{"unknown type " + std::to_string(type)};
        }
    }

private:
    void elements(size_t count, std::initializer_list<uint8_t> types, size_t depth)
    {
        // Elements of fixed width are skipped in one step: 1000 entries of i32 to i64 are 12000
        // bytes, and a buffer that is short learns the full need at once.
        bool fixed = true;
        for (uint8_t type : types) fixed = fixed && fixedWidth(type) != 0;
        if (fixed) {
            size_t each = 0;
            for (uint8_t type : types) each += static_cast<size_t>(fixedWidth(type));
            take(count * each);  // count and each are bounded: no overflow
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            for (uint8_t type : types) value(type, depth + 1);
        }
    }

    const uint8_t* m_data;
    size_t m_size;
    const ScanLimits& m_limits;
    size_t m_at = 0;
};

}  // namespace

ScanResult scanMessage(const uint8_t* data, size_t size, const ScanLimits& limits)
{
    Walk walk(data, size, limits);
    try {
        const int32_t first = walk.i32();
        // The strict form sets the top bit, so the sign tells the two apart. Other text fails
        // early: "GET " reads as a name length of 1195725856, over the limit.
        if (first < 0) {
            // Strict header: version and type, then the name.
            if ((static_cast<uint32_t>(first) & 0xffff0000u) != 0x80010000u)
                throw Bad{"bad protocol version"};
            walk.take(walk.length(limits.maxNameBytes, "name length"));
        } else {
            // Old style: the name's length first, then the name and the type.
            if (static_cast<size_t>(first) > limits.maxNameBytes)
                throw Bad{"name length over the limit"};
            walk.take(static_cast<size_t>(first) + 1);
        }
        walk.take(4);  // sequence number
        // A call "ping" without arguments takes 4+4+4+4+1 = 17 bytes in the strict form and
        // 4+4+1+4+1 = 14 in the old one; the last byte is the stop.
        walk.value(kStruct, 0);
        return {ScanResult::Complete, walk.at(), {}};
    } catch (const Short& s) {
        return {ScanResult::NeedMore, s.need, {}};
    } catch (const Bad& b) {
        return {ScanResult::Invalid, 0, b.why};
    }
}

}  // namespace Serving
}  // namespace Quintorb
