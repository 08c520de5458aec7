// quintorb_bench_server: the benchmark Query Manager alone, for benchmarks
// driven from another program (bench/python_boundary.py). Prints its loopback
// port on a line of its own and serves until its standard input closes.
#include <iostream>
#include <limits>
#include <memory>

#include "BenchQueryManager.h"
#include "LoopbackServer.h"

int main()
{
    auto handler = std::make_shared<QuintorbBench::BenchQueryManager>();
    QuintorbTest::LoopbackServer server(QuintorbBench::BenchQueryManager::processor(handler));
    std::cout << server.port() << std::endl;
    std::cin.ignore(std::numeric_limits<std::streamsize>::max());
    return 0;
}
