#!/usr/bin/env python3
"""Makes, in DIR, valid files of layouts that samtools, bcftools, tabix and Picard write themselves,
each of which every reader of the driver must read exactly as those tools read it. DIR holds
ref.fa (with .fai) and sample.bam (with .bai), and for the variant layouts calls.vcf.gz (with .tbi)
and the same calls as a gVCF, calls.g.vcf.gz.

Reads (from sample.bam):
  edge.sam             the sample with reads of every placement samtools sort keeps:
                       - unmapped mates placed at their mapped mate (flag 4, no CIGAR), among them
                         the first record of chr2 and the last of chr1;
                       - unmapped reads that keep their CIGAR (101M) a few bases before every
                         multiple of 100, where a piece of the work may be cut;
                       - unmapped reads given a contig but no position (RNAME chr1 or chr2, POS 0),
                         which samtools sort puts first on their contig;
                       - reads without bases (SEQ and QUAL `*`): a secondary and a supplementary
                         alignment, a mapped primary read and an unmapped one
  edge.bam             edge.sam sorted by Picard, then sorted and indexed by samtools (edge.bam.bai)
  placed.sam           edge.sam but for the reads without a position
  edge.picard.bam      edge.sam sorted and indexed by Picard (edge.picard.bai, which lists each
                       contig from its first read with a position)
  edge.cram            placed.sam as CRAM 3.0 by samtools (edge.cram.crai)
  edge.picard.cram     placed.sam as CRAM 3.0 by Picard, indexed by samtools
  multiref.cram        a few reads of each contig, so that slices hold several references, by
                       samtools (multiref.cram.crai)
  nopos.noref.cram     edge.bam whole, the reads without a position included, as CRAM 3.0 by samtools
                       without the reference; nopos.embed.cram as CRAM 2.1 with it embedded;
                       nopos.one.cram as CRAM 3.0 without it, one read a slice of several
                       references; nopos.picard.cram by Picard (each indexed by samtools)
  nochr2.bam           the sample without chr2's reads, chr2 kept in the header
  lastnopos.bam        the sample without chrM's reads but three unmapped ones given chrM, the last
                       contig, and no position (made in the binary layout), indexed by Picard's
                       BuildBamIndex (lastnopos.bai, which lists nothing of chrM: samtools cannot
                       index two such reads)
  targets.interval_list  a few targets (the first base of chr2 among them), for HsMetricAlgo
  intervals.bed        many short intervals on every contig, each starting a few bases (or some 50)
                       after one of the unmapped reads that keep their CIGAR, which reaches into it
Variants (from calls.vcf.gz):
  sites.vcf.gz         the calls with IDs (rsN), indexed by tabix -p vcf
  generic.vcf.gz       sites.vcf.gz indexed by tabix's generic preset (-s1 -b2 -e2) rather than -p vcf
  long.vcf.gz          a first record line of 64 KiB and a later one of 1 MiB (a declared INFO
                       key), indexed by tabix -p vcf
  bcftools.vcf.gz      written by bcftools view and indexed by bcftools index -t
  picard.vcf           plain, sorted and indexed by Picard (picard.vcf.idx)
  sites.g.vcf.gz       the gVCF, indexed by tabix -p vcf
  bcftools.g.vcf.gz    the gVCF written and indexed by bcftools
  picard.g.vcf         the gVCF plain, sorted and indexed by Picard (picard.g.vcf.idx)
  generic.g.vcf.gz     sites.g.vcf.gz indexed by tabix's generic preset
  pop.vcf.gz           the SNVs as population sites with a frequency (CEU), and geno.vcf.gz their
                       genotypes, hom-alt: for ContaminationAssessment
Made only when GROUP names them, by the one test that reads them (each Java start costs seconds):
  onlynopos            onlynopos.*.bam, files of no read with a position: the sample's unmapped
                       reads, unpaired, given a contig but no position, sorted and indexed by Picard
                       (onlynopos.*.bai, which list nothing but the count of such reads): .first
                       holds one on chr1; .middle three on chr2, then three without coordinates; .last
                       two on chrM; .two one on chr1 and two on chr2; .every some on each contig, then
                       three without coordinates
  nonewline            nonewline.vcf, picard.vcf (made before) without the newline of its last line,
                       indexed by htsjdk's linear index (nonewline.vcf.idx, whose last contig's records
                       end at the end of the file)
Usage: make_valid_layouts.py DIR [GROUP]"""
import os
import subprocess
import sys

