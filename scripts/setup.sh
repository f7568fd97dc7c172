#!/usr/bin/env bash
# Installs what the project needs, only where it is missing, quietly when all is present:
#   scripts/setup.sh build   Debian packages (apt-get) to configure and build everything: the module,
#                            the local service, the C++ tests. `make demo`, `make devserver` and
#                            `make build` need no more; nothing goes into the Python environment.
#   scripts/setup.sh test    the same, then the Python packages the tests use (pip, for $PYTHON):
#                            `make test`.
set -euo pipefail

PYTHON=${PYTHON:-python3}
WHAT=${1:-test}
case "$WHAT" in
  build | test) ;;
  *) echo "usage: scripts/setup.sh [build|test]" >&2; exit 2 ;;
esac

DEBS=(g++ cmake ninja-build pkg-config make ccache openssl ca-certificates
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libasio-dev libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev
  libbackward-cpp-dev libdw-dev libxxhash-dev libpcre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-clang-19)  # the dropped-result check reads the code through libclang (same version on 12 and 13)

missing=()
for pkg in "${DEBS[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[[ "$WHAT" == test ]] || exit 0

# module name -> pip requirement
declare -A PIPS=(
  [pytest]="pytest>=7"
  [pytest_asyncio]="pytest-asyncio>=0.21"
  [xdist]="pytest-xdist>=3.2"
  [scikit_build_core]="scikit-build-core>=0.10"
  [grpc]="grpcio>=1.50"
  [grpc_tools]="grpcio-tools>=1.50"
  [hypothesis]="hypothesis>=6"
  [mypy]="mypy>=1.16"
)
need=()
for mod in "${!PIPS[@]}"; do
  "$PYTHON" -c "import $mod" >/dev/null 2>&1 || need+=("${PIPS[$mod]}")
done
if ((${#need[@]})); then
  echo "setup: installing Python packages: ${need[*]}"
  log=$(mktemp)
  if ! "$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore "${need[@]}" >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
fi
