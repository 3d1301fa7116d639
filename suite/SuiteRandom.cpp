/*
 * Draws from the suite's shared generator while holding the suite's lock. A range of one value or
 * none returns min without drawing.
 */
#include "suite/SuiteRandom.h"

#include "suite/ScopedLock.h"
#include "suite/Suite.h"

#include <boost/random/uniform_int_distribution.hpp>

namespace Avemo {

int64_t suiteRandomInt(Suite& suite, int64_t min, int64_t max)
{
    if (max <= min)
        return min;
    boost::random::uniform_int_distribution<int64_t> draw(min, max);
    ScopedLock guard(suite.lock());
    return draw(suite.rng());
}

} // namespace Avemo
