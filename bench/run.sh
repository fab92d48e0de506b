#!/bin/bash
# Runs one script of this folder inside a sandbox (as the end-to-end tests do)
# against the binaries in BIN_DIR, with the ARGS given to it.
# Usage: run.sh BIN_DIR SCRIPT [ARGS...]
set -u
bin_dir=$(cd "${1:?usage: run.sh BIN_DIR SCRIPT}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib/sandbox.sh"
VARO_BIN_DIR=$bin_dir sandbox_enter "$here/${2:?usage: run.sh BIN_DIR SCRIPT [ARGS...]}" "${@:3}"
