/*
 * Turns discrete particles into continuous fields by summing kernel-weighted volumes, momenta and
 * velocity products at given points. accumulate() checks the settings, sorts the particles into a
 * cell grid and lets several threads sweep the points over that shared, read-only grid. The
 * resulting Sums can be added and scaled, and fieldsOf() then derives velocity and stress from
 * them. That last step divides by the density and is not linear, so any combining of sums has to
 * come before it.
 */
#include "CoarseGraining.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace Quintorb {
namespace CoarseGraining {

namespace {

constexpr double kPi = 3.14159265358979323846;

void check(const Settings& s)
{
    // Written as a negated comparison so that NaN is refused too; isfinite then catches infinity.
    if (!(s.width > 0) || !std::isfinite(s.width))
        throw SettingsError("the width must be a positive number");
    if (s.kernel == Kernel::Gaussian && (!(s.cutoffFactor > 0) || !std::isfinite(s.cutoffFactor)))
        throw SettingsError("the cut-off factor of a Gaussian must be a positive number");
}

// The constant of the kernel: 1 / its unscaled integral over the cut-off
// sphere, so that each particle adds exactly its quantity to the field's
// integral.
double kernelScale(const Settings& s)
{
    const double w = s.width;
    if (s.kernel == Kernel::Heaviside) return 1.0 / (4.0 / 3.0 * kPi * w * w * w);
    const double c = s.cutoffFactor;
    // The share of a full Gaussian that lies within c widths. For c = 3 it is about 0.9973 -
    // 0.0266 = 0.9707, so the scale grows by some 3 % to make up for the cut tail.
    const double inside =
        std::erf(c / std::sqrt(2.0)) - std::sqrt(2.0 / kPi) * c * std::exp(-c * c / 2);
    return 1.0 / (std::pow(2 * kPi, 1.5) * w * w * w * inside);
}

// A particle as the inner loop reads it: one cache line.
struct Packed {
    // The unused eighth double fills the struct up to 64 bytes.
    double x, y, z, volume, vx, vy, vz, unused;
};

// The particles sorted by cell of a uniform grid (x fastest), so that a row
// of cells along x is one contiguous range.
struct CellGrid {
    double origin[3] = {0, 0, 0};
    double inverse = 0;  // 1 / cell size
    double size = 0;
    long n[3] = {1, 1, 1};
    // Cell c holds the particles from start[c] up to, but not including, start[c + 1].
    std::vector<size_t> start;  // per cell, then the end
    std::vector<Packed> particles;

    // The clamp keeps a particle on the upper face of the box in the last cell should rounding
    // carry it one further.
    long cellOf(double v, int axis) const
    {
        const long c = static_cast<long>(std::floor((v - origin[axis]) * inverse));
        return std::clamp(c, 0L, n[axis] - 1);
    }
};

// A counting sort: find the box, choose the cell size, count the particles per cell, then place
// them. The input arrays stay untouched, and particles of one cell keep their input order.
CellGrid binned(const Particles& p, double reach)
{
    CellGrid grid;
    double low[3], high[3];
    for (int a = 0; a < 3; ++a) {
        low[a] = std::numeric_limits<double>::infinity();
        high[a] = -low[a];
    }
    for (size_t i = 0; i < p.count; ++i) {
        for (int a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], p.xyz[3 * i + a]);
            high[a] = std::max(high[a], p.xyz[3 * i + a]);
        }
    }
    // Without particles the box is still infinite; a box of zero size gives one empty cell
    // instead.
    if (p.count == 0) {
        for (int a = 0; a < 3; ++a) low[a] = high[a] = 0;
    }
    // Cells of half the reach: a point's sphere then covers about a third
    // of the 5 x 5 x 5 cells it visits. Never more cells than about four
    // per particle, whatever the box.
    double size = reach / 2;
    const double maxCells = 4.0 * static_cast<double>(p.count) + 4096;
    // Counted in double, since the product for a wide box with a small reach could overflow an
    // integer. The loop below enlarges the cells until the count fits; for 1000 particles the
    // limit is 8096.
    auto cellsOf = [&](double h) {
        double total = 1;
        for (int a = 0; a < 3; ++a) total *= std::floor((high[a] - low[a]) / h) + 1;
        return total;
    };
    while (cellsOf(size) > maxCells) size *= 1.25;
    grid.size = size;
    grid.inverse = 1.0 / size;
    for (int a = 0; a < 3; ++a) {
        grid.origin[a] = low[a];
        grid.n[a] = static_cast<long>(std::floor((high[a] - low[a]) / size)) + 1;
    }
    const size_t cells = static_cast<size_t>(grid.n[0] * grid.n[1] * grid.n[2]);
    std::vector<size_t> cellOfParticle(p.count);
    grid.start.assign(cells + 1, 0);
    for (size_t i = 0; i < p.count; ++i) {
        const double* r = p.xyz + 3 * i;
        const size_t c = static_cast<size_t>(
            grid.cellOf(r[0], 0) +
            grid.n[0] * (grid.cellOf(r[1], 1) + grid.n[1] * grid.cellOf(r[2], 2)));
        cellOfParticle[i] = c;
        // Counted one place ahead so that the running sum yields start positions: counts 2, 0, 3
        // are stored as 0, 2, 0, 3 and become 0, 2, 2, 5.
        ++grid.start[c + 1];
    }
    for (size_t c = 0; c < cells; ++c) grid.start[c + 1] += grid.start[c];
    // A separate write position per cell, because start itself must keep its values for the sweep.
    std::vector<size_t> next(grid.start.begin(), grid.start.end() - 1);
    grid.particles.resize(p.count);
    for (size_t i = 0; i < p.count; ++i) {
        const double* r = p.xyz + 3 * i;
        const double rad = p.radius[i];
        const double* v = p.velocity ? p.velocity + 3 * i : nullptr;
        grid.particles[next[cellOfParticle[i]]++] = {
            r[0],         r[1],         r[2],         4.0 / 3.0 * kPi * rad * rad * rad,
            v ? v[0] : 0, v ? v[1] : 0, v ? v[2] : 0, 0};
    }
    return grid;
}

