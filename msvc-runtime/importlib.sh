#!/usr/bin/env bash
# Writes the import library of one of wine's builtin DLLs from its export table: every name it
# exports (forwarders too), those outside its code section marked DATA, so that nothing calls
# into a variable through a jump thunk.
#   msvc-runtime/importlib.sh <objdump> <dlltool> <dll> <out.lib>
set -euo pipefail
objdump=$1 dlltool=$2 dll=$3 out=$4
name=$(basename "$dll")
def=${out%.lib}.def
"$objdump" -p -h "$dll" | awk -v dll="$name" '
  function hex(s,   i, v) {
    s = tolower(s); sub(/^0x/, "", s); v = 0
    for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return v
  }
  /^ImageBase/ { base = hex($2) }
  # The section table: the code section`s bounds, as RVAs.
  $2 == ".text" && $3 ~ /^[0-9a-f]+$/ { text_size = hex($3); text_vma = hex($4) }
  /^Export Table:/ { exports = 1; next }
  exports && /^ *Ordinal +RVA +Name/ { table = 1; next }
  table && NF == 0 { table = 0; exports = 0 }
  table {
    if ($0 ~ /forwarded to/) { names[++n] = $2; rvas[n] = -1; next }
    if (NF < 3) next
    names[++n] = $3
    rvas[n] = hex($2)
  }
  END {
    # objdump prints the section table after the exports.
    start = text_vma - base
    printf "LIBRARY %s\nEXPORTS\n", dll
    for (i = 1; i <= n; i++) {
      data = rvas[i] >= 0 && (rvas[i] < start || rvas[i] >= start + text_size)
      printf "  %s%s\n", names[i], data ? " DATA" : ""
    }
  }' >"$def"
"$dlltool" -m i386:x86-64 -d "$def" -l "$out"
