# Shared by the benchmark scripts (sourced, not run): the setup and build,
# the >= 64 MB corpus of text, binaries and random data, cached in
# build/bench, and timing commands side by side.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

bench=build/bench
corpus=$bench/corpus
mib=$((1024 * 1024))
text_size=$((30 * mib))
binary_size=$((28 * mib))
random_size=$((7 * mib)) # about a tenth of the whole
inputs=("$corpus/text.txt" "$corpus/binaries.bin" "$corpus/random.bin")

bench_usage() {
  echo "usage: $0 [-n RUNS]   (default $runs runs; the median is shown)" >&2
  exit 2
}

# Reads -n RUNS into $runs.
bench_options() {
  runs=7
  local option
  while getopts "n:h" option; do
    case "$option" in
      n) runs=$OPTARG ;;
      *) bench_usage ;;
    esac
  done
  shift $((OPTIND - 1))
  [ $# -eq 0 ] || bench_usage
  [[ "$runs" =~ ^[1-9][0-9]*$ ]] || bench_usage
}

bench_build() {
  scripts/setup >/dev/null
  cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/native -j "$(nproc)" --target qbpack >/dev/null
}

# Made afresh when missing or older than any of the files after it.
stale() {
  local target=$1
  shift
  [ -s "$target" ] || return 0
  local dep
  for dep in "$@"; do
    [ "$dep" -nt "$target" ] && return 0
  done
  return 1
}

# Lines of made-up words, their frequencies falling off roughly as in real
# text, with some numbers and punctuation. A fixed seed keeps it the same run
# after run.
make_text() {
  LC_ALL=C awk -v size="$text_size" 'BEGIN {
    srand(20240611)
    split("ka lo mi ne su ta re vo pi an el or un is qu st th ch ing er", syl, " ")
    vocabulary = 4000
    for (w = 1; w <= vocabulary; w++) {
      n = 1 + int(rand() * 4); word = ""
      for (s = 0; s < n; s++) word = word syl[1 + int(rand() * 20)]
      words[w] = word
    }
    split(". , ; : ! ?", marks, " ")
    written = 0
    while (written < size) {
      count = 4 + int(rand() * 12); line = ""
      for (i = 0; i < count; i++) {
        r = rand()
        if (r < 0.04) token = int(rand() * 100000)
        else token = words[int(exp(rand() * log(vocabulary))) ]
        if (rand() < 0.08) token = token marks[1 + int(rand() * 6)]
        line = line (i ? " " : "") token
      }
      print line
      written += length(line) + 1
      if (rand() < 0.05) { print ""; written++ }
    }
  }' | head -c "$text_size" >"$1.tmp"
  mv "$1.tmp" "$1"
}

# Programs and libraries of this machine, in name order.
make_binaries() {
  (
    set +o pipefail
    LC_ALL=C find /usr/bin /usr/lib -type f -size +16k -size -4M -readable -print0 2>/dev/null |
      LC_ALL=C sort -z | xargs -0 cat 2>/dev/null | head -c "$binary_size" >"$1.tmp"
  )
  [ "$(stat -c %s "$1.tmp")" -eq "$binary_size" ] || { echo "bench: not enough binaries" >&2; exit 1; }
  mv "$1.tmp" "$1"
}

# Any random bytes behave alike, so these need not repeat between machines.
make_random() {
  head -c "$random_size" /dev/urandom >"$1.tmp"
  mv "$1.tmp" "$1"
}

bench_corpus() {
  mkdir -p "$corpus"
  [ -s "$corpus/text.txt" ] || { echo "bench: generating text"; make_text "$corpus/text.txt"; }
  [ -s "$corpus/binaries.bin" ] || { echo "bench: collecting binaries"; make_binaries "$corpus/binaries.bin"; }
  [ -s "$corpus/random.bin" ] || { echo "bench: generating random data"; make_random "$corpus/random.bin"; }
  total=0
  local f
  for f in "${inputs[@]}"; do total=$((total + $(stat -c %s "$f"))); done
}

# Times the commands of the array `commands` (each run by bash) $runs times
# and fills `medians` with their median seconds, in the same order. $1 names
# the benchmark in messages and in the JSON file hyperfine writes.
bench_time() {
  local name=$1 command i start end
  medians=()
  if command -v hyperfine >/dev/null; then
    local json=$bench/$name.json
    local line=(hyperfine --warmup 1 --runs "$runs" --style none --export-json "$json" "${commands[@]}")
    printf '%s:' "$name"
    printf ' %q' "${line[@]}"
    echo
    "${line[@]}"
    # The export holds one "median" per command, in the order given.
    mapfile -t medians < <(awk -F': *' '/"median":/ { gsub(/[ ,]/, "", $2); print $2 }' "$json")
  else
    echo "$name: no hyperfine; timing each command $runs times with date"
    for command in "${commands[@]}"; do
      echo "$name: $command"
      local times=()
      for ((i = 0; i < runs; i++)); do
        start=$(date +%s.%N)
        bash -c "$command"
        end=$(date +%s.%N)
        times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')")
      done
      medians+=("$(printf '%s\n' "${times[@]}" | sort -g | awk '{ t[NR] = $1 } END {
        print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }')")
    done
  fi
  [ "${#medians[@]}" -eq "${#commands[@]}" ] || { echo "$name: missing timings" >&2; exit 1; }
}
