#!/usr/bin/env python3
"""Bounded write load through Quillmere servers, and what it saw, for the failover tests and
bench/failover.sh.

  failover_load.py run --servers P1,P2 --writers 8 --out DIR
      Each writer signs up an account, then creates notes titled w<writer>-<n> one after
      another, turn about on each server, until DIR/stop exists. Writes DIR/ready once every
      writer has its account; every request goes to DIR/requests.tsv as
      "start end server status title" (seconds since the epoch; status 0: no reply).

  failover_load.py good-after DIR T
      Exits 0 when every server answered a write with 200 that was sent after time T.

  failover_load.py check DIR TITLES_FILE BOUND
      The run's verdict: every acknowledged title is in TITLES_FILE (one per line, the
      titles the database holds), no request answered 401, none took longer than BOUND + 1 s.
      Prints the figures; exits 1 on any failure.

  failover_load.py outages DIR FAULTS LEADERS
      For each fault (FAULTS: lines "name start end", the fault's injection and the time the
      cluster was whole again) the database's outage from LEADERS (lines "time leader",
      leader 0 when no node took writes) and each server's: from its first failed write to
      its first good one. Prints one line per fault.
"""
import http.client
import json
import os
import random
import string
import sys
import threading
import time


def post(port, path, body, timeout=30.0):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("POST", path, json.dumps(body),
                           {"Content-Type": "application/json", "Connection": "close"})
        response = connection.getresponse()
        return response.status, response.read()
    except (OSError, http.client.HTTPException):
        return 0, b""
    finally:
        connection.close()


def run(args):
    ports = [int(p) for p in args["--servers"].split(",")]
    writers = int(args.get("--writers", "8"))
    out = args["--out"]
    stop = os.path.join(out, "stop")
    log = open(os.path.join(out, "requests.tsv"), "a", buffering=1)
    lock = threading.Lock()
    tokens = [None] * writers
    suffix = "".join(random.choice(string.ascii_lowercase) for _ in range(6))

    def writer(index):
        name = "w%d%s" % (index, suffix)
        while tokens[index] is None and not os.path.exists(stop):
            status, body = post(ports[index % len(ports)], "/api/signup",
                                {"username": name, "password": "pw"})
            if status == 200:
                tokens[index] = json.loads(body)["key"]
        sequence = 0
        while not os.path.exists(stop):
            port = ports[(index + sequence) % len(ports)]
            title = "w%d-%d" % (index, sequence)
            start = time.time()
            status, _ = post(port, "/api/newnote",
                             {"secretKey": tokens[index], "noteName": title})
            end = time.time()
            with lock:
                log.write("%.3f\t%.3f\t%d\t%d\t%s\n" % (start, end, port, status, title))
            sequence += 1
            # A paced load: about 25 writes a second for each writer, whatever the latency.
            time.sleep(max(0.0, 0.04 - (end - start)))

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(writers)]
    for thread in threads:
        thread.start()
    while any(t is None for t in tokens) and not os.path.exists(stop):
        time.sleep(0.05)
    open(os.path.join(out, "ready"), "w").close()
    for thread in threads:
        thread.join()


def requests(out):
    rows = []
    with open(os.path.join(out, "requests.tsv")) as log:
        for line in log:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 5:
                rows.append((float(parts[0]), float(parts[1]), int(parts[2]), int(parts[3]),
                             parts[4]))
    return rows


def good_after(out, since):
    rows = requests(out)
    ports = {row[2] for row in rows}
    good = {row[2] for row in rows if row[0] > since and row[3] == 200}
    return bool(ports) and good == ports


def check(out, titles_file, bound):
    rows = requests(out)
    with open(titles_file) as titles:
        stored = {line.rstrip("\n") for line in titles}
    acked = [row[4] for row in rows if row[3] == 200]
    lost = [title for title in acked if title not in stored]
    statuses = {}
    for row in rows:
        statuses[row[3]] = statuses.get(row[3], 0) + 1
    slowest = max((row[1] - row[0] for row in rows), default=0.0)
    print("requests %d, acknowledged %d, lost %d, statuses %s, slowest %.2f s" %
          (len(rows), len(acked), len(lost), json.dumps(statuses, sort_keys=True), slowest))
    failed = False
    if lost:
        print("FAIL: acknowledged but not stored: %s" % ", ".join(lost[:20]))
        failed = True
    if statuses.get(401):
        print("FAIL: %d requests answered 401" % statuses[401])
        failed = True
    if statuses.get(0):
        print("FAIL: %d requests got no reply" % statuses[0])
        failed = True
    if slowest > bound + 1.0:
        print("FAIL: a request took %.2f s, beyond the bound of %.0f s plus 1 s" % (slowest, bound))
        failed = True
    if not acked:
        print("FAIL: no write was acknowledged")
        failed = True
    return 1 if failed else 0


def outages(out, faults_file, leaders_file):
    rows = sorted(requests(out))
    leaders = []
    with open(leaders_file) as lines:
        for line in lines:
            t, leader = line.split()
            leaders.append((float(t), int(leader)))
    ports = sorted({row[2] for row in rows})
    with open(faults_file) as lines:
        faults = [line.split() for line in lines if line.strip()]
    for name, start, end in faults:
        start, end = float(start), float(end)
        # The database: the span without a leader that takes writes, from the injection on.
        gone = [t for t, leader in leaders if start <= t <= end and leader == 0]
        back = [t for t, leader in leaders if gone and t > gone[0] and leader != 0]
        database = (back[0] - gone[0]) if gone and back else 0.0
        figures = ["%s: database %.1f s" % (name, database)]
        for port in ports:
            mine = [row for row in rows if row[2] == port and start <= row[0] <= end]
            first_failed = next((row for row in mine if row[3] != 200), None)
            if first_failed is None:
                figures.append("server %d 0.0 s" % port)
                continue
            first_good = next((row for row in mine
                               if row[0] > first_failed[0] and row[3] == 200), None)
            outage = (first_good[1] - first_failed[0]) if first_good else float("inf")
            figures.append("server %d %.1f s" % (port, outage))
        print(", ".join(figures))


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "run":
        args = dict(zip(sys.argv[2::2], sys.argv[3::2]))
        run(args)
    elif command == "good-after":
        sys.exit(0 if good_after(sys.argv[2], float(sys.argv[3])) else 1)
    elif command == "check":
        sys.exit(check(sys.argv[2], sys.argv[3], float(sys.argv[4])))
    elif command == "outages":
        outages(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
