#!/usr/bin/env python3
"""What the causal waits cost on a scripts/cluster cluster: 1,000 "Enter"-sized INSERTs, each
with a read of the newest row after it, on one session of node 1, with wsrep_sync_wait 0 and 7
in four alternating pairs; prints both times and the median of the ratios.

    tests/cluster/sync_wait_cost.py DIR"""
import statistics
import subprocess
import sys
import time

D = sys.argv[1]
env = dict(l.rstrip("\n").split("=", 1) for l in open(D + "/cluster.env") if "=" in l)
sock = env["NODE1_SOCKET"]
def client(sql):
    return subprocess.run(["mariadb", "--no-defaults", "--protocol=socket", "--socket=" + sock, "-uroot", "--batch", "--skip-column-names"], input=sql, text=True, capture_output=True, check=True).stdout
client("CREATE DATABASE IF NOT EXISTS swc; CREATE TABLE IF NOT EXISTS swc.base (`id` int(11) NOT NULL AUTO_INCREMENT,`cnt` int(11),`nomename` VARCHAR (100) NOT NULL,`nomename_s` VARCHAR (100) NOT NULL,`sernum` VARCHAR (20) NOT NULL,`shtr` VARCHAR (20) NOT NULL,PRIMARY KEY (`id`));")
def run(wait, n=1000):
    body = "SET SESSION wsrep_sync_wait=%d;\n" % wait + "".join(
        "INSERT INTO swc.base VALUES (null,1,'n','s','%d','%013d');\nSELECT id FROM swc.base ORDER BY id DESC LIMIT 1;\n" % (i, i) for i in range(n))
    t = time.time(); client(body); return time.time() - t
ratios = []; a = []; b = []
for _ in range(4):
    x = run(0); y = run(7)
    a.append(x); b.append(y); ratios.append(y / x)
print("wait=0: %s s; wait=7: %s s; ratio median %.3f" % ([round(v, 2) for v in a], [round(v, 2) for v in b], statistics.median(ratios)))
client("DROP DATABASE swc")
