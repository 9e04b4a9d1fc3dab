#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each for a given time, or for a given number of inputs.
# Usage: scripts/fuzz.sh [seconds|Nruns] [target...]
#   (default: 300 seconds for every target of fuzz/; 10000000runs: ten million inputs each)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh fuzz
budget=${1:-300}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
case $budget in
  *runs) limit=(-runs="${budget%runs}") ;;
  *) limit=(-max_total_time="$budget") ;;
esac
cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz -j "$(nproc)" --target "${targets[@]}"
mkdir -p fuzz/findings
for target in "${targets[@]}"; do
  echo "=== $target"
  corpus=fuzz/corpus/${target%_fuzz}
  work=build/linux-fuzz/corpus-$target
  mkdir -p "$work"
  # New inputs go to a scratch corpus; the committed seeds stay small.
  build/linux-fuzz/bin/"$target" "${limit[@]}" -print_final_stats=1 \
    -artifact_prefix=fuzz/findings/"$target"- "$work" "$corpus"
done
