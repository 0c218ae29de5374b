# shellcheck shell=sh
# Sourced by the scripts here (POSIX sh); not run on its own.
#
# JOBS: how many compile jobs, test processes and other parallel work the
# scripts start at once; default the cores this process may run on (GNU
# nproc honours taskset and cgroup limits; elsewhere the online cores). Set
# it lower on a small or shared machine, e.g. `JOBS=2 ./scripts/test`.
if [ -z "${JOBS:-}" ]; then
    JOBS=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
fi
export JOBS

# WERROR: ON turns every compiler warning into an error in the builds these
# scripts configure (CMake's VESK_WERROR); the test command, CI's gate, turns
# it on, a developer's own build and the demo leave it off.
WERROR=${WERROR:-OFF}
export WERROR

# LEAKS: 1 where LeakSanitizer exists; macOS has none, and asking for it there
# stops every sanitized program at its start.
case $(uname -s) in
    Darwin) LEAKS=0 ;;
    *) LEAKS=1 ;;
esac
export LEAKS

# PYTHON: the interpreter for the test servers. Debian's pyftpdlib belongs to
# /usr/bin/python3, whatever comes first on PATH; on macOS that file is
# Apple's, and the one on PATH (Homebrew's, with pyftpdlib) is meant.
if [ -z "${PYTHON:-}" ]; then
    if [ "$(uname -s)" != Darwin ] && [ -x /usr/bin/python3 ]; then
        PYTHON=/usr/bin/python3
    else
        PYTHON=python3
    fi
fi
export PYTHON

# quiet_build LOG BUILD_DIR [TARGET...]: builds the targets (all without any)
# into BUILD_DIR with the full output in LOG; prints one line when it works,
# the whole log when it fails, and returns the build's status.
quiet_build() {
    qb_log=$1
    qb_dir=$2
    shift 2
    qb_targets=
    for qb_t in "$@"; do qb_targets="$qb_targets --target $qb_t"; done
    # shellcheck disable=SC2086
    if cmake --build "$qb_dir" -j "$JOBS" $qb_targets >"$qb_log" 2>&1; then
        echo "built ${*:-everything} in $qb_dir ($(grep -c 'Building' "$qb_log") files compiled; log: $qb_log)"
    else
        qb_status=$?
        cat "$qb_log" >&2
        echo "the build failed (log: $qb_log)" >&2
        return "$qb_status"
    fi
}
