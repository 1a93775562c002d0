#!/usr/bin/env bash
# Writes jdk_random.txt: for three seeds and each draw kind (nextInt, nextDouble, nextBoolean,
# nextLong, nextGaussian), a fresh java.util.Random(seed) makes 100000 draws; the line holds
# the seed, the kind, the first three draws' bit patterns, the 64-bit wrapping sum and XOR
# of all bit patterns (a double's raw bits, an int or boolean widened with sign) and the
# nextInt drawn after them; nextGaussian lines then add every 1000th draw's bit pattern. Run
# once with a JDK's jshell; the file is committed.
# Usage: make_jdk_random.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=$(mktemp --suffix=.jsh)
trap 'rm -f "$script"' EXIT
cat > "$script" <<'JSH'
long[] seeds = {0L, 47382911L, -123456789L};
String[] kinds = {"nextInt", "nextDouble", "nextBoolean", "nextLong", "nextGaussian"};
StringBuilder out = new StringBuilder();
for (long seed : seeds) {
  for (String kind : kinds) {
    java.util.Random r = new java.util.Random(seed);
    long sum = 0, xor = 0;
    long[] first = new long[3];
    StringBuilder sampled = new StringBuilder();
    for (int i = 0; i < 100000; i++) {
      long v;
      switch (kind) {
        case "nextInt": v = r.nextInt(); break;
        case "nextDouble": v = Double.doubleToRawLongBits(r.nextDouble()); break;
        case "nextBoolean": v = r.nextBoolean() ? 1 : 0; break;
        case "nextLong": v = r.nextLong(); break;
        default: v = Double.doubleToRawLongBits(r.nextGaussian()); break;
      }
      if (i < 3) first[i] = v;
      if (kind.equals("nextGaussian") && i % 1000 == 0) sampled.append(" " + v);
      sum += v;
      xor ^= v;
    }
    out.append(seed + " " + kind + " " + first[0] + " " + first[1] + " " + first[2] + " " + sum + " " + xor + " " + r.nextInt() + sampled + "\n");
  }
}
java.nio.file.Files.writeString(java.nio.file.Path.of(System.getenv("OUT")), out.toString());
/exit
JSH
OUT="$here/jdk_random.txt" jshell -q "$script" > /dev/null 2>&1
