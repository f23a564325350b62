#!/usr/bin/env bash
# Builds mapprune, mapprune-preview and mapprune-areas, generates a sample map of
# a few thousand blocks (in the split x, y, z layout that a new world gets),
# previews the box -1000..1000 (figures and a picture), shows what keeping two
# named places would do (a dry run, figures and a picture), then prunes the map
# to the box, printing the report line. Then a second sample map whose blocks
# hold real block data: its census of node names, and a cut that keeps one place
# and whatever players built anywhere else. Run from anywhere in the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" sqlite3

cmake -S . -B build -DMAPPRUNE_BUILD_TESTS=OFF >/dev/null
cmake --build build --parallel "$(nproc)" --target mapprune mapprune-preview mapprune-areas \
  mapprune_genmap >/dev/null

map=build/demo-map.sqlite
picture=build/demo-map.png
areas_picture=build/demo-areas.png
areas=(town=-800,-200,-800,800,200,800 farm=2100,0,-2000:300)
rm -f "$map"
build/mapprune_genmap --blocks 5000 --seed 1 --layout split "$map"
echo "Sample map: $map, $(stat -c %s "$map") bytes, $(sqlite3 "$map" 'select count(*) from blocks') blocks"
echo "\$ build/mapprune-preview -o $picture $map 1000"
build/mapprune-preview -o "$picture" "$map" 1000
echo "Picture of the box: $picture"
echo "\$ build/mapprune-areas --dry-run -o $areas_picture $map ${areas[*]}"
build/mapprune-areas --dry-run -o "$areas_picture" "$map" "${areas[@]}"
echo "Picture of the areas: $areas_picture"
echo "\$ build/mapprune $map 1000"
build/mapprune "$map" 1000
echo "Afterwards: $(stat -c %s "$map") bytes"

world=build/demo-world.sqlite
natural=build/demo-natural.txt
rm -f "$world"
build/mapprune_genmap --blocks 5000 --seed 1 --layout split --content --natural-list "$natural" "$world"
echo "Sample map with block data: $world, $(stat -c %s "$world") bytes"
echo "\$ build/mapprune-areas --dry-run --census $world"
build/mapprune-areas --dry-run --census "$world"
echo "The census with the lines of built things deleted, as the world generator's list: $natural"
page=build/demo-world.html
echo "\$ build/mapprune-areas --dry-run --html $page --natural $natural $world ${areas[0]}"
build/mapprune-areas --dry-run --html "$page" --natural "$natural" "$world" "${areas[0]}"
echo "A page to choose the areas on, to open in a browser: $page"
echo "\$ build/mapprune-areas --natural $natural $world ${areas[0]}"
build/mapprune-areas --natural "$natural" "$world" "${areas[0]}"
