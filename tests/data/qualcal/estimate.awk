# The empirical-quality estimate of recalibration tables, written out independently of the C++
# code so that tests can judge its tables by a second computation. Shared by make_table.sh and
# expected_quals.awk (awk -f estimate.awk -f program.awk).

function log10(x) { return log(x) / log(10) }

# The quality from 1 to 60 (capped at 93) that best explains `errors` in `obs` observations
# under a prior centred on `mean`: the binomial likelihood with one pseudo-error and one
# pseudo-success, times a Gaussian-shaped prior on the distance from the mean. The binomial
# coefficient is the same for every candidate and is left out.
function estimate(obs, errors, mean,   n, k, q, d, p, ll, prior, score, best, bestScore) {
  n = obs + 2
  k = int(errors + 0.5) + 1
  if (n > 2147483646) {
    k = int(2147483646 / n * k + 0.5)
    n = 2147483646
  }
  best = 0
  bestScore = -1.7976931348623157e308
  for (q = 1; q <= 60; q++) {
    d = int(q - mean)
    if (d < 0) d = -d
    if (d > 40) d = 40
    if (d >= 20) continue  # the prior is nil there: such a candidate never wins
    prior = log10(0.9 * exp(-2 * d * d))
    p = 10 ^ (-q / 10)
    ll = k * (-q / 10) + (n - k) * log10(1 - p)
    score = ll + prior
    if (score > bestScore) {
      bestScore = score
      best = q
    }
  }
  return best > 93 ? 93 : best
}

# Rounds half away from zero.
function roundHalf(v) { return v < 0 ? -int(-v + 0.5) : int(v + 0.5) }