// Distance squared from v to the interval of cells [c, c] along an axis.
double gap(const CellGrid& g, int axis, long c, double v)
{
    const double lo = g.origin[axis] + static_cast<double>(c) * g.size;
    const double hi = lo + g.size;
    const double d = v < lo ? lo - v : (v > hi ? v - hi : 0);
    return d * d;
}

// One instance serves all threads. It refers to data owned by accumulate() and must not outlive
// that call.
struct Sweep {
    const Settings& settings;
    const CellGrid& grid;
    const double* points;
    double reach, reach2, scale, exponent;
    bool gaussian, velocities;
    Sums& out;

    // Writes only the entries of point k, so threads working on different points need no lock. A
    // point with no particle in reach gets zeros.
    void point(size_t k) const
    {
        const double px = points[3 * k], py = points[3 * k + 1], pz = points[3 * k + 2];
        double vol = 0, m[3] = {0, 0, 0}, s[6] = {0, 0, 0, 0, 0, 0};
        const CellGrid& g = grid;
        // Each end is limited on one side only, so a point far outside the grid gives an empty
        // range rather than the edge cells. With 10 cells, a range of 12 to 16 becomes 12 to 9 and
        // is rejected.
        auto range = [&](double v, int a, long& lo, long& hi) {
            lo = static_cast<long>(std::floor((v - reach - g.origin[a]) * g.inverse));
            hi = static_cast<long>(std::floor((v + reach - g.origin[a]) * g.inverse));
            lo = std::max(lo, 0L);
            hi = std::min(hi, g.n[a] - 1);
            return lo <= hi;
        };
        long x0, x1, y0, y1, z0, z1;
        if (range(px, 0, x0, x1) && range(py, 1, y0, y1) && range(pz, 2, z0, z1)) {
            for (long cz = z0; cz <= z1; ++cz) {
                const double dz = gap(g, 2, cz, pz);
                if (dz > reach2) continue;
                for (long cy = y0; cy <= y1; ++cy) {
                    if (dz + gap(g, 1, cy, py) > reach2) continue;
                    // Cells x0 to x1 of a row are adjacent in the particle array, so one loop
                    // covers them all. The extra end entry of start makes the + 1 valid for the
                    // very last cell.
                    const size_t row = static_cast<size_t>(g.n[0] * (cy + g.n[1] * cz));
                    const size_t first = g.start[row + static_cast<size_t>(x0)];
                    const size_t last = g.start[row + static_cast<size_t>(x1) + 1];
                    for (size_t i = first; i < last; ++i) {
                        const Packed& q = g.particles[i];
                        const double dx = q.x - px, dy = q.y - py, dzz = q.z - pz;
                        const double d2 = dx * dx + dy * dy + dzz * dzz;
                        if (d2 > reach2) continue;
                        const double w = (gaussian ? std::exp(d2 * exponent) : 1.0) * q.volume;
                        vol += w;
                        if (!velocities) continue;
                        m[0] += w * q.vx;
                        m[1] += w * q.vy;
                        m[2] += w * q.vz;
                        // Component order xx, yy, zz, xy, yz, xz; kPairs in fieldsOf() must match
                        // it.
                        s[0] += w * q.vx * q.vx;
                        s[1] += w * q.vy * q.vy;
                        s[2] += w * q.vz * q.vz;
                        s[3] += w * q.vx * q.vy;
                        s[4] += w * q.vy * q.vz;
                        s[5] += w * q.vx * q.vz;
                    }
                }
            }
        }
        // Momentum and second moments are still per unit of material density here; accumulate()
        // multiplies them later and fills in the mass.
        out.volume[k] = vol * scale;
        for (int a = 0; a < 3; ++a) out.momentum[3 * k + a] = m[a] * scale;
        for (int a = 0; a < 6; ++a) out.second[6 * k + a] = s[a] * scale;
    }
};

}  // namespace

