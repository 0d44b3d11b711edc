#!/usr/bin/env python3
"""Steady traffic against the records API, and the reckoning of a failover afterwards.

  traffic.py run API_PORT ADMIN_PORT LOG PREFIX WRITERS READERS STOP_FILE
      WRITERS threads each send POST /transaksi/ one after another, each with a No_kontrak of
      its own (PREFIX-writer-sequence) and one of the consumers 1 to 100; READERS threads send
      GET /transaksi/:id and GET /transaksi/konsumen/:id; one thread asks GET /ready every 0.1 s. Every request, its
      start, its end and its outcome become one line of LOG. Runs until STOP_FILE exists.

  traffic.py report LOG STORED CRASHING CRASHED PROMOTING PROMOTED
      STORED holds the No_kontrak values found in the new primary, one a line; the others are
      times (seconds since the epoch): the crash command and its return, the promote command and
      its return. Prints the figures; exits 1 when a write that was answered 200 is not stored,
      or when no write was answered 200 after the promotion.
"""
import http.client
import json
import os
import random
import sys
import threading
import time

TIMEOUT = 10  # seconds for any one request: a write that takes longer counts as unanswered


class Log:
    def __init__(self, path):
        self.file = open(path, "w", buffering=1)
        self.lock = threading.Lock()

    def write(self, kind, started, status, detail):
        with self.lock:
            self.file.write(f"{kind} {started:.6f} {time.time():.6f} {status} {detail}\n")


def request(connection, method, path, body=None):
    """Returns (status, body) or raises; the caller drops the connection on an exception."""
    headers = {"Content-Type": "application/json"} if body is not None else {}
    connection.request(method, path, body=body, headers=headers)
    response = connection.getresponse()
    return response.status, response.read()