# Picard with one collector thread and the quick compiler: on files this small its default
# collectors and optimising compiler cost it a third more processor time, and what it writes does
# not depend on them.
os.environ.setdefault("JAVA_TOOL_OPTIONS", "-XX:+UseSerialGC -XX:TieredStopAtLevel=1")


def sh(cmd, cwd):
    subprocess.run(["bash", "-o", "pipefail", "-c", cmd], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def out(cmd, cwd):
    return subprocess.run(["bash", "-o", "pipefail", "-c", cmd], cwd=cwd, check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout


def unmapped_at(f, pos_of_mate, rname):
    """`f`, the fields of a mapped read, as an unmapped read placed at its mate: flag 4, no CIGAR."""
    flag = (int(f[1]) | 0x4) & ~(0x10 | 0x100 | 0x800 | 0x2)
    f[1], f[2], f[3], f[4], f[5] = str(flag), rname, pos_of_mate, "0", "*"
    f[6], f[7], f[8] = "=", pos_of_mate, "0"


def edge_reads(dir):
    header = out("samtools view -H sample.bam", dir).splitlines()
    header = [h for h in header if not h.startswith("@PG")]
    reads = [line.split("\t") for line in out("samtools view sample.bam", dir).splitlines()]
    by_name = {}
    for f in reads:
        by_name.setdefault(f[0], []).append(f)
    chr1 = [f for f in reads if f[2] == "chr1"]
    chr2 = [f for f in reads if f[2] == "chr2"]
    extra = []

    def unmap_mate(read):
        """The mate of `read` unmapped and placed where `read` is; `read` told its mate is unmapped."""
        mate = next(m for m in by_name[read[0]] if m is not read)
        unmapped_at(mate, read[3], read[2])
        read[1] = str((int(read[1]) | 0x8) & ~(0x20 | 0x2))
        read[6], read[7], read[8] = "=", read[3], "0"

    # The mate of chr2's first read and of chr1's last read, placed beside them.
    unmap_mate(min(chr2, key=lambda f: int(f[3])))
    unmap_mate(max(chr1, key=lambda f: int(f[3])))
    # Unmapped reads that keep their CIGAR, ending past a multiple of 100; their mates told.
    for f in reads:
        pos = int(f[3])
        flag = int(f[1])
        if f[2] != "*" and f[5] == "101M" and 94 <= pos % 100 <= 99 and not flag & 0xC and flag & 0x40:
            f[1] = str((flag | 0x4) & ~0x2)
            for m in by_name[f[0]]:
                if m is not f:
                    m[1] = str((int(m[1]) | 0x8) & ~0x2)
    # Unmapped reads given a contig but no position (one a contig: samtools cannot index two).
    unplaced = sorted({f[0] for f in reads if f[2] == "*"})
    for name, contig in zip(unplaced[:2], ["chr1", "chr2"]):
        by_name[name][0][2] = contig
    # Reads without bases.
    mapped = [f for f in chr1 if f[5] == "101M" and not int(f[1]) & 0xF04]
    for f, add in zip(mapped[10:12], [0x100, 0x800]):
        copy = list(f)
        copy[1] = str(int(f[1]) | add)
        copy[3] = str(int(f[3]) + 700)
        copy[9] = copy[10] = "*"
        copy[11:] = [t for t in copy[11:] if not t.startswith(("NM:", "MD:", "MC:", "MQ:"))]
        extra.append(copy)
    mapped[20][9] = mapped[20][10] = "*"
    next(f for f in reads if f[2] == "*")[9:11] = ["*", "*"]
    nopos = {id(by_name[name][0]) for name in unplaced[:2]}
    for name, keep in [("edge.sam", lambda f: True), ("placed.sam", lambda f: id(f) not in nopos)]:
        with open(os.path.join(dir, name), "w") as sam:
            sam.write("\n".join(header) + "\n")
            for f in reads + extra:
                if keep(f):
                    sam.write("\t".join(f) + "\n")


def last_nopos(dir):
    """lastnopos.bam: the sample but the pairs with a read on chrM, its first three unmapped reads,
    which sort right after chr2's, given chrM but no position; indexed by Picard."""
    reads = [line.split("\t") for line in out("samtools view sample.bam", dir).splitlines()]
    on_chrm = {f[0] for f in reads if f[2] == "chrM"}
    write(dir, "lastnopos.names", sorted({f[0] for f in reads} - on_chrm))
    moved = " ".join("%s:%s:refid=2" % (f[0], f[1]) for f in [f for f in reads if f[2] == "*"][:3])
    edit = os.path.join(os.path.dirname(os.path.abspath(__file__)), "edit_bam_records.py")
    sh("samtools view -b -N lastnopos.names -o kept.bam sample.bam && python3 %s kept.bam - %s | bgzip -c > "
       "lastnopos.bam && rm kept.bam lastnopos.names && PicardCommandLine BuildBamIndex I=lastnopos.bam "
       "VALIDATION_STRINGENCY=SILENT" % (edit, moved), dir)


ONLY_NOPOS = {"first": ["chr1"], "middle": ["chr2"] * 3 + ["*"] * 3, "last": ["chrM"] * 2,
              "two": ["chr1", "chr2", "chr2"], "every": ["chr1", "chr1", "chr2", "chrM", "chrM"] + ["*"] * 3}


def only_nopos(dir):
    """onlynopos.*.bam: the layouts of ONLY_NOPOS, one contig a read ('*': none), from the sample's
    unmapped reads, sorted and indexed by Picard."""
    header = [h for h in out("samtools view -H sample.bam", dir).splitlines() if not h.startswith("@PG")]
    unmapped = [line.split("\t") for line in out("samtools view sample.bam", dir).splitlines()]
    unmapped = [f for f in unmapped if f[2] == "*"]
    for name, contigs in ONLY_NOPOS.items():
        lines = list(header)
        for i, contig in enumerate(contigs):
            f = list(unmapped[i])
            f[0], f[1], f[2], f[3], f[6], f[7] = "nopos%d" % i, "4", contig, "0", "*", "0"
            lines.append("\t".join(f))
        write(dir, "onlynopos.%s.sam" % name, lines)
        sh("PicardCommandLine SortSam I=onlynopos.{0}.sam O=onlynopos.{0}.bam SORT_ORDER=coordinate CREATE_INDEX=true "
           "VALIDATION_STRINGENCY=SILENT && rm onlynopos.{0}.sam".format(name), dir)


def no_newline(dir):
    """nonewline.vcf: picard.vcf without its last newline, indexed by htsjdk."""
    sh("head -c -1 picard.vcf > nonewline.vcf && java -cp /usr/share/java/htsjdk.jar %s nonewline.vcf"
       % os.path.join(os.path.dirname(os.path.abspath(__file__)), "IndexVcfLinear.java"), dir)


GROUPS = {"onlynopos": only_nopos, "nonewline": no_newline}


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] not in GROUPS):
        sys.exit(__doc__)
    dir = sys.argv[1]
    if len(sys.argv) == 3:
        return GROUPS[sys.argv[2]](dir)
    edge_reads(dir)
    # samtools' SAM parser drops the contig of a read without a position: Picard keeps it, and
    # samtools sorts its BAM again.
    sh("PicardCommandLine SortSam I=edge.sam O=nopos.bam SORT_ORDER=coordinate VALIDATION_STRINGENCY=SILENT", dir)
    sh("samtools sort -o edge.bam nopos.bam && samtools index edge.bam", dir)
    sh("PicardCommandLine SortSam I=edge.sam O=edge.picard.bam SORT_ORDER=coordinate CREATE_INDEX=true "
       "VALIDATION_STRINGENCY=SILENT", dir)
    # samtools cannot decode its own CRAM of a read with a contig but no position: the CRAM
    # layouts leave those two reads out.
    sh("samtools sort -o placed.bam placed.sam && samtools view -C -T ref.fa --output-fmt-option version=3.0 "
       "-o edge.cram placed.bam && samtools index edge.cram", dir)
    sh("PicardCommandLine SamFormatConverter I=placed.bam O=edge.picard.cram R=ref.fa VALIDATION_STRINGENCY=SILENT "
       "&& samtools index edge.picard.cram", dir)
    # Reads without a position, in the CRAM layouts samtools decodes them from.
    for name, options in [("noref", "version=3.0 no_ref=1"), ("embed", "version=2.1 embed_ref=1"),
                          ("one", "version=3.0 no_ref=1 multi_seq_per_slice=1 seqs_per_slice=1")]:
        sh("samtools view -C -T ref.fa %s -o nopos.%s.cram edge.bam && samtools index nopos.%s.cram"
           % ("".join(" --output-fmt-option " + o for o in options.split()), name, name), dir)
    sh("PicardCommandLine SamFormatConverter I=edge.bam O=nopos.picard.cram R=ref.fa VALIDATION_STRINGENCY=SILENT "
       "&& samtools index nopos.picard.cram", dir)
    sh("samtools view -b -s 7.02 -o few.bam sample.bam && samtools view -C -T ref.fa --output-fmt-option version=3.0 "
       "--output-fmt-option multi_seq_per_slice=1 --output-fmt-option seqs_per_slice=40 -o multiref.cram few.bam "
       "&& samtools index multiref.cram", dir)
    sh("samtools view -b -o nochr2.bam sample.bam chr1 chrM '*' && samtools index nochr2.bam", dir)
    last_nopos(dir)
    sh("samtools faidx ref.fa chr1 chr2 chrM -n 1 > ref1.fa && samtools faidx ref1.fa", dir)
    sh("(samtools view -H sample.bam | grep -e '^@HD' -e '^@SQ'; printf 'chr1\\t901\\t1200\\t+\\tt1\\n"
       "chr1\\t30001\\t30400\\t+\\tt2\\nchr2\\t1\\t2000\\t+\\tt3\\n') > targets.interval_list", dir)
    intervals(dir)
    if not os.path.exists(os.path.join(dir, "calls.vcf.gz")):
        return
    # The calls given IDs, so that a run that takes them as known sites shows what it read.
    lines = out("gzip -dc calls.vcf.gz", dir).splitlines()
    first = next(i for i, line in enumerate(lines) if not line.startswith("#"))
    for i in range(first, len(lines)):
        f = lines[i].split("\t")
        f[2] = "rs%d" % i
        lines[i] = "\t".join(f)
    write(dir, "sites.vcf", lines)
    sh("bgzip -f sites.vcf && tabix -p vcf sites.vcf.gz", dir)
    sh("cp sites.vcf.gz generic.vcf.gz && tabix -s1 -b2 -e2 generic.vcf.gz", dir)
    lines.insert(first - 1, '##INFO=<ID=LONG,Number=1,Type=String,Description="A long value">')
    for at, size in [(first + 1, 64 << 10), (first + 5, 1 << 20)]:
        f = lines[at].split("\t")
        f[7] += ";LONG=" + "A" * size
        lines[at] = "\t".join(f)
    write(dir, "long.vcf", lines)
    sh("bgzip -f long.vcf && tabix -p vcf long.vcf.gz", dir)
    sh("bcftools view -Oz -o bcftools.vcf.gz sites.vcf.gz && bcftools index -t bcftools.vcf.gz", dir)
    sh("gzip -dc sites.vcf.gz > plain.vcf && PicardCommandLine SortVcf I=plain.vcf O=picard.vcf CREATE_INDEX=true", dir)
    sh("gzip -dc calls.g.vcf.gz | bgzip > sites.g.vcf.gz && tabix -p vcf sites.g.vcf.gz && "
       "cp sites.g.vcf.gz generic.g.vcf.gz && tabix -s1 -b2 -e2 generic.g.vcf.gz && "
       "bcftools view -Oz -o bcftools.g.vcf.gz sites.g.vcf.gz && bcftools index -t bcftools.g.vcf.gz && "
       "gzip -dc sites.g.vcf.gz > plain.g.vcf && PicardCommandLine SortVcf I=plain.g.vcf O=picard.g.vcf "
       "CREATE_INDEX=true", dir)
    header = [line for line in lines[:first] if line.startswith("##contig") or line.startswith("##fileformat")]
    snvs = [line.split("\t") for line in lines[first:]]
    snvs = [f for f in snvs if len(f[3]) == 1 and len(f[4]) == 1]
    write(dir, "pop.vcf", header + ['##INFO=<ID=CEU,Number=1,Type=String,Description="Allele frequencies">',
                                    "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO"])] +
          ["\t".join(f[:5] + [".", ".", "CEU={%s,%s=0.3}" % (f[4], f[3])]) for f in snvs])
    write(dir, "geno.vcf", header + ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
                                     "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO",
                                                 "FORMAT", "sample1"])] +
          ["\t".join(f[:5] + [".", ".", ".", "GT", "1/1"]) for f in snvs])
    sh("for v in pop geno; do bgzip -f $v.vcf && tabix -p vcf $v.vcf.gz; done", dir)


def intervals(dir):
    """intervals.bed: 250 bases from every multiple of 500 (from 500 on, every other one 50 bases
    later), so that each starts just past an unmapped read whose CIGAR reaches into it."""
    lines = []
    for line in open(os.path.join(dir, "ref.fa.fai")):
        name, length = line.split("\t")[:2]
        for start in range(500, int(length) - 250, 500):
            start += 50 if start % 1000 == 0 else 0
            lines.append("%s\t%d\t%d" % (name, start, start + 250))
    write(dir, "intervals.bed", lines)


def write(dir, name, lines):
    with open(os.path.join(dir, name), "w") as f:
        f.write("\n".join(lines) + "\n")

if __name__ == "__main__":
    main()
