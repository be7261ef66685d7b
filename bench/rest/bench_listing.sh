#!/bin/bash
# Parse rate and peak memory of a 100k-entry listing document, for the
# engine's listing parser and for `xmllint --stream` on the same file.
#   bench/rest/bench_listing.sh [listing_bench program] [entries]
set -euo pipefail
prog=${1:-build-rest/bench/rest/listing_bench}
entries=${2:-100000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$prog" --write "$dir/listing.xml" "$entries"
echo "document: $(stat -c %s "$dir/listing.xml") bytes, $entries entries"
echo "listing parser (read into memory, parsed into entries):"
/usr/bin/time -f "  wall %e s, peak RSS %M KiB" "$prog" --parse "$dir/listing.xml"
echo "xmllint --stream --noout:"
/usr/bin/time -f "  wall %e s, peak RSS %M KiB" xmllint --stream --noout "$dir/listing.xml"