def looping(port, stop_file, step):
    """Calls step(connection) until the stop file appears; a failed connection is replaced."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    while not os.path.exists(stop_file):
        try:
            if not step(connection):
                time.sleep(0.02)  # no hammering while there is no database to write to
        except (OSError, http.client.HTTPException):
            connection.close()
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
            time.sleep(0.02)


def writer(port, stop_file, log, prefix, number):
    sequence = 0

    def step(connection):
        nonlocal sequence
        sequence += 1
        key = f"{prefix}-{number}-{sequence}"
        body = json.dumps({"Id_konsumen": random.randint(1, 100), "No_kontrak": key, "Otr": 15000000, "Admin_fee": 250000,
                           "Jml_cicilan": 12, "Jml_bunga": 3, "Nama_aset": "Motor"})
        started = time.time()
        try:
            status, reply = request(connection, "POST", "/transaksi/", body)
        except (OSError, http.client.HTTPException) as error:
            log.write("write", started, "failed:" + type(error).__name__, key)
            raise
        saved = status == 200 and reply.strip() == b'"Successfully save data"'
        log.write("write", started, str(status) if saved or status != 200 else "200-unexpected", key)
        return saved

    looping(port, stop_file, step)


def reader(port, stop_file, log):
    def step(connection):
        path = random.choice([f"/transaksi/{random.randint(1, 1000)}", f"/transaksi/konsumen/{random.randint(1, 100)}"])
        started = time.time()
        try:
            status, reply = request(connection, "GET", path)
        except (OSError, http.client.HTTPException) as error:
            log.write("read", started, "failed:" + type(error).__name__, path)
            raise
        answered = status == 200 and reply.strip() not in (b"null", b"")
        if status != 200:
            path += " " + reply[:200].decode(errors="replace").replace("\n", " ")
        log.write("read", started, str(status) if status != 200 else ("200" if answered else "200-null"), path)
        return answered

    looping(port, stop_file, step)


def ready(port, stop_file, log):
    def step(connection):
        started = time.time()
        try:
            status, reply = request(connection, "GET", "/ready")
        except (OSError, http.client.HTTPException) as error:
            log.write("ready", started, "failed:" + type(error).__name__, "-")
            raise
        log.write("ready", started, str(status), reply.decode(errors="replace").strip().replace(" ", ""))
        time.sleep(0.1)
        return True

    looping(port, stop_file, step)


def run(api_port, admin_port, path, prefix, writers, readers, stop_file):
    log = Log(path)
    threads = [threading.Thread(target=writer, args=(int(api_port), stop_file, log, prefix, n))
               for n in range(1, int(writers) + 1)]
    threads += [threading.Thread(target=reader, args=(int(api_port), stop_file, log)) for _ in range(int(readers))]
    threads.append(threading.Thread(target=ready, args=(int(admin_port), stop_file, log)))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def tally(entries):
    counts = {}
    for e in entries:
        counts[e[3]] = counts.get(e[3], 0) + 1
    return ", ".join(f"{k} x{v}" for k, v in sorted(counts.items()))


def report(path, stored_path, crashing, crashed, promoting, promoted):
    crashing, crashed, promoting, promoted = map(float, (crashing, crashed, promoting, promoted))
    entries = [line.split(" ", 4) for line in open(path).read().splitlines()]
    stored = set(open(stored_path).read().split())
    writes = [e for e in entries if e[0] == "write"]
    acknowledged = [e[4] for e in writes if e[3] == "200"]
    lost = sorted(set(acknowledged) - stored)
    unanswered = [e for e in writes if e[3] != "200"]
    stored_unanswered = sum(1 for e in unanswered if e[4] in stored)
    reads = [e for e in entries if e[0] == "read"]
    print(f"writes sent: {len(writes)}; answered 200: {len(acknowledged)}; "
          f"not answered 200: {len(unanswered)} ({stored_unanswered} of them stored all the same)")
    print(f"  answered 200 before the crash: {sum(1 for e in writes if e[3] == '200' and float(e[2]) < crashing)}, "
          f"after the promotion: {sum(1 for e in writes if e[3] == '200' and float(e[2]) >= promoting)}")
    if unanswered:
        print(f"  outcomes of the others: {tally(unanswered)}")
    print(f"reads: {len(reads)}: {tally(reads)} (200-null: the JSON null, no rows)")
    for e in [e for e in reads if e[3] not in ("200", "200-null")][:5]:
        print(f"  read answered {e[3]}: {e[4]}")

    # While there was no primary: from the return of the crash command to the promote command.
    during = [e for e in writes if float(e[1]) < promoting and float(e[2]) > crashing]
    if during:
        print(f"writes in flight or sent while there was no primary: {len(during)}: {tally(during)}; "
              f"the longest took {max(float(e[2]) - float(e[1]) for e in during):.2f} s")
    gap = {}
    for e in entries:
        if e[0] == "ready" and crashed <= float(e[1]) and float(e[2]) < promoting:
            answer = f"{e[3]} {e[4]}"
            gap[answer] = gap.get(answer, 0) + 1
    print(f"/ready answered while there was no primary ({promoting - crashed:.1f} s): " +
          ("; ".join(f"{k} (x{v})" for k, v in sorted(gap.items())) or "no answer recorded"))
    ready_again = [float(e[2]) for e in entries if e[0] == "ready" and e[3] == "200" and float(e[1]) >= promoting]
    if ready_again:
        print(f"/ready answered 200 again {min(ready_again) - promoting:.2f} s after the promote command")

    print(f"the promote command took {promoted - promoting:.2f} s (pg_ctl promote -w)")
    first = [float(e[2]) for e in writes if e[3] == "200" and float(e[2]) >= promoting]
    failed = False
    if first:
        print(f"first write answered 200 after the promotion: {min(first) - promoting:.2f} s after the promote command, "
              f"{min(first) - promoted:+.2f} s from its return")
    else:
        print("FAILED: no write was answered 200 after the promotion")
        failed = True
    print(f"lost (answered 200, not in the new primary): {len(lost)}")
    for key in lost[:20]:
        print(f"  lost: {key}")
    if lost:
        failed = True
    if not any(float(e[2]) < crashing for e in writes if e[3] == "200"):
        print("FAILED: no write was answered 200 before the crash")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) == 9 and sys.argv[1] == "run":
        run(*sys.argv[2:])
    elif len(sys.argv) == 8 and sys.argv[1] == "report":
        sys.exit(report(*sys.argv[2:]))
    else:
        sys.exit(__doc__)
