// Coarse-graining of particles onto points (Goldhirsch 2010; Weinhart et al.
// 2012): a field at a point r is the sum over the particles of a quantity of
// the particle times a kernel phi(r - r_i) of width w. The particles are
// binned in a uniform grid of cells, so that each point visits only the
// particles within the kernel's reach: cost linear in particles and points.
#ifndef QUINTORB_COARSEGRAINING_H
#define QUINTORB_COARSEGRAINING_H

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace Quintorb {
namespace CoarseGraining {

enum class Kernel {
    Heaviside,  // uniform in the sphere of radius w
    Gaussian,   // standard deviation w, cut off at cutoffFactor * w
};

struct Settings {
    Kernel kernel = Kernel::Gaussian;
    double width = 0;         // w
    double cutoffFactor = 3;  // Gaussian only
    unsigned threads = 0;     // 0: one per core
};

// Settings that no kernel can be made of (a width that is not a positive
// number, a Gaussian cut off at zero).
class SettingsError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The kernel's reach: w for Heaviside, cutoffFactor * w for Gaussian.
double cutoffRadius(const Settings& settings);

// phi at distance r; its integral over the sphere of cutoffRadius is 1.
double kernelValue(const Settings& settings, double r);

struct Particles {
    const double* xyz = nullptr;       // 3 per particle
    const double* radius = nullptr;    // 1 per particle
    const double* velocity = nullptr;  // 3 per particle, or null
    size_t count = 0;
    double density = 0;  // mass per volume of a particle's material
};

// Sums at each point: the moments a step's fields are made of, which add up
// over steps for temporal averages.
struct Sums {
    size_t points = 0;
    std::vector<double> volume;    // sum V_i phi
    std::vector<double> mass;      // sum m_i phi
    std::vector<double> momentum;  // sum m_i v_i phi, 3 per point
    std::vector<double> second;    // sum m_i v_i v_i phi, 6 per point (xx yy zz xy yz xz)

    explicit Sums(size_t n = 0);
    Sums& operator+=(const Sums& other);
    Sums& operator*=(double factor);
};

// Adds the particles' contributions at `points` (3 per point). Stops early,
// leaving partial sums, once `stop` is set.
Sums accumulate(const Settings& settings, const Particles& particles, const double* points,
                size_t count, const std::atomic<bool>* stop = nullptr);

// The fields of sums: volume fraction, density, velocity (momentum density /
// density, zero where the density is zero), kinetic stress
// sum m_i (v_i - V)(v_i - V) phi = second - density V V (xx yy zz xy yz xz).
struct Fields {
    std::vector<double> volumeFraction, density, velocity, kineticStress;
};
Fields fieldsOf(const Sums& sums);

}  // namespace CoarseGraining
}  // namespace Quintorb

#endif
