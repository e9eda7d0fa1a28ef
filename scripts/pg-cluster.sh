#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A throwaway PostgreSQL cluster for the database tests: made in a folder of
# its own, listening on loopback on a free port and on a socket in that folder,
# and removed by `stop`. Nothing of the machine's own clusters is touched.
#
#   scripts/pg-cluster.sh start DIR   makes and starts it; writes DIR/env
#   scripts/pg-cluster.sh stop DIR    stops it and removes DIR
#
# DIR/env is a shell file the tests read (KEY=value lines):
#   TESSARIL_TEST_PGHOST      the socket folder
#   TESSARIL_TEST_PGPORT      the port
#   TESSARIL_TEST_URL         postgresql://tessaril@127.0.0.1:PORT/tessaril (no password)
#   TESSARIL_TEST_PGPASSFILE  a ~/.pgpass-style file holding the role's password
#   TESSARIL_TEST_PASSWORD    that password, for tests that write a wrong one
#   TESSARIL_TEST_ADMIN_URL   the superuser over the socket (trust), for the
#                             tests' own checks and for stopping the server
# Connections over TCP need the password (scram-sha-256), as a plant's server
# would; the socket is trusted for the superuser only.
#
# PostgreSQL refuses to run as root: as root the cluster belongs to the
# `postgres` user that Debian's package makes. A machine without PostgreSQL's
# server programs fails here, loudly.
set -euo pipefail

command=${1:-}
dir=${2:-}
if [ -z "$command" ] || [ -z "$dir" ]; then
    echo "usage: $0 start|stop DIR" >&2
    exit 2
fi

bindir=""
for candidate in /usr/lib/postgresql/*/bin; do
    if [ -x "$candidate/initdb" ] && [ -x "$candidate/pg_ctl" ]; then
        bindir=$candidate
    fi
done
if [ -z "$bindir" ]; then
    if command -v initdb >/dev/null && command -v pg_ctl >/dev/null; then
        bindir=$(dirname "$(command -v initdb)")
    else
        echo "$0: PostgreSQL's server programs (initdb, pg_ctl) are not installed;" \
            "scripts/install-deps.sh tests installs them" >&2
        exit 1
    fi
fi

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

case "$command" in
start)
    rm -rf "$dir"
    mkdir -p "$dir"
    if [ "$(id -u)" -eq 0 ]; then
        if ! id postgres >/dev/null 2>&1; then
            echo "$0: running as root, but there is no postgres user to own the cluster" >&2
            exit 1
        fi
        chown postgres: "$dir"
    fi
    # A free port: the kernel's choice for a socket bound to port 0.
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    password="pw-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
    superuser=$(as_owner id -un)
    as_owner "$bindir/initdb" -D "$dir/data" -U "$superuser" --auth-local=trust \
        --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || {
        cat "$dir/initdb.log" >&2
        exit 1
    }
    {
        echo "listen_addresses = '127.0.0.1'"
        echo "port = $port"
        echo "unix_socket_directories = '$dir'"
        echo "fsync = on"
        echo "max_connections = 100"
        echo "log_min_messages = warning"
    } | as_owner tee -a "$dir/data/postgresql.conf" >/dev/null
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null || {
        cat "$dir/server.log" >&2
        exit 1
    }
    as_owner "$bindir/psql" -h "$dir" -p "$port" -U "$superuser" -d postgres -v ON_ERROR_STOP=1 -q \
        -c "CREATE ROLE tessaril LOGIN PASSWORD '$password'" \
        -c "CREATE DATABASE tessaril OWNER tessaril" >/dev/null
    umask 077
    printf '127.0.0.1:%s:*:tessaril:%s\n' "$port" "$password" >"$dir/pgpass"
    {
        echo "TESSARIL_TEST_PGBIN=$bindir"
        echo "TESSARIL_TEST_PGHOST=$dir"
        echo "TESSARIL_TEST_PGPORT=$port"
        echo "TESSARIL_TEST_URL=postgresql://tessaril@127.0.0.1:$port/tessaril"
        echo "TESSARIL_TEST_PGPASSFILE=$dir/pgpass"
        echo "TESSARIL_TEST_PASSWORD=$password"
        echo "TESSARIL_TEST_ADMIN_URL=postgresql://$superuser@${dir//\//%2F}:$port/tessaril"
    } >"$dir/env"
    echo "PostgreSQL $("$bindir/postgres" --version | awk '{print $3}') at 127.0.0.1:$port ($dir)"
    ;;
stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
        as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >/dev/null || true
    fi
    rm -rf "$dir"
    ;;
*)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
