# Sourced by the other scripts: installs the Debian packages a build needs when
# they are missing, so a fresh machine gets the same result as a set-up one.
# Usage: need_packages PACKAGE...
need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  # The tests start a throwaway server of their own; Debian's package would
  # otherwise create a cluster of its own and may leave it running.
  if [[ " ${missing[*]} " == *" postgresql "* ]]; then
    "${sudo[@]}" mkdir -p /etc/postgresql-common/createcluster.d
    echo "create_main_cluster = false" |
      "${sudo[@]}" tee /etc/postgresql-common/createcluster.d/mapprune.conf >/dev/null
  fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
}

BUILD_PACKAGES=(cmake g++ make libsqlite3-dev libicu-dev pkg-config nlohmann-json3-dev libcairo2-dev libpng-dev libpq-dev
  zlib1g-dev libzstd-dev libdeflate-dev)
TEST_PACKAGES=(libgtest-dev sqlite3 tmux postgresql chromium)
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
BENCH_PACKAGES=(sqlite3 python3 time)

# The page's browser tests: npm, and playwright-core as package-lock.json pins it
# in tests/page/browser/node_modules. npm ci runs again only when node_modules is
# missing or was installed from another lock file. Node.js from NodeSource brings
# its own npm, and Debian's npm package conflicts with that nodejs, so Debian's is
# installed only where no npm is found.
need_page_test_modules() {
  command -v npm >/dev/null 2>&1 || need_packages npm
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/page/browser" && pwd)"
  if [ -f "$dir/node_modules/.mapprune-lock" ] && cmp -s "$dir/package-lock.json" "$dir/node_modules/.mapprune-lock"; then
    return 0
  fi
  echo "Installing the page tests' node modules in $dir"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) &&
    cp "$dir/package-lock.json" "$dir/node_modules/.mapprune-lock"
}