// Also the check of the settings: accumulate() and kernelValue() call it before kernelScale(),
// which divides by the width.
double cutoffRadius(const Settings& s)
{
    check(s);
    return s.kernel == Kernel::Heaviside ? s.width : s.cutoffFactor * s.width;
}

// The cut-off itself still counts as inside, as in the sweep. A Heaviside kernel of width 1 gives
// about 0.2387 up to r = 1 and 0 beyond.
double kernelValue(const Settings& s, double r)
{
    if (r > cutoffRadius(s)) return 0;
    const double scale = kernelScale(s);
    if (s.kernel == Kernel::Heaviside) return scale;
    return scale * std::exp(-r * r / (2 * s.width * s.width));
}

Sums::Sums(size_t n) : points(n), volume(n), mass(n), momentum(3 * n), second(6 * n) {}

// Throws before anything is changed, so a mismatch leaves the left side as it was.
Sums& Sums::operator+=(const Sums& o)
{
    if (o.points != points) throw std::invalid_argument("sums of different point counts");
    for (size_t i = 0; i < volume.size(); ++i) volume[i] += o.volume[i];
    for (size_t i = 0; i < mass.size(); ++i) mass[i] += o.mass[i];
    for (size_t i = 0; i < momentum.size(); ++i) momentum[i] += o.momentum[i];
    for (size_t i = 0; i < second.size(); ++i) second[i] += o.second[i];
    return *this;
}

// To average N sums, add them up and scale by 1 / N; the point count stays as it is.
Sums& Sums::operator*=(double f)
{
    for (std::vector<double>* v : {&volume, &mass, &momentum, &second}) {
        for (double& x : *v) x *= f;
    }
    return *this;
}

Sums accumulate(const Settings& settings, const Particles& particles, const double* points,
                size_t count, const std::atomic<bool>* stop)
{
    const double reach = cutoffRadius(settings);
    Sums sums(count);
    const CellGrid grid = binned(particles, reach);
    // Initialised by position, so the values must follow the order of the fields in Sweep.
    const Sweep sweep{settings,
                      grid,
                      points,
                      reach,
                      reach * reach,
                      kernelScale(settings),
                      -1.0 / (2 * settings.width * settings.width),
                      settings.kernel == Kernel::Gaussian,
                      particles.velocity != nullptr,
                      sums};
    // Points handed out in blocks: neighbouring points share their cells.
    constexpr size_t kBlock = 512;
    // fetch_add gives each block to exactly one thread, whichever is free next.
    std::atomic<size_t> nextBlock{0};
    auto work = [&] {
        for (;;) {
            // Tested between blocks only, so a started block is finished. After a stop the points
            // not reached remain zero, and the caller must treat the sums as incomplete.
            if (stop && stop->load(std::memory_order_relaxed)) return;
            const size_t begin = nextBlock.fetch_add(kBlock);
            if (begin >= count) return;
            const size_t end = std::min(count, begin + kBlock);
            for (size_t k = begin; k < end; ++k) sweep.point(k);
        }
    };
    unsigned threads = settings.threads ? settings.threads : std::thread::hardware_concurrency();
    // No more threads than blocks can occupy: 1000 points give at most 2. The lower limit of 1
    // also covers hardware_concurrency() returning 0.
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(count / kBlock + 1)));
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    // The calling thread takes blocks as well, hence one helper fewer than threads.
    work();
    // The joins must come before the density is applied, as the helpers write into sums until they
    // end.
    for (std::thread& t : helpers) t.join();
    // One material: masses are the volumes times its density.
    for (size_t k = 0; k < count; ++k) sums.mass[k] = sums.volume[k] * particles.density;
    for (double& x : sums.momentum) x *= particles.density;
    for (double& x : sums.second) x *= particles.density;
    return sums;
}

Fields fieldsOf(const Sums& sums)
{
    const size_t n = sums.points;
    Fields f;
    f.volumeFraction = sums.volume;
    f.density = sums.mass;
    f.velocity.assign(3 * n, 0.0);
    f.kineticStress.assign(6 * n, 0.0);
    for (size_t k = 0; k < n; ++k) {
        const double rho = sums.mass[k];
        // Where there is no mass, velocity and stress keep their zeros instead of dividing by
        // zero.
        if (!(rho > 0)) continue;
        double v[3];
        for (int a = 0; a < 3; ++a) v[a] = f.velocity[3 * k + a] = sums.momentum[3 * k + a] / rho;
        static const int kPairs[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {1, 2}, {0, 2}};
        for (int c = 0; c < 6; ++c) {
            // Removes the mean motion and leaves the fluctuation. Two contributions of density 1
            // with vx 1 and 3 give rho 2, mean 2 and second moment 10, so xx is 10 - 2 * 2 * 2 =
            // 2.
            f.kineticStress[6 * k + c] =
                sums.second[6 * k + c] - rho * v[kPairs[c][0]] * v[kPairs[c][1]];
        }
    }
    return f;
}

}  // namespace CoarseGraining
}  // namespace Quintorb
