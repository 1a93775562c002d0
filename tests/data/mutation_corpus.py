#!/usr/bin/env python3
"""Mutation corpus for the record readers of the variant side, and for BAM records.

Makes small valid inputs of each kind, derives a few dozen mutants of one input per kind (cut
lines, dropped and swapped columns, non-numeric and huge numbers, NUL, CR, blank lines, unsorted
records, a foreign index, a damaged header; for BAM, a record whose CIGAR does not fit its bases
or whose aux tags run past it) with a seeded generator, runs the real driver on the
unmutated input and on every mutant, and judges each run:

  error      exit 1 (refused at set-up) or 255 (refused while processing) with a message line that
             names the mutated file and, for a damaged record, its line or position
  identical  exit 0 and every output equal to the unmutated run's
  wrong      exit 0 with a different output (a malformed record was skipped or misread)
  overstrict a harmless mutation (CRLF line ends, a last line without its newline) refused
  fault      exit 1 or 255 without such a message line: a refusal the user cannot act on
  crash      a signal, another exit status, a sanitizer report, or no end within the time limit

Prints one row of counts per kind and exits 1 when any run is wrong, overstrict, a fault or a
crash.

Usage: mutation_corpus.py --driver DRIVER --data TESTS_DATA_DIR --work DIR --group GROUP [--jobs N]
       [--keep] [--list]
"""
import argparse
import concurrent.futures
import gzip
import os
import random
import re
import shutil
import struct
import subprocess
import sys

SEED = 20261213
TIMEOUT = 120
SANITIZER = re.compile(r'(AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:|'
                       r'terminate called|Segmentation fault|stack smashing)')

# Lines of a run's log that say why it failed.
MESSAGE = re.compile(r'(rror|nvalid|alformed|ailed|runcated|nsorted|orrupt|cannot|:\d+: |Sanitizer)')

# ---- verdict --------------------------------------------------------------------------------
# Every run's log opens with the version banner, so a log that is not empty says nothing: a
# clean refusal has a line naming the file, and for a damaged record the line or position too.

# Mutations of the file as a whole, whose refusal need not point at one record (CR line ends
# change every line, the header first, where a reader that refuses them stops).
WHOLE_FILE = ('no_header', 'no_chrom_line', 'no_sample_columns', 'cut_header', 'foreign_index', 'crlf')
# Where in the file, on the line that names it: a line number ("file:12", "at line 12"), a position
# ("chr1:1700", "position 1700"), or a record named by its contig and the text of its position
# ("chr1:12abc:"), as readers of indexed files name records, having no line numbers.
WHERE = re.compile(r'(:\d+\b|\bline \d+|\bposition \d+|[\w.]+:[^\s:]+:|\t\d+\t)')


def names_the_failure(target, name, err, whole_file=False):
    """Whether a line of `err` names the file `target` (by its base name, the run directory's
    path taken out beforehand) and, for a record mutation, a line or position as well."""
    for line in err.splitlines():
        if target not in line:
            continue
        if whole_file or name.startswith(WHOLE_FILE) or WHERE.search(line.replace(target, ' ')):
            return True
    return False


def judge(kind, name, status, got, err, expected, stale_index=False):
    """The verdict on one run. `stale_index`: the mutant went with the unmutated input's index
    (tabix refused to index it), which a reader rightly refuses as not matching the file."""
    if status == 'hang':
        return 'crash'
    if SANITIZER.search(err):
        return 'crash'
    if status == 0:
        return 'identical' if got == expected else 'wrong'
    if status in (1, 255):
        if name in kind.harmless:
            return 'overstrict'
        return 'error' if names_the_failure(kind.target, name, err, stale_index) else 'fault'
    return 'crash'

VERDICTS = ('error', 'identical', 'wrong', 'overstrict', 'fault', 'crash')
FAILING = ('wrong', 'overstrict', 'fault', 'crash')

# The groups a test run covers, each a list of kinds.
GROUPS = {
    'gvcf': ['gvcf'],
    'vqsr': ['calls', 'resource', 'recal', 'tranches', 'evalcalls'],
    'sites': ['given', 'dbsnp', 'pon', 'pop'],
    'lists': ['intervals', 'genes'],
    'sv': ['svhap', 'svdata', 'svmat'],
    'bam': ['bamreads', 'bamscores', 'bamcalls'],
}


