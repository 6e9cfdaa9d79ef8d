// Random draws of the impairment laws: the minimal standard generator CRandom, the three
// distributions the laws draw from, the ways a law draws (LawDraw), and GetNextLawValue, which
// draws the next raw value of a law.
//
// Thread safety: a CRandom may be drawn from by several threads at once. Its state is one atomic
// word advanced by compare-and-swap, so concurrent draws never tear the state; two threads that
// interleave only change which values each receives. The distributions draw from theRandom and may
// be called from any thread. The normal table is built during static initialisation and is
// read-only afterwards.
//
// Law numbering. Three numberings exist side by side and must not be confused:
//   eLaw          sLawParameters.nLaw: the rule and the member of su that a law reads (0..20);
//                 each list's laws are the rows of LawDescriptors.h;
//   eLawCategory  sLawParameters.nLawType: only names the law in reports;
//   eLawKind      the law list, the generator thread and the installed table (loss, delay,
//                 content).
#pragma once

#include <atomic>
#include <cstdint>

struct sLawParameters;

enum eLaw : int32_t {
    LAW_CONSTANT = 0,
    LAW_UNIFORM = 1,
    LAW_EXPONENTIAL = 2,
    LAW_BURST_UNIFORM = 3,
    LAW_FILE = 4,
    LAW_ROUTER_CONSTANT = 5,
    LAW_CONSTANT_FILE = 6,
    LAW_ROUTER_FILE = 7,
    LAW_PERCENTAGE = 8,
    LAW_PERCENTAGE_DURATION = 9,
    LAW_FILE_PERCENTAGE_DURATION = 10,
    LAW_ONE_OUT_OF_N = 11,
    LAW_DUPLICATION_UNIFORM = 12,
    LAW_DUPLICATION_PERCENTAGE = 13,
    LAW_DUPLICATION_ONE_OUT_OF_M = 14,
    LAW_LOSS_N_THEN_DUPLICATE_M = 15,
    LAW_CONSTANT_FILE_THROUGHPUT_DURATION = 16,
    LAW_NORMAL = 17,
    LAW_MOS = 18,
    LAW_JITTER_DURATION = 19,
    LAW_FILE_THROUGHPUT_DELAY_DURATION = 20,
};
constexpr int32_t kLawCount = 21;

enum eLawCategory : int32_t {
    LAW_CATEGORY_LOSS = 1,
    LAW_CATEGORY_DELAY = 2,
    LAW_CATEGORY_PACKET = 3,
};

enum eLawKind : int32_t {
    LAW_KIND_LOSS = 0,
    LAW_KIND_DELAY = 1,
    LAW_KIND_PACKET = 2,
};

// Minimal standard multiplicative congruential generator: state = state * 48271 mod (2^31 - 1),
// computed by Schrage's method so that no product overflows 32 bits.
// Invariant: the state is in 1..2147483646 (a default-made generator starts at 1).
class CRandom {
  public:
    static constexpr int32_t kModulus = 2147483647;

    CRandom() = default;
    explicit CRandom(int32_t seed) { Seed(seed); }
    // Copies take the state as it is at that moment (so that records holding a generator can be
    // reset by assignment); REQUIRES no draw on `other` at the same time for a repeatable copy.
    CRandom(const CRandom& other) : state_(other.State()) {}
    CRandom& operator=(const CRandom& other) {
        state_.store(other.State(), std::memory_order_relaxed);
        return *this;
    }

    // The seed modulo the modulus, a negative one with the modulus added; a state of 0 becomes 1.
    void Seed(int32_t seed);
    // Advances the state and returns it (1..2147483646).
    int32_t Next();
    // The next state divided by the modulus: strictly between 0 and 1.
    double NextReal();
    // a + trunc(next / (modulus / (b - a + 1))): a whole number in a..b. The bounds are taken in
    // either order (a above b draws in b..a).
    int32_t NextInRange(int32_t a, int32_t b);
    // The current state, for tests and traces.
    int32_t State() const { return state_.load(std::memory_order_relaxed); }

  private:
    static int32_t Advance(int32_t state);

    std::atomic<int32_t> state_{1};  // advanced by CAS; see the header comment
};

// The process-wide generator every law draws from. Seeded with the calendar time in seconds during
// static initialisation; tests may reseed it. Drawn by generator threads, FixLostThread and
// the distributions below, from any thread (CRandom is safe for that).
extern CRandom theRandom;

// Uniform value between a and b (strictly inside unless a == b), drawn from theRandom.
double LoiUniforme(double a, double b);
// Exponential value of rate lambda; redrawn while above maximum when maximum is above 0.
// lambda not above 0 (or not a number) gives 0. After kMaxRedraws redraws above the maximum the
// maximum itself is returned, so a tiny maximum cannot loop for ever.
double LoiExponentielle(double lambda, double maximum);
// Normal value of the given mean and deviation, rounded half up; saturates at the int32 range
// (a mean or deviation that is not a number gives 0).
int32_t LoiNormal(double mean, double deviation);

// Redraw bound of the rejection loops (exponential maximum, negative normal draws).
constexpr int kMaxRedraws = 1000;

// How a law draws its values: the draw of its row (LawBuilder::draw, LawBuilders.h), never
// looked up by its number. Every draw is a case of GetNextLawValue's switch, which has no default:
// a draw added here and not there does not compile, in any build (-Wswitch is an error there).
enum class LawDraw : uint8_t {
    kNone,         // draws nothing: 0
    kConstant,     // tFixe.dRetardFixe
    kUniform,      // LoiUniforme(tUniform.dAlpha, tUniform.dBeta)
    kExponential,  // LoiExponentielle(tExpo.dLambda, tExpo.dMaximum) + tExpo.dRetardFixe
    kGenerator,    // theRandom.Next()
    kDupUniform,   // LoiUniforme(tDupUniform.nAlpha, tDupUniform.nBeta)
    kNormal,       // LoiNormal(tGauss), drawn again while negative
};

// The next raw value of a law drawn `draw`'s way: never negative, never above INT32_MAX + 0.5,
// with 0.5 added for rounding, so that LawValueToInt() of it is the value rounded half up.
// LawDraw::kNone (the laws that draw nothing: files, routers, MOS) gives exactly 0.
double GetNextLawValue(LawDraw draw, const sLawParameters& law);

// Converts a client-supplied or drawn double to int32 without undefined behaviour: truncates toward
// zero, saturates at INT32_MIN / INT32_MAX, and gives 0 for a value that is not a number.
int32_t LawValueToInt(double value);

// Same for unsigned 32-bit targets: negative and NaN give 0, large values saturate.
uint32_t LawValueToUInt(double value);

// Entry i of the main table that LoiNormal inverts (exposed for tests): Phi(i/100) on the 32-bit
// scale. REQUIRES: 0 <= i < 300.
uint32_t NormalTableEntry(int i);
