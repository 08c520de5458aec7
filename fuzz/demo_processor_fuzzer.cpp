// Any bytes on a demo Query Manager connection: the generated processor with
// the demo server's transport and protocol limits, reading from memory. A
// malformed message ends the connection with a Thrift exception, as it does
// in the server's loop; nothing else may escape.
#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <memory>

#include "DemoServer.h"
#include "FuzzSupport.h"

using namespace apache::thrift;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The demo server's limits (AccessLib/DemoServer.cpp).
    constexpr int kMaxMessageBytes = 16 * 1024 * 1024;
    auto config = std::make_shared<TConfiguration>(kMaxMessageBytes);
    auto input = std::make_shared<transport::TMemoryBuffer>(
        const_cast<uint8_t*>(data), static_cast<uint32_t>(size), transport::TMemoryBuffer::OBSERVE,
        config);
    auto buffered = std::make_shared<transport::TBufferedTransport>(input, config);
    auto output = std::make_shared<transport::TMemoryBuffer>(config);
    protocol::TBinaryProtocolFactory factory;
    // The server believes string lengths up to its message limit and fails at
    // the end of the bytes; a claim beyond the input fails here the same way,
    // only without allocating what it claims first.
    factory.setStringSizeLimit(static_cast<int32_t>(size) + 1);
    factory.setContainerSizeLimit(kMaxMessageBytes);
    auto in = factory.getProtocol(buffered);
    auto out = factory.getProtocol(output);

    // A fresh server per input: sessions made by one input stay with it.
    Quintorb::QueryManagerProcessor processor(
        std::make_shared<QM_DemoServer>(std::vector<QM_DemoServer::Account>{{"fuzz", "fuzz"}}));
    try {
        for (int call = 0; call < 64 && processor.process(in, out, nullptr); ++call) {
        }
    } catch (const TException&) {
    }
    return 0;
}
