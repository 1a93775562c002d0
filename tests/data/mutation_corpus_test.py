#!/usr/bin/env python3
"""The mutation corpus's verdict on single runs: a refusal counts as a clean error only with a
message line naming the mutated file (and, for a damaged record, its line or position); a run
that fails without one, as a run whose log holds nothing but the version banner, is a fault.

Usage: mutation_corpus_test.py
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mutation_corpus as mc  # noqa: E402

BANNER = 'sw version: korvalin-genomics-201611.03\nos version: Linux\nthreads: 8 max 8\n'


class VerdictOfOneRun(unittest.TestCase):
    def setUp(self):
        self.kind = mc.Kind('given', {}, 'given.vcf.gz', 'vcf', '', ['POS'])
        self.strict = mc.Kind('svdata', {}, 'given.vcf.gz', 'vcf', '', ['POS'], harmless=('nofinal',))

    def verdict(self, name, status, err, got=None, stale_index=False):
        return mc.judge(self.kind, name, status, got, err, {'out.vcf.gz': b'x'}, stale_index)

    def test_cases(self):
        cases = [
            # (mutation, status, log after the banner, verdict)
            ('nonnumeric_abc0', 255, 'Corrupted vcf file given.vcf.gz: chr1:1700: POS is not a position\n', 'error'),
            ('drop_col1', 1, 'Haplotyper: given.vcf.gz:12: too few columns\n', 'error'),
            ('unsorted', 255, 'Pairvex: record chr1:3401 of file given.vcf.gz is out of genome order\n', 'error'),
            ('cut_line0', 1, 'Error: failed to load table file given.vcf.gz at line 7\n', 'error'),
            ('nonnumeric_12abc0', 255, 'Corrupted vcf file given.vcf.gz: chr1:12abc: POS is not a position\n', 'error'),
            ('cut_line1', 255, 'Corrupted vcf file given.vcf.gz: chr1 (after chr1:1600): too few columns\n', 'error'),
            ('nul', 255, 'Corrupted vcf file given.vcf.gz: chr1\t5528\t.\tA: NUL byte in the line\n', 'error'),
            ('no_header', 1, 'Unrecognized format for vcf file given.vcf.gz\n', 'error'),
            ('foreign_index', 255, 'Index does not match vcf file given.vcf.gz\n', 'error'),
            # The planted failure: a refusal that prints nothing beyond the banner.
            ('nonnumeric_abc1', 255, '', 'fault'),
            ('no_header', 1, '', 'fault'),
            # A message that names neither the file, nor, for a record, where in it.
            ('swap_col0_1', 255, 'Error: invalid number abc\n', 'fault'),
            ('cut_line1', 255, 'Corrupted vcf file given.vcf.gz: chr1: too few columns\n', 'fault'),
            ('nul', 1, 'Corrupted vcf file other.vcf.gz: chr1:1700: NUL byte\n', 'fault'),
            # The rest of the verdicts stay as they were.
            ('crlf', 1, 'Corrupted vcf file given.vcf.gz: chr1:1700: bad\n', 'overstrict'),
            ('huge_1e9990', -11, '', 'crash'),
            ('huge_1e9991', 2, 'Corrupted vcf file given.vcf.gz: chr1:1700: bad\n', 'crash'),
            ('negative_70', 255, '==1==ERROR: AddressSanitizer: heap-buffer-overflow given.vcf.gz:3\n', 'crash'),
            ('negative_71', 'hang', '', 'crash'),
        ]
        for name, status, log, want in cases:
            self.assertEqual(self.verdict(name, status, BANNER + log), want, (name, status, log))

    def test_cr_line_ends_where_they_are_not_harmless_are_refused_for_the_whole_file(self):
        log = BANNER + 'Pairvex: Malformed evidence in given.vcf.gz: no whole #CHROM header line\n'
        self.assertEqual(mc.judge(self.strict, 'crlf', 255, None, log, {}), 'error')
        self.assertEqual(mc.judge(self.strict, 'crlf', 255, None, BANNER, {}), 'fault')

    def test_a_stale_index_is_refused_for_the_whole_file(self):
        log = BANNER + 'Haplotyper: Error reading vcf file given.vcf.gz, corrupted or invalid header\n'
        self.assertEqual(self.verdict('negative_70', 1, log, stale_index=True), 'error')
        self.assertEqual(self.verdict('negative_70', 1, log), 'fault')
        self.assertEqual(self.verdict('negative_70', 1, BANNER, stale_index=True), 'fault')

    def test_exit_zero_compares_outputs(self):
        self.assertEqual(self.verdict('blank_line', 0, BANNER, {'out.vcf.gz': b'x'}), 'identical')
        self.assertEqual(self.verdict('blank_line', 0, BANNER, {'out.vcf.gz': b'y'}), 'wrong')

    def test_every_verdict_has_a_column(self):
        self.assertEqual(set(mc.VERDICTS), {'error', 'identical', 'wrong', 'overstrict', 'fault', 'crash'})
        self.assertEqual(set(mc.FAILING), {'wrong', 'overstrict', 'fault', 'crash'})


if __name__ == '__main__':
    unittest.main()
