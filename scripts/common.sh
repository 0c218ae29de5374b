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

# install_packages "BREW..." DEB...: on Debian, installs those of the packages
# (Debian's names) that are missing, after one apt-get update, and only when
# one is; elsewhere it prints what to install (on macOS the Homebrew names).
# Each script asks for what it needs: scripts/setup for the build and the
# demo, the test command and the others for the rest.
install_packages() {
    ip_brew=$1
    shift
    if command -v dpkg-query >/dev/null && command -v apt-get >/dev/null; then
        ip_missing=
        for ip_p in "$@"; do
            dpkg-query -W -f='${Status}' "$ip_p" 2>/dev/null | grep -q "install ok installed" \
                || ip_missing="$ip_missing $ip_p"
        done
        [ -n "$ip_missing" ] || return 0
        echo "installing:$ip_missing"
        ip_sudo=
        [ "$(id -u)" -ne 0 ] && ip_sudo=sudo
        $ip_sudo apt-get update -qq
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive $ip_sudo apt-get install -y -qq --no-install-recommends $ip_missing
    elif [ "$(uname -s)" = Darwin ]; then
        [ -n "$ip_brew" ] || return 0
        echo "not a Debian system; this needs (not verified on a Mac yet):"
        echo "  brew install $ip_brew"
    else
        echo "not a Debian system; install your system's equivalents of:"
        echo "  $*"
    fi
}

# What the test command needs beyond scripts/setup's list: the test servers
# (pyftpdlib, vsftpd, nginx, PostgreSQL, haproxy), the Qt 6 suite, clang for the
# sanitizers and the fuzz targets, and what the benchmarks and the optional
# parts of vesksqld are built with.
test_packages="python3 python3-pyftpdlib curl nginx vsftpd qt6-base-dev qt6-5compat-dev clang libclang-rt-dev
  postgresql libpq-dev libpg-query-dev haproxy libsystemd-dev libbenchmark-dev libsimdjson-dev"
test_brew_packages="qt python3 google-benchmark simdjson libpg_query"
