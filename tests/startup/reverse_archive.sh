#!/bin/sh
# Usage: reverse_archive.sh OUT.a OBJ...
# Writes a static archive holding the given object files in reverse order, so that a program
# linked with it whole runs the objects' static initialisers in the opposite order. Members are
# appended (ar q), never replaced, so objects with the same file name in different folders all
# stay in.
set -eu
out=$1
shift
reversed=
for obj in "$@"; do
  reversed="'$obj' $reversed"
done
rm -f "$out"
eval "ar qcS '$out' $reversed"
ranlib "$out"
