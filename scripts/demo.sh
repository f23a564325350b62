#!/usr/bin/env bash
# Builds mapprune and mapprune-preview, generates a sample map of a few thousand
# blocks, previews the box -1000..1000 (figures and a picture), then prunes the
# map to it, printing the report line. Run from anywhere in the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" sqlite3

cmake -S . -B build -DMAPPRUNE_BUILD_TESTS=OFF >/dev/null
cmake --build build --parallel "$(nproc)" --target mapprune mapprune-preview mapprune_genmap >/dev/null

map=build/demo-map.sqlite
picture=build/demo-map.png
rm -f "$map"
build/mapprune_genmap --blocks 5000 --seed 1 "$map"
echo "Sample map: $map, $(stat -c %s "$map") bytes, $(sqlite3 "$map" 'select count(*) from blocks') blocks"
echo "\$ build/mapprune-preview -o $picture $map 1000"
build/mapprune-preview -o "$picture" "$map" 1000
echo "Picture of the box: $picture"
echo "\$ build/mapprune $map 1000"
build/mapprune "$map" 1000
echo "Afterwards: $(stat -c %s "$map") bytes"
