#!/usr/bin/python3
"""The station of the Debian package, installed in a bare Debian root, shown on this machine.

The root (scripts/try-bare-debian) has only what `apt-get install ./tovrin_....deb` brought
into a minimal Debian: the station runs there (chroot) with those libraries, plugins and
fonts, as root, the account that owns this machine's session bus (a bus admits no other). The X server, the accessibility bus and the MariaDB
server run on this machine: the root reaches the X server and the session bus by their
abstract sockets, and the accessibility bus through the session folder, mounted at the same
place inside. The station must show the list that the server holds, and end by "Выйти".

    bare_debian_station.py --source-dir SRC --root ROOT --work-dir DIR
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from station_e2e import (  # noqa: E402
    Server, Station, XSession, log, python_ok, run, sql_text, wait_for, write_ini)

ROWS = [  # (cnt, nomename, nomename_s, sernum, shtr)
    ("3", "Молоко пастеризованное 3,2%", "Молоко", "2412-М", "4607026001033"),
    ("1", "Хлеб «Бородинский»", "Хлеб", "0117-Х", "4607009000114"),
]


class ChrootStation(Station):
    """The station started inside the root, through its link /usr/bin/tovrin."""

    def __init__(self, session, root, server):
        super().__init__(session, "/usr/bin", server, name="bare-station")
        self.root = root

    def start(self, via_desktop_entry=False, language="ru_RU:ru"):
        env = {k: v for k, v in self.session.env.items()
               if k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")}
        env.update(QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb",
                   MYSQL_TCP_PORT=str(self.server.port), LANG="C.UTF-8", LANGUAGE=language,
                   HOME="/root", PATH="/usr/bin:/bin", NO_AT_BRIDGE="0")
        argv = ["chroot", self.root, "/usr/bin/env", "-i"] + ["%s=%s" % kv for kv in env.items()] + [
                    "/usr/bin/tovrin"]
        # chroot and env replace themselves: the pid is the station's.
        return self.launch(argv, None, "/", 60)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source-dir", required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--work-dir", required=True)
    args = p.parse_args()
    python_ok()
    root = os.path.realpath(args.root)
    work = os.path.realpath(args.work_dir)
    session = XSession(os.path.join(work, "x"))
    server = Server(args.source_dir, os.path.join(work, "server"))
    mounted = []
    station = None
    try:
        server.start(fresh=True)
        server.create_database()
        server.sql("".join(
            "INSERT INTO base (cnt, nomename, nomename_s, sernum, shtr) VALUES (%s);"
            % ", ".join(sql_text(v) for v in r) for r in ROWS))
        session.start()
        # The accessibility bus's socket lies in the session's folder, the session bus's in
        # /tmp: each at the same path inside.
        inside = root + session.workdir
        os.makedirs(inside, exist_ok=True)
        run(["mount", "--bind", session.workdir, inside])
        mounted.append(inside)
        bus = session.env["DBUS_SESSION_BUS_ADDRESS"]
        if bus.startswith("unix:path="):
            socket_path = bus[len("unix:path="):].split(",")[0]
            open(root + socket_path, "a").close()
            run(["mount", "--bind", socket_path, root + socket_path])
            mounted.append(root + socket_path)

        # What the administrator writes with sudoedit.
        write_ini(os.path.join(root, "etc", "tovrin"), "/root/reference.xml", "/root/results.xml",
                  server)

        station = ChrootStation(session, root, server)
        station.start()
        # Newest first: id, name, series, barcode, quantity.
        expected = [[r[1], r[3], r[4], r[0]] for r in reversed(ROWS)]

        def shows_list():
            station.assert_running()
            return [cells[1:5] for _, cells in station.grid_rows()] == expected

        try:
            wait_for(shows_list, 30, "the list of the server's rows")
        except AssertionError:
            raise AssertionError("the station shows %r, the server holds %r"
                                 % (station.grid_rows(), ROWS)) from None
        session.screenshot(os.path.join(work, "bare-station.png"))
        log("the station in the bare root shows the server's list:", station.grid_rows())
        station.touch_button("Выйти")
        rc = station.wait_exit()
        assert rc == 0, "exit code %d" % rc
        print("bare Debian: the station shows the server's list and ends with 0")
    finally:
        if station is not None:
            station.kill()
        session.stop()
        for path in reversed(mounted):
            subprocess.run(["umount", "-l", path], check=False)
        server.purge()


if __name__ == "__main__":
    main()
