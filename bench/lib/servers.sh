# shellcheck shell=bash
# Shell functions for the benchmarks (sourced by bench/api/run, bench/failover/run and
# bench/scale/run; the caller sets `set -euo pipefail`, and runs as root where it makes a
# cluster): PostgreSQL 15 clusters of their own, a RabbitMQ virtual host for the danaloka
# processes, the wait for a quiet machine.
#
# A cluster lives in one directory DIR:
#   DIR/data      the data directory, owned by postgres, which runs the server
#   DIR/run       the server's unix socket; the user postgres gets in there by peer
#   DIR/password  the password of the role danaloka, made at cluster_init (mode 600)
#   DIR/log       the server's log
# The server listens on 127.0.0.1 at the port given to cluster_init; the role danaloka logs in
# over TCP with its password (scram-sha-256), replication by postgres over the socket.
# Settings of the caller's own go into DIR/data/bench.conf, which postgresql.conf includes.

PG_BIN=/usr/lib/postgresql/15/bin

pg_as() { runuser -u postgres -- "$@"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# cluster_init DIR PORT: makes a new cluster in DIR (which must not hold one) and its role
# danaloka, and leaves it running.
cluster_init() {
    local dir=$1 port=$2
    cluster_dirs "$dir"
    (umask 077; openssl rand -hex 16 >"$dir/password")
    pg_as "$PG_BIN/initdb" -D "$dir/data" -U postgres -E UTF8 --locale=C.UTF-8 \
        --auth-local=peer --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; return 1; }
    echo "include_if_exists = 'bench.conf'" >>"$dir/data/postgresql.conf"
    cluster_port "$dir" "$port"
    cluster_start "$dir"
    PGOPTIONS='-c client_min_messages=warning' pg_as "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/run" -p "$port" -d postgres >/dev/null <<SQL
SET log_statement = 'none';
CREATE ROLE danaloka LOGIN CREATEDB PASSWORD '$(cat "$dir/password")';
SQL
}

# cluster_dirs DIR: the directories of a cluster, empty, for initdb or pg_basebackup to fill.
cluster_dirs() {
    mkdir -p "$1/run" "$1/data"
    chmod 755 "$1"
    chmod 700 "$1/data"
    touch "$1/log"
    chown postgres:postgres "$1/run" "$1/data" "$1/log"
}

# cluster_port DIR PORT: the port the cluster listens on from its next start (a copy made by
# pg_basebackup needs its own).
cluster_port() {
    local dir=$1 port=$2
    cat >"$dir/data/listen.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir/run'
EOF
    chown postgres:postgres "$dir/data/listen.conf"
    grep -q "listen.conf" "$dir/data/postgresql.conf" ||
        echo "include_if_exists = 'listen.conf'" >>"$dir/data/postgresql.conf"
}

# cluster_settings DIR LINES: replaces the caller's settings (bench.conf) of the cluster; they
# count from its next start or reload.
cluster_settings() {
    printf '%s\n' "$2" >"$1/data/bench.conf"
    chown postgres:postgres "$1/data/bench.conf"
}

cluster_port_of() { sed -n "s/^port = //p" "$1/data/listen.conf"; }
cluster_running() { pg_as "$PG_BIN/pg_ctl" -D "$1/data" status >/dev/null 2>&1; }
cluster_start() {
    cluster_running "$1" && return 0
    pg_as "$PG_BIN/pg_ctl" -D "$1/data" -l "$1/log" -w -t 120 -s start </dev/null >/dev/null ||
        { tail -n 20 "$1/log" >&2; return 1; }
}
# cluster_stop DIR [MODE]: stops the cluster (MODE fast by default; immediate is a crash).
cluster_stop() {
    cluster_running "$1" || return 0
    pg_as "$PG_BIN/pg_ctl" -D "$1/data" -m "${2:-fast}" -w -t 120 -s stop >/dev/null
}
cluster_reload() { pg_as "$PG_BIN/pg_ctl" -D "$1/data" -s reload >/dev/null; }
# cluster_psql DIR DATABASE ARGS...: psql as postgres over the socket, stopping at an error.
cluster_psql() {
    local dir=$1 database=$2
    shift 2
    PGOPTIONS='-c client_min_messages=warning' pg_as "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/run" -p "$(cluster_port_of "$dir")" -d "$database" "$@"
}
# cluster_source DIR DATABASE: the libpq connection string of the role danaloka.
cluster_source() {
    printf 'user=danaloka password=%s host=127.0.0.1 port=%s dbname=%s sslmode=disable' \
        "$(cat "$1/password")" "$(cluster_port_of "$1")" "$2"
}

# broker_vhost VHOST: starts the local RabbitMQ (scripts/services) and makes VHOST on it for the
# local user, and sets BROKER_URL to it. The caller deletes it with broker_vhost_delete.
broker_vhost() {
    "$ROOT/scripts/services" start rabbitmq >/dev/null
    BROKER_URL=$(. "$ROOT/.local/env"; echo "$BROKER_URL")
    local user
    user=$(python3 -c 'import sys, urllib.parse as u; print(u.unquote(u.urlsplit(sys.argv[1]).username or ""))' "$BROKER_URL")
    BROKER_URL=$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(u.urlunsplit((p.scheme, p.netloc, "/" + u.quote(sys.argv[2], safe=""), "", "")))' "$BROKER_URL" "$1")
    "$ROOT/scripts/services" rabbitmqctl add_vhost "$1" >/dev/null
    "$ROOT/scripts/services" rabbitmqctl set_permissions -p "$1" "$user" '.*' '.*' '.*' >/dev/null
}
broker_vhost_delete() { "$ROOT/scripts/services" rabbitmqctl delete_vhost "$1" >/dev/null 2>&1; }

# wait_quiet: waits until the 1-minute load average is under 0.5, at most BENCH_QUIET_WAIT
# seconds (600), and prints what it saw. Sets QUIET to "quiet" or "UNDER LOAD" for the figures
# that follow.
wait_quiet() {
    local bound=${BENCH_QUIET_WAIT:-600} started=$SECONDS
    while awk '{ exit !($1 >= 0.5) }' /proc/loadavg && (( SECONDS - started < bound )); do
        sleep 5
    done
    if awk '{ exit !($1 < 0.5) }' /proc/loadavg; then
        # shellcheck disable=SC2034 # read by the caller
        QUIET=quiet
        echo "load $(loadavg): quiet after $(( SECONDS - started )) s"
    else
        # shellcheck disable=SC2034
        QUIET="UNDER LOAD"
        echo "load $(loadavg): not quiet after ${bound} s (BENCH_QUIET_WAIT): the figures that follow are taken UNDER LOAD"
    fi
}
