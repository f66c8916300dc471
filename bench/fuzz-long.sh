#!/bin/sh
# The fuzz targets for longer than CI gives them: ten minutes each by
# default. Each run goes on from the inputs the earlier runs found.
#
#   bench/fuzz-long.sh [SECONDS_PER_TARGET]
set -eu
cd "$(dirname "$0")/.."
exec scripts/fuzz.sh "${1:-600}"
