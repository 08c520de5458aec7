// Times one coarse-graining step of particles read from a file (written by
// bench/coarse_graining.py) onto a G^3 grid over their box; prints one JSON
// line: seconds per step (best of the repeats) and the peak resident memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "CoarseGraining.h"

// Loads the particles into flat arrays, lays a grid of points over the box that just encloses
// their centres, and times accumulate and fieldsOf together on them for each repeat. The input is
// a 64-bit count n followed by doubles: 3n coordinates, n radii and 3n velocities, in the
// machine's own byte order. Exit status 2 means wrong usage and 1 a file that is too short.
int main(int argc, char** argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "Usage: %s PARTICLES GRID WIDTH CUTOFF THREADS REPEATS\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    uint64_t n = 0;
    in.read(reinterpret_cast<char*>(&n), sizeof n);
    std::vector<double> xyz(3 * n), radius(n), velocity(3 * n);
    in.read(reinterpret_cast<char*>(xyz.data()), static_cast<std::streamsize>(8 * xyz.size()));
    in.read(reinterpret_cast<char*>(radius.data()), static_cast<std::streamsize>(8 * n));
    in.read(reinterpret_cast<char*>(velocity.data()),
            static_cast<std::streamsize>(8 * velocity.size()));
    // One check serves all four reads, because a stream that has failed stays failed and reads
    // nothing more.
    if (!in) {
        std::fprintf(stderr, "%s: cut short\n", argv[1]);
        return 1;
    }
    const long g = std::atol(argv[2]);
    // Start values beyond any expected coordinate, so the first particle replaces them all.
    double low[3] = {1e300, 1e300, 1e300}, high[3] = {-1e300, -1e300, -1e300};
    for (uint64_t i = 0; i < n; ++i) {
        for (int a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], xyz[3 * i + a]);
            high[a] = std::max(high[a], xyz[3 * i + a]);
        }
    }
    std::vector<double> points;
    points.reserve(static_cast<size_t>(3 * g * g * g));
    for (long k = 0; k < g; ++k) {
        for (long j = 0; j < g; ++j) {
            for (long i = 0; i < g; ++i) {
                // x varies fastest. The points include both faces of the box, hence g - 1
                // intervals: with g = 5 and a box from 0 to 8 they lie at 0, 2, 4, 6 and 8. At
                // least two points a side are needed.
                const long c[3] = {i, j, k};
                for (int a = 0; a < 3; ++a)
                    points.push_back(low[a] + (high[a] - low[a]) * static_cast<double>(c[a]) /
                                                  static_cast<double>(g - 1));
            }
        }
    }
    Quintorb::CoarseGraining::Settings settings;
    settings.kernel = Quintorb::CoarseGraining::Kernel::Gaussian;
    settings.width = std::atof(argv[3]);
    settings.cutoffFactor = std::atof(argv[4]);
    settings.threads = static_cast<unsigned>(std::atoi(argv[5]));
    // Holds plain pointers into the vectors above, which must stay alive and unresized during the
    // repeats.
    Quintorb::CoarseGraining::Particles particles;
    particles.xyz = xyz.data();
    particles.radius = radius.data();
    particles.velocity = velocity.data();
    particles.count = n;
    particles.density = 2500;
    double best = 1e300, total = 0;
    for (int r = 0; r < std::atoi(argv[6]); ++r) {
        const auto start = std::chrono::steady_clock::now();
        const auto sums = Quintorb::CoarseGraining::accumulate(settings, particles, points.data(),
                                                               points.size() / 3);
        const auto fields = Quintorb::CoarseGraining::fieldsOf(sums);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, s);
        // Added up outside the timed part and over all repeats, so the printed sum grows with
        // their number. It uses the results and lets runs with equal arguments be compared.
        for (double v : fields.volumeFraction) total += v;
    }
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB. The peak covers the whole
    // process, loading included.
    std::printf("{\"seconds\": %.6f, \"peak_mib\": %.1f, \"sum\": %.17g}\n", best,
                static_cast<double>(usage.ru_maxrss) / 1024.0, total);
    return 0;
}
