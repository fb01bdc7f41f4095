#!/usr/bin/python3
"""A keypad press during "Enter", timed from outside the station, as the operator sees it.

The station runs installed, under Xvfb with openbox and the accessibility bus (the set-up of
tests/e2e), against a throwaway server whose results table holds ROWS rows. Each round scans
a code, touches "Enter" with xdotool, touches "0" 50 ms later (both launched without waiting
for xdotool, which lingers about 100 ms after its click; the gap is printed), and times from
the touch of "0"
until the quantity field, read through the accessibility tree, shows the digit. The peer is
today's full re-read of the list that "Enter" ran on the window's thread (the press waited for
it): the mariadb client reading "select * from base order by id DESC;" on the same server.

    bench/keypad_outside.py --source-dir SRC --build-dir BUILD [--rows 100000 1000000]
                            [--presses 15]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "e2e"))

from station_e2e import (  # noqa: E402
    Server, Station, XSession, centre, find, install_station, log, wait_for, write_ini)

CODE = "4607026001033"


def full_read_ms(server):
    cmd = ["mariadb", "--no-defaults", "-h127.0.0.1", "-P%d" % server.port, "-u" + server.user,
           "--password=" + server.password, "tovrin", "-e",
           "select * from base order by id DESC;"]
    began = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return (time.monotonic() - began) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--rows", type=int, nargs="+", default=[100000, 1000000])
    parser.add_argument("--presses", type=int, default=15)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="tovrin-keypad-")
    session = XSession(os.path.join(work, "x")).start()
    server = Server(args.source_dir, os.path.join(work, "server"))
    station = None
    lines = []
    try:
        server.start(fresh=True)
        server.create_database()
        server.sql("insert into shtr_base (nomename,nomename_s,sernum,shtr) values "
                   "('Молоко пастеризованное 3,2%%','Молоко','2412','%s')" % CODE)
        folder = install_station(args.build_dir, os.path.join(work, "station"))
        write_ini(folder, os.path.join(work, "reference.xml"), os.path.join(work, "results.xml"),
                  server)
        have = 0
        for rows in args.rows:
            server.sql("insert into base (cnt,nomename,nomename_s,sernum,shtr) select seq, "
                       "concat('Кефир обезжиренный, бутылка 0,5 л №', seq), 'Кеф', seq %% 997, "
                       "4600000000000 + seq from seq_%d_to_%d" % (have + 1, rows))
            have = rows
            station = Station(session, folder, server).start()
            wait_for(lambda: station.main_window(), 30, "the main window")
            panel = station.entry_panel()
            enter = centre(find(panel, "push button", "Enter"))
            zero = centre(find(panel, "push button", "0"))
            delete = centre(find(panel, "push button", "Del"))
            def press_zero(before=None):
                """Ms from the click on "0" to the digit shown; `before` runs just ahead of it."""
                quantity = station.fields()["quantity"][1]
                expected = quantity.queryText().getText(0, -1) + "0"
                if before:
                    before()
                began = time.monotonic()
                # Not waited for: xdotool itself lingers after the click.
                clicker = session.xdotool_async("mousemove", zero[0], zero[1], "click", 1)
                wait_for(lambda: quantity.queryText().getText(0, -1) == expected, 30,
                         "the digit shown", interval=0.001)
                taken = (time.monotonic() - began) * 1000
                clicker.wait()
                return taken, quantity, expected, began

            # "Enter" is touched without waiting for xdotool (it returns about 100 ms after its
            # click), and "0" 50 ms after: both go the same way from their launch to the click.
            enter_launches, gaps = [], []

            def enter_then_wait():
                launched = time.monotonic()
                enter_launches.append(
                    (launched, session.xdotool_async("mousemove", enter[0], enter[1], "click", 1)))
                while time.monotonic() < launched + 0.05:
                    time.sleep(0.0005)

            ms, peer, idle, ratios = [], [], [], []
            for _ in range(args.presses):
                # The same press with nothing running: what xdotool and the accessibility bus
                # cost themselves.
                taken, quantity, expected, _ = press_zero()
                idle.append(taken)
                session.touch(*delete)
                wait_for(lambda: quantity.queryText().getText(0, -1) == expected[:-1], 30,
                         "the digit taken back", interval=0.001)
                session.scan(CODE)
                wait_for(lambda: station.field_texts()["name"], 10, "the item found")
                taken, _, _, pressed = press_zero(enter_then_wait)
                ms.append(taken)
                launched, clicker = enter_launches[-1]
                gaps.append((pressed - launched) * 1000)
                clicker.wait()
                # The row stored, the reset done (the quantity changed, so it stays).
                wait_for(lambda: not station.field_texts()["name"], 30, "the entry stored")
                session.touch(*delete)
                peer.append(full_read_ms(server))
                ratios.append(ms[-1] / peer[-1])
            station.kill()
            station = None
            ms.sort()
            line = ("%9d rows: keypad press during Enter median %.1f ms, p95 %.1f ms, max %.1f "
                    "ms (target <= 100); the same press with nothing running %.1f ms; peer "
                    "full re-read %.1f ms; ratio %.3f; press launched %.1f-%.1f ms after "
                    "\"Enter\"" % (
                        rows, statistics.median(ms), ms[int(0.95 * (len(ms) - 1))], ms[-1],
                        statistics.median(idle), statistics.median(peer),
                        statistics.median(ratios), min(gaps), max(gaps)))
            log(line)
            lines.append(line)
    finally:
        if station:
            station.kill()
        server.purge()
        session.stop()
    print("keypad press to the shown digit during \"Enter\", from outside (xdotool, AT-SPI), "
          "%d presses each" % args.presses)
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
