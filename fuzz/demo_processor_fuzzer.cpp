// Any bytes on a demo Query Manager connection: the generated processor with
// the demo server's protocol, reading from memory. A malformed message ends
// the connection with a Thrift exception, as it does in the server's loop;
// nothing else may escape. A claimed length beyond the input fails at the end
// of the bytes, having allocated no more than what arrived.
#include <thrift/TConfiguration.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <climits>
#include <cstdint>
#include <memory>

#include "BoundedServer.h"
#include "DemoServer.h"
#include "FuzzSupport.h"

using namespace apache::thrift;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto config = std::make_shared<TConfiguration>(INT_MAX);
    auto input = std::make_shared<transport::TMemoryBuffer>(
        const_cast<uint8_t*>(data), static_cast<uint32_t>(size), transport::TMemoryBuffer::OBSERVE,
        config);
    auto buffered = std::make_shared<transport::TBufferedTransport>(input, config);
    auto output = std::make_shared<transport::TMemoryBuffer>(config);
    auto factory = Quintorb::requestProtocolFactory();
    auto in = factory->getProtocol(buffered);
    auto out = factory->getProtocol(output);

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
