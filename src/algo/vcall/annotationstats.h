// The statistical tests behind the site annotators: the exact Mann-Whitney U distribution for
// small rank-sum samples, Fisher's exact test and the symmetric odds ratio of 2 x 2 strand
// tables, and the exact Hardy-Weinberg test for an excess of heterozygotes. Pure functions;
// the table functions rewrite the table they are given.
//
// Strand tables are {REF forward, REF reverse, ALT forward, ALT reverse}.
#pragma once

// P(U = u) for samples of sizes nx and ny without ties, U the number of pairs (x, y) with x > y.
// Plain recursion: meant for sizes up to 8.
double mannWhitneyUProbability(int nx, int ny, int u);

// The probability of a 2 x 2 table given its margins.
double hypergeometricProbability(const int table[4]);

// Two-sided p-value: the sum of the probabilities of all tables with the same margins that are
// no more probable than this one. A table of more than 400 counts is first scaled down to about
// 200 in place.
double fisherExactTest(int table[4]);

// The symmetric odds ratio after adding a pseudocount of 1 to every cell (in place).
double strandOddsRatio(int table[4]);

// One-sided p-value for an excess of heterozygotes with half weight on the observed count;
// counts are (hom-ref, het, hom-var) and the homozygote counts are reordered in place so that
// counts[0] is the rarer one.
double excessHetPValue(int counts[3]);
