// Reads the `result` field of a service reply as a plain 32-bit code. The
// generated enum names only 0 and 1, but any code travels in it; reading the
// bytes avoids loading an out-of-range enum value.
#ifndef QUINTORB_RESULTCODE_H
#define QUINTORB_RESULTCODE_H

#include <cstdint>
#include <cstring>

namespace Quintorb {

template <class Reply>
inline int32_t resultCode(const Reply& reply)
{
    static_assert(sizeof(reply.result) == sizeof(int32_t), "result is a 32-bit field");
    int32_t code;
    std::memcpy(&code, &reply.result, sizeof code);
    return code;
}

template <class Reply>
inline void setResultCode(Reply& reply, int32_t code)
{
    static_assert(sizeof(reply.result) == sizeof(int32_t), "result is a 32-bit field");
    std::memcpy(&reply.result, &code, sizeof code);
}

}  // namespace Quintorb

#endif
