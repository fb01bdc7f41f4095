#!/usr/bin/env python3
"""Five stations through the two proxies of a scripts/cluster cluster while the node serving
them is frozen for HOLD seconds and thawed (or, for HOLD "kill", killed and restarted). One
JSON line per run: the longest wait of any station for its next stored entry after the
freeze (gap, ms), the errors the stations were answered with, where the proxies sent new
connections afterwards (moves, ms after the return), what any node lacks (probs) and whether
the other two nodes left the primary component (collapse: a non-primary view in their logs
after the freeze).

    tests/cluster/freeze_sweep.py DIR HOLD [HOLD...] [--runs N]   (WATCH=seconds to watch)

The stations are build/tests/cluster/test_cluster in its --writer mode."""
import json
import os
import re
import subprocess
import sys
import time

D = sys.argv[1]
args = sys.argv[2:]
runs = 5
WATCH = int(os.environ.get("WATCH", "60"))
if "--runs" in args:
    i = args.index("--runs")
    runs = int(args[i + 1])
    del args[i:i + 2]
holds = args
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("WRITER", ROOT + "/build/tests/cluster/test_cluster")
SCRIPT = os.environ.get("CLUSTER_SCRIPT", ROOT + "/scripts/cluster")


def envd():
    e = {}
    for l in open(D + "/cluster.env"):
        if "=" in l:
            k, v = l.rstrip("\n").split("=", 1); e[k] = v
    return e
def root(n, sql, db=None, sw=0):
    e = envd()
    a = ["mariadb", "--no-defaults", "--protocol=socket", "--socket=" + e["NODE%d_SOCKET" % n], "-uroot", "--batch", "--skip-column-names", "-e", "SET SESSION wsrep_sync_wait=%d; " % sw + sql]
    if db: a.insert(-2, "--database=" + db)
    return subprocess.run(a, capture_output=True, text=True, timeout=60).stdout
def serving(port, tries=60):
    for _ in range(tries):
        try:
            return serving1(port)
        except Exception:
            time.sleep(0.5)
    raise RuntimeError("no serving node")
def serving1(port):
    out = subprocess.run(["mariadb", "--no-defaults", "--protocol=tcp", "-h127.0.0.1", "-P" + port, "-utovrin", "-ptovrin-test", "--ssl-ca=" + D + "/ca.pem", "--batch", "--skip-column-names", "-e", "SELECT @@wsrep_node_name"], capture_output=True, text=True, timeout=30).stdout.strip()
    return int(out[-1])
def state(n):
    try:
        return root(n, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN ('WSREP_CLUSTER_CONF_ID','WSREP_CLUSTER_STATUS','WSREP_LOCAL_STATE_COMMENT') ORDER BY VARIABLE_NAME").split()
    except Exception:
        return ["down"]
def sc(*a):
    out = subprocess.run(["bash", SCRIPT] + list(a) + [D], capture_output=True, text=True).stdout
    m = re.search(r" at (\d+)", out)
    return int(m.group(1)) if m else None
def wait_synced_all(limit=120):
    end = time.time() + limit
    while time.time() < end:
        s = [state(n) for n in (1, 2, 3)]
        if all(len(x) == 3 and x[2] == "Synced" and x[1] == "Primary" for x in s) and len(set(x[0] for x in s)) == 1:
            return True
        time.sleep(0.5)
    return False
counter = [0]
def one_run(hold):
    e = envd()
    for sock in ("haproxy.sock", "haproxy-2.sock"):
        subprocess.run(["socat", "stdio", "unix-connect:" + D + "/" + sock], input="clear table tovrin\n", text=True, capture_output=True)
    counter[0] += 1
    db = "sw_%d_%d" % (os.getpid(), counter[0])
    root(serving(e["PROXY_PORT"]), "CREATE DATABASE %s; USE %s; CREATE TABLE base (`id` int(11) NOT NULL AUTO_INCREMENT,`cnt` int(11),`nomename` VARCHAR (100) NOT NULL,`nomename_s` VARCHAR (100) NOT NULL,`sernum` VARCHAR (20) NOT NULL,`shtr` VARCHAR (20) NOT NULL,PRIMARY KEY (`id`));" % (db, db))
    stop = D + "/stop-" + db
    ws = []
    for i in range(1, 6):
        env = dict(os.environ, MYSQL_TCP_PORT=e["PROXY_PORT"] if i % 2 else e["PROXY2_PORT"])
        ws.append(subprocess.Popen([BIN, "--writer", str(i), "tovrin", "tovrin-test", db, stop], env=env, stdout=subprocess.PIPE, text=True))
    time.sleep(4)
    v = serving(e["PROXY_PORT"]); v2 = serving(e["PROXY2_PORT"])
    logs = {n: e["NODE%d_DIR" % n] + "/node.log" for n in (1, 2, 3) if n != v}
    sizes = {n: os.path.getsize(f) for n, f in logs.items()}
    if hold == "kill":
        t0 = sc("kill", str(v)); time.sleep(8); back = None
    else:
        h = float(hold)
        t0 = sc("freeze", str(v)); time.sleep(max(0, h - 0.02)); back = sc("thaw", str(v))
    # watch 60 s after the return, log where the proxies send
    moves = []
    end = time.time() + (20 if hold == "kill" else WATCH)
    last = (v, v2)
    while time.time() < end:
        try:
            cur = (serving1(e["PROXY_PORT"]), serving1(e["PROXY2_PORT"]))
        except Exception:
            cur = None
        if cur and cur != last:
            moves.append((int(time.time()*1000) - (back or t0), cur)); last = cur
        time.sleep(0.5)
    if hold == "kill":
        sc("restart", str(v))
    open(stop, "w").close()
    lines = []
    for w in ws:
        out, _ = w.communicate(timeout=60)
        lines.append([l.split() for l in out.splitlines() if l.strip()])
    os.remove(stop)
    gap = 0; errs = {}
    stopped_at = int(time.time() * 1000)
    for L in lines:
        # A station that stored nothing more before it was stopped waited all that time.
        first = next((int(x[2]) for x in L if x[0] == "S" and int(x[2]) > t0), stopped_at)
        gap = max(gap, first - t0)
        # also the longest pause between stored entries after t0
        last_s = t0
        for x in L:
            if x[0] != "S":
                errs[x[3]] = errs.get(x[3], 0) + 1
            elif int(x[2]) > t0:
                gap = max(gap, int(x[2]) - last_s); last_s = int(x[2])
    ok = wait_synced_all()
    # check rows
    stored = set(x[1] for L in lines for x in L if x[0] == "S")
    notst = set(x[1] for L in lines for x in L if x[0] == "N")
    probs = []
    for n in (1, 2, 3):
        rows = root(n, "SELECT shtr FROM base", db, 1).split()
        if len(rows) != len(set(rows)): probs.append("dup@%d" % n)
        if stored - set(rows): probs.append("lost@%d:%d" % (n, len(stored - set(rows))))
        if notst & set(rows): probs.append("notstored-present@%d" % n)
    root(1, "DROP DATABASE " + db)
    collapse = False
    for n, f in logs.items():
        with open(f, errors="replace") as lf:
            lf.seek(sizes[n])
            collapse = collapse or "view(view_id(NON_PRIM" in lf.read()
    res = dict(hold=hold, victim=v, gap=gap, errs=errs, moves=moves, synced=ok, probs=probs,
               collapse=collapse)
    print(json.dumps(res), flush=True)
    return res
for h in holds:
    for r in range(runs):
        one_run(h)