def sh(cmd, cwd=None):
    r = subprocess.run(cmd, shell=True, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit('setup failed: %s\n%s' % (cmd, r.stderr.decode(errors='replace')))
    return r.stdout.decode(errors='replace')


def read_text(path):
    with open(path, 'rb') as f:
        data = f.read()
    if data[:2] == b'\x1f\x8b':
        try:
            data = gzip.decompress(data)
        except (OSError, EOFError, gzip.BadGzipFile):
            pass  # a damaged output is compared as it is
    return data


# ---- inputs ---------------------------------------------------------------------------------

class Kind:
    """One input kind: the files of a run (`files`: name -> prepared path), the one that is
    mutated (`target`, packed as `pack`: 'text', 'vcf' (bgzip + tabix) or 'evidence' (bgzip +
    tabix in place of the writer's linear index)), the driver arguments (relative names) and the
    fields whose numbers are mutated."""

    def __init__(self, name, files, target, pack, args, fields, harmless=('crlf', 'nofinal'), sorted_records=True,
                 header_prefix=b'#', focus=None):
        self.name, self.files, self.target, self.pack, self.args = name, files, target, pack, args
        self.fields, self.harmless, self.sorted_records, self.header_prefix = fields, set(harmless), sorted_records, \
            header_prefix
        # Records that matter most to the run (a gVCF's variant lines rather than its blocks): most
        # mutations fall on them.
        self.focus = re.compile(focus) if focus else None


def setup(group, d, work):
    """Makes the base inputs of `group` in work/base and returns its kinds."""
    base = os.path.join(work, 'base')
    os.makedirs(base, exist_ok=True)
    drv, ref = ARGS.driver, os.path.join(d, 'ref.fa')
    bam, tumor, normal = (os.path.join(d, 'sample.bam'), os.path.join(d, 'onco/tumor.bam'),
                          os.path.join(d, 'onco/normal.bam'))
    b = lambda n: os.path.join(base, n)
    kinds = []
    if group == 'gvcf':
        sh('%s -r %s -i %s --interval chr1:1-6000 --algo Haplotyper --emit_mode gvcf %s 2>/dev/null' %
           (drv, ref, bam, b('a.g.vcf.gz')))
        sh("bcftools view %s | sed '/^#CHROM/s/\\t[^\\t]*$/\\tOTHER/' | bgzip > %s && tabix -p vcf %s" %
           (b('a.g.vcf.gz'), b('b.g.vcf.gz'), b('b.g.vcf.gz')))
        kinds.append(Kind('gvcf', {'a.g.vcf.gz': b('a.g.vcf.gz'), 'b.g.vcf.gz': b('b.g.vcf.gz')}, 'a.g.vcf.gz', 'vcf',
                          '-r %s --algo GVCFtyper out.vcf.gz a.g.vcf.gz b.g.vcf.gz' % ref,
                          ['POS', 'END', 'PL', 'AD', 'DP', 'GQ', 'MIN_DP'], focus=rb'\t[ACGT]+,<NON_REF>\t'))
    elif group == 'vqsr':
        sh('%s %s 400' % (os.path.join(d, 'vqsr/make_varcal.sh'), base))
        annots = ' '.join('--annotation ' + a for a in ['QD', 'FS', 'MQ', 'SOR'])
        varcal = ('-r %s --algo VarCal --vcf calls.vcf.gz --resource training.vcf.gz --resource_param '
                  'train,known=false,training=true,truth=true,prior=15.0 %s --max_gaussians 2 --srand 7 '
                  '--tranches_file out.tranches out.recal.vcf.gz' % (ref, annots))
        vfiles = {'calls.vcf.gz': b('calls.vcf.gz'), 'training.vcf.gz': b('training.vcf.gz')}
        sh('%s %s' % (drv, varcal), cwd=base)
        apply_ = ('-r %s --algo ApplyVarCal --vcf calls.vcf.gz --var_type SNP --recal out.recal.vcf.gz '
                  '--tranches_file out.tranches --sensitivity 99.0 out.vcf.gz' % ref)
        afiles = {'calls.vcf.gz': b('calls.vcf.gz'), 'out.recal.vcf.gz': b('out.recal.vcf.gz'),
                  'out.tranches': b('out.tranches')}
        # The recal and tranches inputs of ApplyVarCal keep their names; the output gets another.
        apply_ = apply_.replace(' out.vcf.gz', ' applied.vcf.gz')
        sh('bcftools mpileup -f %s %s 2>/dev/null | bcftools call -mv -Oz -o %s 2>/dev/null && tabix -p vcf %s' %
           (ref, bam, b('eval.vcf.gz'), b('eval.vcf.gz')))
        kinds += [
            Kind('calls', vfiles, 'calls.vcf.gz', 'vcf', varcal, ['POS', 'QD', 'FS', 'MQ', 'SOR']),
            Kind('resource', vfiles, 'training.vcf.gz', 'vcf', varcal, ['POS']),
            Kind('recal', afiles, 'out.recal.vcf.gz', 'vcf', apply_, ['POS', 'END', 'VQSLOD']),
            Kind('tranches', afiles, 'out.tranches', 'text', apply_, ['*'], header_prefix=b'#'),
            Kind('evalcalls', {'eval.vcf.gz': b('eval.vcf.gz'), 'dbsnp.vcf.gz': b('training.vcf.gz')},
                 'eval.vcf.gz', 'vcf', '-r %s --algo VariantEvaluator --eval eval.vcf.gz --dbsnp dbsnp.vcf.gz '
                 'report.txt' % ref, ['POS']),
        ]
    elif group == 'sites':
        sh('%s -r %s -i %s --interval chr1:1-20000 --algo Haplotyper %s 2>/dev/null' %
           (drv, ref, bam, b('given.vcf.gz')))
        sh('%s -r %s -i %s --interval chr1:1-20000 --algo ZUviv --detect_pon %s 2>/dev/null' %
           (drv, ref, normal, b('pon.vcf.gz')))
        # Population sites with a frequency, and the hom-alt genotypes of the sample at them.
        sh("bcftools view -H %s | awk 'BEGIN { OFS = \"\\t\" } length($4) == 1 && length($5) == 1 "
           "{ print $1, $2, \".\", $4, $5, \".\", \".\", \"CEU={\" $5 \",\" $4 \"=0.3}\" }' > %s" %
           (b('given.vcf.gz'), b('pop.body')))
        sh("(bcftools view -h %s | grep -v '^##FORMAT\\|^##INFO\\|^#CHROM'; printf '#CHROM\\tPOS\\tID\\tREF\\tALT\\t"
           "QUAL\\tFILTER\\tINFO\\n'; cat %s) | bgzip > %s && tabix -p vcf %s" %
           (b('given.vcf.gz'), b('pop.body'), b('pop.vcf.gz'), b('pop.vcf.gz')))
        sh("(bcftools view -h %s | grep -v '^#CHROM'; printf '#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO"
           "\\tFORMAT\\tS\\n'; awk 'BEGIN { OFS = \"\\t\" } { print $0, \"GT\", \"1/1\" }' %s) | bgzip > %s && "
           "tabix -p vcf %s" % (b('given.vcf.gz'), b('pop.body'), b('geno.vcf.gz'), b('geno.vcf.gz')))
        # dbSNP lists the sites of the normal, which the call statistics mark as known.
        sh("bcftools view %s | awk 'BEGIN { OFS = \"\\t\" } /^#/ { print; next } { $3 = \"rs\" $2; "
           "print }' | bgzip > %s && tabix -p vcf %s" % (b('pon.vcf.gz'), b('dbsnp.vcf.gz'), b('dbsnp.vcf.gz')))
        region = ' --interval chr1:1-20000 '
        kinds += [
            Kind('given', {'given.vcf.gz': b('given.vcf.gz')}, 'given.vcf.gz', 'vcf',
                 '-r %s -i %s%s--algo Haplotyper --given given.vcf.gz out.vcf.gz' % (ref, bam, region), ['POS'],
                 harmless=('crlf', 'nofinal', 'breakend_alt', 'symbolic_alt')),
            Kind('dbsnp', {'dbsnp.vcf.gz': b('dbsnp.vcf.gz')}, 'dbsnp.vcf.gz', 'vcf',
                 '-r %s -i %s -i %s%s--algo ZUviv --tumor_sample TUMOR --normal_sample NORMAL --dbsnp dbsnp.vcf.gz '
                 '--call_stats_out out.cs out.vcf.gz' % (ref, tumor, normal, region), ['POS'],
                 harmless=('crlf', 'nofinal', 'breakend_alt', 'symbolic_alt')),
            Kind('pon', {'pon.vcf.gz': b('pon.vcf.gz')}, 'pon.vcf.gz', 'vcf',
                 '-r %s -i %s -i %s%s--algo ZUviv --tumor_sample TUMOR --normal_sample NORMAL --pon pon.vcf.gz '
                 '--call_stats_out out.cs out.vcf.gz' % (ref, tumor, normal, region), ['POS', 'AC']),
            Kind('pop', {'pop.vcf.gz': b('pop.vcf.gz'), 'geno.vcf.gz': b('geno.vcf.gz')}, 'pop.vcf.gz', 'vcf',
                 '-r %s -i %s%s--algo ContaminationAssessment --pop_vcf pop.vcf.gz --genotype_vcf geno.vcf.gz '
                 'out.txt' % (ref, bam, region), ['POS', 'CEU']),
        ]
    elif group == 'lists':
        sh('samtools dict %s | grep -v "^@CO" > %s' % (ref, b('targets.interval_list')))
        with open(b('targets.interval_list'), 'a') as f:
            for i, (s, e) in enumerate([(1001, 1400), (3001, 3300), (7001, 7900), (12001, 12600)]):
                f.write('chr1\t%d\t%d\t+\tt%d\n' % (s, e, i))
            f.write('chr2\t2001\t2500\t-\tt9\n')
        with open(b('genes.txt'), 'w') as f:
            f.write('0\tNM_1\tchr1\t+\t900\t4000\t1000\t3900\t2\t900,3000,\t1500,4000,\t0\tGA\tcmpl\tcmpl\t0,1,\n')
            f.write('0\tNM_2\tchr1\t-\t6000\t13000\t6100\t12900\t3\t6000,7000,12000,\t6500,8000,13000,\t0\tGB\t'
                    'cmpl\tincmpl\t0,2,1,\n')
            f.write('0\tNM_3\tchr2\t+\t1000\t3000\t1200\t2800\t1\t1000,\t3000,\t0\tGC\tcmpl\tcmpl\t0,\n')
        kinds += [
            Kind('intervals', {'targets.interval_list': b('targets.interval_list')}, 'targets.interval_list', 'text',
                 '-r %s -i %s --algo HsMetricAlgo --targets_list targets.interval_list --baits_list '
                 'targets.interval_list out.txt' % (ref, bam), ['*'], sorted_records=False, header_prefix=b'@'),
            Kind('genes', {'genes.txt': b('genes.txt')}, 'genes.txt', 'text',
                 '-r %s -i %s --interval chr1:1-14000,chr2:1-4000 --algo CoverageMetrics --gene_list genes.txt out'
                 % (ref, bam), ['*'], sorted_records=False),
        ]
    elif group == 'bam':
        # The sample's reads stored without compression, so that a mutant of the same size keeps
        # every offset of the index. Dedup refuses read scores made from other reads, so its side
        # is the pass that makes them.
        sh('samtools view -u --no-PG %s | bgzip -dc | bgzip -l 0 -c > %s && samtools index %s' %
           (bam, b('reads.bam'), b('reads.bam')))
        files = {'reads.bam': b('reads.bam')}
        kinds += [
            Kind('bamreads', files, 'reads.bam', 'bam', '-r %s -i reads.bam --algo ReadWriter out.bam' % ref, []),
            Kind('bamscores', files, 'reads.bam', 'bam',
                 '-r %s -i reads.bam --algo LocusCollector --fun score_info score.gz' % ref, []),
            Kind('bamcalls', files, 'reads.bam', 'bam',
                 '-r %s -i reads.bam --interval chr1:1-4000 --algo Haplotyper out.vcf.gz' % ref, []),
        ]
    elif group == 'sv':
        # Small variants from the somatic pair, structural-variant evidence from the pair that
        # carries a deletion and an inversion.
        sim = ARGS.sv_sim or os.path.join(work, 'svsim')
        if not os.path.exists(os.path.join(sim, 'tumor.bam')):
            sh('%s %s' % (os.path.join(d, 'onco/sv/make_sv_pair.sh'), sim))
        pairvex = '%s -r %s -i %s -i %s --interval %s --algo Pairvex --tumor_sample TUMOR --normal_sample NORMAL ' \
                  '--keep_hap_sv %s %s 2>/dev/null'
        sh(pairvex % (drv, ref, tumor, normal, 'chr1:1-30000', '--snv_indel_only', b('small.vcf.gz')))
        sh(pairvex % (drv, ref, os.path.join(sim, 'tumor.bam'), os.path.join(sim, 'normal.bam'), 'chr1:5001-40000',
                      '--sv_only', b('pv.vcf.gz')))
        shutil.copyfile(b('small.vcf.gz_hap.vcf'), b('pv.vcf.gz_hap.vcf'))
        prefix = 'pv.vcf.gz_sv.data'
        files = {n: b(n) for n in ['pv.vcf.gz_hap.vcf', prefix + '.bam', prefix + '.bam.bai']}
        # The evidence lines are given a tabix index (what a bgzip'd input has) in place of the
        # writer's linear one, so that the mutated copies can be indexed alike.
        for ext in ('.data', '.mat'):
            files[prefix + ext] = b(prefix + ext)
        merge = '-r %s --algo Pairvex --tumor_sample TUMOR --normal_sample NORMAL --merge_only --keep_hap_sv pv.vcf.gz' \
            % ref
        kinds += [
            Kind('svhap', files, 'pv.vcf.gz_hap.vcf', 'text', merge, ['POS'], harmless=()),
            Kind('svdata', files, prefix + '.data', 'evidence', merge, ['POS', 'rct', 'tmapq', 'rd', 'end'],
                 harmless=('nofinal',)),
            Kind('svmat', files, prefix + '.mat', 'evidence', merge,
                 ['POS', 'QUAL', 'AR', 'TN', 'OR', 'aprrname', 'aprpos', 'aprmapq', 'aprend'], harmless=('nofinal',)),
        ]
    return kinds


# ---- mutations ------------------------------------------------------------------------------

NUMBER = re.compile(rb'^-?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$')
VCF_COLUMNS = [b'CHROM', b'POS', b'ID', b'REF', b'ALT', b'QUAL', b'FILTER', b'INFO', b'FORMAT']


def split_lines(data):
    lines = data.split(b'\n')
    if lines and lines[-1] == b'':
        lines.pop()
    return lines


def join_lines(lines):
    return b''.join(l + b'\n' for l in lines)


def number_spans(line, kind, is_vcf, types):
    """(start, end, integer) byte spans of the numbers of `line` in the kind's fields; integer
    where the header declares the key an Integer (POS always), or, in text files, where the
    value has no fraction."""
    spans, pos, cols = [], 0, line.split(b'\t')
    offsets = []
    for c in cols:
        offsets.append(pos)
        pos += len(c) + 1
    fields = kind.fields
    for ci, col in enumerate(cols):
        colname = VCF_COLUMNS[ci] if is_vcf and ci < len(VCF_COLUMNS) else None
        if is_vcf and colname in (b'POS', b'QUAL') and colname.decode() in fields:
            if NUMBER.match(col):
                spans.append((offsets[ci], offsets[ci] + len(col), True))
            continue
        for m in re.finditer(rb'([A-Za-z_]+)(?:=|\{)([^;\t]*)', col) if is_vcf and colname == b'INFO' else []:
            key = m.group(1).decode()
            if key not in fields:
                continue
            for t in re.finditer(rb'[^,{}=]+', m.group(2)):
                if NUMBER.match(t.group(0)):
                    spans.append((offsets[ci] + m.start(2) + t.start(), offsets[ci] + m.start(2) + t.end(),
                                  types.get(('INFO', key)) == 'Integer'))
        if is_vcf and ci >= 9 and len(cols) > 8:
            keys = cols[8].split(b':')
            sub = 0
            for k, v in zip(keys, col.split(b':')):
                if k.decode() in fields:
                    for t in re.finditer(rb'[^,]+', v):
                        if NUMBER.match(t.group(0)):
                            spans.append((offsets[ci] + sub + t.start(), offsets[ci] + sub + t.end(),
                                          types.get(('FORMAT', k.decode())) == 'Integer'))
                sub += len(v) + 1
        if not is_vcf and '*' in fields:
            for t in re.finditer(rb'[^,\t]+', col):
                if NUMBER.match(t.group(0)):
                    spans.append((offsets[ci] + t.start(), offsets[ci] + t.end(), t.group(0).isdigit()))
    return spans


# ---- BAM records (begin) ----------------------------------------------------------------------
# Records whose CIGAR does not spell out their bases, or whose aux tags run past the record: samtools
# refuses each (its reader or its SAM writer), so must every reader of the driver.

def bam_mutants(data):
    """(name, bytes, None) mutants of one mapped record, in chr1:1-4000, of the raw BAM `data`."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import edit_bam_records as ebr
    header, recs = ebr.records(data)
    k = next(i for i, r in enumerate(recs)
             if struct.unpack_from('<i', r, 4)[0] == 0 and 2000 <= struct.unpack_from('<i', r, 8)[0] < 3000
             and not ebr.flag_of(r) & 4 and struct.unpack_from('<H', r, 16)[0] == 1 and r.endswith(b'NMC\x00'))
    out = []

    def put(name, *edits):
        rec = bytearray(recs[k])
        for e in edits:
            if isinstance(e, bytes):
                rec[len(rec) - len(e):] = e  # the record's tail replaced, its size kept
            else:
                ebr.edit(rec, e)
        out.append((name, b''.join(bytes(r) for r in [header] + recs[:k] + [rec] + recs[k + 1:]), None))

    put('cigar_op9', 'op0=9')
    put('cigar_op10', 'op0=10')
    put('cigar_op15', 'op0=15')
    put('cigar_short', 'len0=100')
    put('cigar_long', 'len0=102')
    put('cigar_past_contig', 'len0=60001')
    put('nm_one_byte_of_four', b'NMi\x00')
    put('array_of_none', 'tag=' + (b'XBBc' + struct.pack('<i', 0x7FFFFFFF)).hex())
    put('tag_unknown_type', b'NMQ\x00')
    return out

# ---- BAM records (end) ------------------------------------------------------------------------


def mutants(kind, data, foreign_index):
    """The named mutants of `data`: a list of (name, bytes, index) where index is None (make
    one) or a path of an index to use as it is."""
    if kind.pack == 'bam':
        return bam_mutants(data)
    rng = random.Random('%d-%s' % (SEED, kind.name))
    lines = split_lines(data)
    is_vcf = kind.pack in ('vcf', 'evidence') or kind.target.endswith('.vcf')
    head = [i for i, l in enumerate(lines) if l.startswith(kind.header_prefix) or (is_vcf and l.startswith(b'#'))]
    body = [i for i in range(len(lines)) if i not in set(head)]
    if not body:
        sys.exit('%s: no records in the base input' % kind.name)
    out = []

    def put(name, new_lines, tail=b'\n'):
        out.append((name, b''.join(l + b'\n' for l in new_lines[:-1]) + new_lines[-1] + tail if new_lines else b'',
                    None))

    focused = [i for i in body if kind.focus and kind.focus.search(lines[i])]

    def pick():
        return rng.choice(focused if focused and rng.random() < 0.7 else body)

    def with_line(i, text):
        new = list(lines)
        new[i] = text
        return new

    # Damaged lines, cut before their last column: a line cut inside its last value may still be
    # a well-formed record, which no reader can tell from the real one.
    def cut_point(i):
        return rng.randrange(1, max(2, lines[i].rfind(b'\t')))

    for n in range(2):
        i = pick()
        put('cut_line%d' % n, with_line(i, lines[i][:cut_point(i)]))
    i = body[len(body) // 2]
    put('cut_file', lines[:i] + [lines[i][:cut_point(i)]], tail=b'')
    ncols = len(lines[body[0]].split(b'\t'))
    for c in range(ncols):
        i = pick()
        cols = lines[i].split(b'\t')
        if c < len(cols):
            put('drop_col%d' % c, with_line(i, b'\t'.join(cols[:c] + cols[c + 1:])))
    for a, z in ([(0, 1), (1, 2), (1, 3)] if is_vcf else [(0, 1), (1, 3), (2, 4)]):
        i = pick()
        cols = lines[i].split(b'\t')
        if z < len(cols) and cols[a] != cols[z]:
            cols[a], cols[z] = cols[z], cols[a]
            put('swap_col%d_%d' % (a, z), with_line(i, b'\t'.join(cols)))
    i = pick()
    put('extra_col', with_line(i, lines[i] + b'\textra'))
    i = pick()
    put('empty_line_fields', with_line(i, b'\t' * (ncols - 1)))
    # Numbers.
    types = {}
    for i in head:
        m = re.match(rb'##(INFO|FORMAT)=<ID=([^,>]+).*?Type=(\w+)', lines[i])
        if m:
            types[(m.group(1).decode(), m.group(2).decode())] = m.group(3).decode()
    candidates = [(i, s) for i in body for s in number_spans(lines[i], kind, is_vcf, types)]
    if focused:
        near = [(i, s) for i, s in candidates if i in set(focused)]
        candidates = near * 3 + candidates
    if candidates:
        for tag, values in [('nonnumeric', [b'abc', b'12abc', b'0x1F', b'']), ('huge', [b'1e999', b'99999999999']),
                            ('negative', [b'-7'])]:
            for v in values:
                for n in range(2 if tag != 'negative' else 3):
                    i, (s, e, integer) = rng.choice(candidates)
                    # A huge or negative value is only malformed where an integer count belongs.
                    if v in (b'-7', b'99999999999') and not integer:
                        continue
                    put('%s_%s%d' % (tag, re.sub(rb'\W', b'', v).decode() or 'empty', n),
                        with_line(i, lines[i][:s] + v + lines[i][e:]))
    # Bytes that have no place in a text record.
    i = pick()
    p = rng.randrange(1, len(lines[i]))
    put('nul', with_line(i, lines[i][:p] + b'\0' + lines[i][p:]))
    i = pick()
    p = rng.randrange(1, len(lines[i]))
    put('cr_inside', with_line(i, lines[i][:p] + b'\r' + lines[i][p:]))
    i = pick()
    put('blank_line', lines[:i] + [b''] + lines[i:])
    # Order.
    if kind.sorted_records and len(body) > 3:
        contig = lambda i: lines[i].split(b'\t')[0]
        firsts = [i for i in body if contig(i) == contig(body[0])]
        if len(firsts) > 2:
            a, z = firsts[0], firsts[-1]
            new = list(lines)
            new[a], new[z] = new[z], new[a]
            put('unsorted', new)
    # Headers.
    if head:
        put('no_header', [lines[i] for i in body])
        chrom = [i for i in head if lines[i].startswith(b'#CHROM')]
        if chrom:
            put('no_chrom_line', [l for j, l in enumerate(lines) if j != chrom[0]])
            cols = lines[chrom[0]].split(b'\t')
            if len(cols) > 8:
                put('no_sample_columns', with_line(chrom[0], b'\t'.join(cols[:8])))
        last = head[-1]
        # A text list whose header is cut is only a list without entries; a VCF loses its
        # column line.
        if is_vcf:
            put('cut_header', lines[:last] + [lines[last][:max(1, len(lines[last]) // 2)]], tail=b'')
    # ---- begin: record integers as writers spell them, structural alleles ----
    # A '+' before POS and a "-0" in an integer field: no writer spells a number so.
    if is_vcf:
        i = pick()
        cols = lines[i].split(b'\t')
        if len(cols) > 1 and cols[1].isdigit():
            put('plus_pos', with_line(i, b'\t'.join(cols[:1] + [b'+' + cols[1]] + cols[2:])))
    integers = [(i, sp) for i, sp in candidates if sp[2]]
    if integers:
        i, (s, e, _) = rng.choice(integers)
        put('minus_zero', with_line(i, lines[i][:s] + b'-0' + lines[i][e:]))
    # Valid breakend and symbolic ALT alleles, in records beside a real one at its position:
    # read, and skipped by a caller that cannot genotype them.
    if 'breakend_alt' in kind.harmless:
        i = pick()
        cols = lines[i].split(b'\t')
        if len(cols) > 4:
            for tag, alt in (('breakend_alt', cols[3][:1] + b'[chr2:321682[,.' + cols[3][:1]),
                             ('symbolic_alt', b'<DEL>')):
                put(tag, lines[:i + 1] + [b'\t'.join(cols[:4] + [alt] + cols[5:])] + lines[i + 1:])
    # ---- end: record integers as writers spell them, structural alleles ----
    # Harmless.
    put('crlf', [l + b'\r' for l in lines])
    put('nofinal', lines, tail=b'')
    if kind.pack != 'text' and foreign_index:
        out.append(('foreign_index', data, foreign_index))
    if kind.name == 'gvcf':
        kind.harmless.update(GVCF_HARMLESS)
        for name, new in gvcf_field_mutants(kind, lines, head, body, focused, rng):
            put(name, new)
    return out


# ---- gVCF annotation and likelihood fields (begin) ------------------------------------------
# The joint caller reads the numbers of a gVCF's INFO (RAW_MQ, RAW_MQandDP, DP, rank sums) and
# FORMAT (SB, PL). A malformed value is refused; the other valid forms (the pair form of the
# mapping-quality data, a sample without PL) are taken: those mutants are marked harmless, so
# that a refusal of them is overstrict and any change of the output is wrong.

GVCF_HARMLESS = ('rawmqanddp_form', 'pl_absent_block', 'pl_dot_block')


def gvcf_field_mutants(kind, lines, head, body, focused, rng):
    """(name, lines) mutants of a gVCF's annotation and likelihood fields."""
    out = []
    variants = focused or body

    def info_edit(name, pattern, repl):
        hits = [i for i in variants if re.search(pattern, lines[i].split(b'\t')[7])]
        if not hits:
            return
        i = rng.choice(hits)
        cols = lines[i].split(b'\t')
        cols[7] = re.sub(pattern, repl, cols[7], count=1)
        new = list(lines)
        new[i] = b'\t'.join(cols)
        out.append((name, new))

    info_edit('rawmq_nan', rb'RAW_MQ=[^;]*', b'RAW_MQ=nan')
    info_edit('rawmq_tail', rb'RAW_MQ=([^;]*)', rb'RAW_MQ=\1x')
    info_edit('rawmq_negative', rb'RAW_MQ=([^;]*)', rb'RAW_MQ=-\1')
    info_edit('info_dp_negative', rb'(^|;)DP=[^;]*', rb'\1DP=-4')
    info_edit('ranksum_abc', rb'BaseQRankSum=[^;]*', b'BaseQRankSum=abc')
    info_edit('ranksum_list', rb'MQRankSum=([^;]*)', rb'MQRankSum=\1,1.5')

    # Every RAW_MQ in the pair form, with the record's own DP: the same mapping quality.
    header_line = b'##INFO=<ID=RAW_MQandDP,Number=2,Type=Float,Description="Squared mapping qualities and depth">'
    new, changed = list(lines), False
    for i in body:
        cols = new[i].split(b'\t')
        if len(cols) < 8:
            continue
        dp = re.search(rb'(?:^|;)DP=(\d+)', cols[7])
        if dp and re.search(rb'RAW_MQ=', cols[7]):
            cols[7] = re.sub(rb'RAW_MQ=([^;]*)', b'RAW_MQandDP=\\1,' + dp.group(1), cols[7])
            new[i] = b'\t'.join(cols)
            changed = True
    if changed and head:
        new.insert(head[-1], header_line)
        out.append(('rawmqanddp_form', new))
        pair = [i + 1 for i in body if b'RAW_MQandDP=' in new[i + 1]]
        if pair:
            i = rng.choice(pair)
            three = list(new)
            three[i] = re.sub(rb'RAW_MQandDP=([^;\t]*)', rb'RAW_MQandDP=\1,7', three[i], count=1)
            out.append(('rawmqanddp_three', three))

    def format_edit(name, rows, key, edit):
        hits = [i for i in rows if len(lines[i].split(b'\t')) > 9 and key in lines[i].split(b'\t')[8].split(b':')]
        if not hits:
            return
        i = rng.choice(hits)
        cols = lines[i].split(b'\t')
        keys, vals = cols[8].split(b':'), cols[9].split(b':')
        k = keys.index(key)
        if k >= len(vals):
            return
        cols[8], cols[9] = edit(keys, vals, k)
        new = list(lines)
        new[i] = b'\t'.join(cols)
        out.append((name, new))

    def sb_three(keys, vals, k):
        vals[k] = b','.join(vals[k].split(b',')[:3])
        return b':'.join(keys), b':'.join(vals)

    def pl_absent(keys, vals, k):
        return b':'.join(keys[:k] + keys[k + 1:]), b':'.join(vals[:k] + vals[k + 1:])

    def pl_dot(keys, vals, k):
        vals[k] = b'.'
        return b':'.join(keys), b':'.join(vals)

    format_edit('sb_three', variants, b'SB', sb_three)
    # Reference blocks, which give no record of their own: without likelihoods the sample is a
    # no-call there and the output stays the same.
    blocks = [i for i in body if re.search(rb'\t<NON_REF>\t', lines[i])]
    format_edit('pl_absent_block', blocks, b'PL', pl_absent)
    format_edit('pl_dot_block', blocks, b'PL', pl_dot)
    return out

# ---- gVCF annotation and likelihood fields (end) --------------------------------------------


def pack(kind, name, data, index, run_dir):
    """Writes the mutated input into `run_dir` as the kind packs it; True when it goes with the
    unmutated input's index."""
    path = os.path.join(run_dir, kind.target)
    if kind.pack == 'bam':
        p = subprocess.run(['bgzip', '-l', '0', '-c'], input=data, stdout=subprocess.PIPE, check=True)
        with open(path, 'wb') as f:
            f.write(p.stdout)
        # samtools cannot index a file whose CIGAR it refuses; such a mutant keeps its size, and
        # so every offset of the unmutated file's index.
        r = subprocess.run(['samtools', 'index', path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            shutil.copyfile(kind.files[kind.target] + '.bai', path + '.bai')
        return False
    if kind.pack == 'text':
        with open(path, 'wb') as f:
            f.write(data)
        return False
    p = subprocess.run(['bgzip', '-c'], input=data, stdout=subprocess.PIPE, check=True)
    with open(path, 'wb') as f:
        f.write(p.stdout)
    if index is None:
        # tabix refuses what it cannot index (unsorted, no position); the unmutated input's
        # index, then stale, stands in for it.
        r = subprocess.run(['tabix', '-f', '-p', 'vcf', path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode == 0:
            return False
        index = kind.files[kind.target] + ('.packed.tbi' if kind.pack == 'evidence' else '.tbi')
        shutil.copyfile(index, path + '.tbi')
        return True
    shutil.copyfile(index, path + '.tbi')
    return False


def prepare_base(kind, work):
    """The unmutated target as text, and (for evidence files) its tabix-indexed form."""
    if kind.pack == 'evidence':
        for n, src in kind.files.items():
            packed = src + '.packed'
            if n.endswith(('.data', '.mat')) and not os.path.exists(packed + '.tbi'):
                p = subprocess.run(['bgzip', '-c'], input=read_text(src), stdout=subprocess.PIPE, check=True)
                with open(packed, 'wb') as f:
                    f.write(p.stdout)
                subprocess.run(['tabix', '-f', '-p', 'vcf', packed], check=True)
    return read_text(kind.files[kind.target])


# ---- runs -----------------------------------------------------------------------------------

def outputs(run_dir, inputs):
    got = {}
    for n in sorted(os.listdir(run_dir)):
        # Indexes hold compressed offsets, which move with the header's time stamp.
        if n in inputs or n.startswith('.') or n.endswith(('.tbi', '.idx')):
            continue
        p = os.path.join(run_dir, n)
        if os.path.isfile(p):
            # The run's time stamp in a header is the one part that may differ between runs.
            got[n] = re.sub(rb'Date="[^"]*"', b'Date=""', read_text(p))
    return got


def run_one(kind, name, data, index, work):
    run_dir = os.path.join(work, kind.name, name)
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    inputs = set()
    for n, src in kind.files.items():
        inputs.update([n, n + '.tbi', n + '.idx', n + '.bai'])
        if n == kind.target:
            continue
        if kind.pack == 'evidence' and n.endswith(('.data', '.mat')):
            os.symlink(src + '.packed', os.path.join(run_dir, n))
            os.symlink(src + '.packed.tbi', os.path.join(run_dir, n + '.tbi'))
            continue
        if not os.path.lexists(os.path.join(run_dir, n)):
            os.symlink(src, os.path.join(run_dir, n))
        for ext in ('.tbi', '.idx', '.bai'):
            if os.path.exists(src + ext) and not os.path.lexists(os.path.join(run_dir, n + ext)):
                os.symlink(src + ext, os.path.join(run_dir, n + ext))
    stale = pack(kind, name, data, index, run_dir)
    cmd = '%s %s' % (ARGS.driver, kind.args)
    try:
        r = subprocess.run(cmd, shell=True, cwd=run_dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=TIMEOUT)
        status, err = r.returncode, r.stderr.decode(errors='replace')
    except subprocess.TimeoutExpired:
        return name, 'hang', None, '', stale
    # The file is judged by its name; the run's directory would put other digits on the line.
    err = err.replace(run_dir + '/', '')
    return name, status, outputs(run_dir, inputs) if status == 0 else None, err, stale


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument('--driver', required=True)
    ap.add_argument('--data', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--group', required=True, choices=sorted(GROUPS))
    ap.add_argument('--jobs', type=int, default=2)
    ap.add_argument('--sv-sim', dest='sv_sim', help='a made structural-variant pair (onco/sv/make_sv_pair.sh)')
    ap.add_argument('--keep', action='store_true', help='keep the work directory')
    ap.add_argument('--verbose', action='store_true', help='print every run that fails its judgement')
    ARGS = ap.parse_args()
    ARGS.driver = os.path.abspath(ARGS.driver)
    work = os.path.abspath(ARGS.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    kinds = setup(ARGS.group, os.path.abspath(ARGS.data), work)
    failures, rows = [], []
    # Kinds that run one command over the same files share one unmutated baseline.
    baselines = {}
    for kind in kinds:
        data = prepare_base(kind, work)
        foreign = None
        if kind.pack in ('vcf', 'evidence'):
            # An index that belongs to another file: that of the input with a header line more
            # and without its first half of records.
            lines = split_lines(data)
            body = [i for i, l in enumerate(lines) if not l.startswith(b'#')]
            cutoff = set(body[:len(body) // 2])
            other = join_lines(lines[:1] + [b'##source=another file of other records'] +
                               [l for i, l in enumerate(lines) if i and i not in cutoff])
            fdir = os.path.join(work, kind.name + '.foreign')
            os.makedirs(fdir, exist_ok=True)
            fpath = os.path.join(fdir, 'other.vcf.gz')
            p = subprocess.run(['bgzip', '-c'], input=other, stdout=subprocess.PIPE, check=True)
            with open(fpath, 'wb') as f:
                f.write(p.stdout)
            subprocess.run(['tabix', '-f', '-p', 'vcf', fpath], check=True)
            foreign = fpath + '.tbi'
        key = (kind.args, tuple(sorted(kind.files.items())))
        if key not in baselines:
            base = run_one(kind, 'unmutated', data, None, work)
            again = run_one(kind, 'unmutated2', data, None, work)
            if base[1] != 0 or again[1] != 0 or base[2] != again[2]:
                sys.exit('%s: the unmutated run fails or is not repeatable (status %s)\n%s' %
                         (kind.name, base[1], base[3]))
            baselines[key] = base[2]
        expected = baselines[key]
        cases = mutants(kind, data, foreign)
        counts = {k: 0 for k in VERDICTS}
        # Mutants of equal bytes (two draws of one damage) are run once and judged under each name.
        first = {}
        for name, mutated, index in cases:
            first.setdefault((mutated, index), name)
        distinct = [c for c in cases if first[(c[1], c[2])] == c[0]]
        with concurrent.futures.ThreadPoolExecutor(ARGS.jobs) as pool:
            ran = {r[0]: r for r in pool.map(lambda c: run_one(kind, c[0], c[1], c[2], work), distinct)}
        results = [(name,) + ran[first[(mutated, index)]][1:] for name, mutated, index in cases]
        for name, status, got, err, stale in results:
            verdict = judge(kind, name, status, got, err, expected, stale)
            counts[verdict] += 1
            if verdict in FAILING:
                said = [l for l in err.splitlines() if MESSAGE.search(l)]
                failures.append('%s/%s: %s (status %s) %s' % (kind.name, name, verdict, status, said[:1]))
        rows.append((kind.name, len(cases), counts))
    print('%-10s %7s %6s %9s %6s %10s %6s %6s' % (('kind', 'mutants') + VERDICTS))
    for name, n, c in rows:
        print('%-10s %7d %6d %9d %6d %10d %6d %6d' % ((name, n) + tuple(c[v] for v in VERDICTS)))
    for f in failures:
        print(f)
    if not ARGS.keep:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
