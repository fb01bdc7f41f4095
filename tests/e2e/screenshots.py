#!/usr/bin/python3
"""Screenshots of the real station for the README, made under Xvfb with openbox: the main
window with rows and a scanned item, and the settings dialog.

    screenshots.py --source-dir SRC --build-dir BUILD --out DIR

Run through scripts/screenshots, which builds the station first.
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from station_e2e import (  # noqa: E402
    Server, Station, XSession, centre, extents, find, install_station, log, python_ok, run,
    sql_text, states, wait_for, write_ini)

ITEMS = [  # barcode, series, name, short name
    ("4607026001033", "2412-М", "Молоко пастеризованное 3,2% 930 мл", "Молоко 3,2%"),
    ("4601234005678", "1204", "Кефир 1% 900 г", "Кефир 1%"),
    ("4607009000114", "0117-Х", "Хлеб «Бородинский» 400 г", "Хлеб Бородинский"),
    ("4604060002101", "3321", "Сыр Российский 50% 200 г", "Сыр Российский"),
    ("4607064003358", "0925-Г", "Крупа гречневая ядрица 900 г", "Гречка"),
    ("4605002004313", "0042", "Сахар-песок 1 кг", "Сахар"),
]
COUNTED = [(ITEMS[5], "10"), (ITEMS[4], "4"), (ITEMS[3], "2"), (ITEMS[1], "6")]
STATION_LOGIN, STATION_PASSWORD = "station1", "station1-pass"


def save(session, path, crop=None):
    cmd = ["import", "-window", "root"]
    if crop:
        x, y, w, h = crop
        cmd += ["-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage"]
    # No time stamps in the file: the same screen gives the same bytes.
    cmd += ["-strip", "-define", "png:exclude-chunk=date,time", path]
    run(cmd, env=session.env, timeout=30)
    log("wrote", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    python_ok()
    work = tempfile.mkdtemp(prefix="tovrin-screenshots-")
    session = XSession(os.path.join(work, "x"))
    server = Server(args.source_dir, os.path.join(work, "server"))
    station = None
    try:
        folder = install_station(args.build_dir, os.path.join(work, "station"))
        server.start(fresh=True)
        server.create_database()
        server.sql("".join("INSERT INTO shtr_base VALUES (null,%s,%s,%s,%s);"
                           % (sql_text(n), sql_text(s), sql_text(se), sql_text(c))
                           for c, se, n, s in ITEMS))
        server.sql("".join("INSERT INTO base VALUES (null,%s,%s,%s,%s,%s);"
                           % (sql_text(q), sql_text(n), sql_text(s), sql_text(se), sql_text(c))
                           for (c, se, n, s), q in COUNTED))
        for host in ("127.0.0.1", "localhost"):
            server.sql("CREATE USER '%s'@'%s' IDENTIFIED BY '%s';"
                       "GRANT ALL PRIVILEGES ON tovrin.* TO '%s'@'%s';"
                       % (STATION_LOGIN, host, STATION_PASSWORD, STATION_LOGIN, host))
        server.user, server.password = STATION_LOGIN, STATION_PASSWORD
        write_ini(folder, "/srv/exchange/reference.xml", "/srv/exchange/results.xml", server)
        session.start()
        # The pointer out of the way of the buttons.
        session.xdotool("mousemove", 700, 400)
        station = Station(session, folder, server).start()
        barcode = lambda: station.fields()["barcode"][1]  # noqa: E731
        wait_for(lambda: len(station.grid_rows()) == len(COUNTED), 10, "the list")

        def scan(item):
            wait_for(lambda: "focused" in states(barcode()), 5, "the focus in the barcode field")
            session.scan(item[0])
            wait_for(lambda: station.field_texts()["name"] == item[2], 5, "the item")

        def keys(*captions):
            for c in captions:
                session.touch(*centre(find(station.entry_panel(), "push button", c)))

        # One entry recorded, the next item scanned with its quantity set.
        scan(ITEMS[0])
        keys("Del", "3")
        wait_for(lambda: station.field_texts()["quantity"] == "3", 5, "the quantity")
        keys("Enter")
        wait_for(lambda: len(station.grid_rows()) == len(COUNTED) + 1, 5, "the new row")
        wait_for(lambda: station.field_texts()["name"] == "", 5, "the panel reset")
        scan(ITEMS[2])
        keys("Del", "1", "2")
        wait_for(lambda: station.field_texts()["quantity"] == "12", 5, "the quantity")
        session.xdotool("mousemove", 700, 400)
        os.makedirs(args.out, exist_ok=True)
        save(session, os.path.join(args.out, "main-window.png"))

        station.touch_button("Настройки")
        dialog = wait_for(station.settings_dialog, 5, "the settings dialog")
        session.xdotool("mousemove", 700, 200)
        x, y, w, h = extents(dialog)
        title = 24  # openbox's title bar above the client area
        save(session, os.path.join(args.out, "settings-dialog.png"),
             crop=(x - 2, y - title, w + 4, h + title + 2))
        session.key("alt+F4")
        wait_for(lambda: station.settings_dialog() is None, 5, "the dialog to close")
        station.touch_button("Выйти")
        station.wait_exit()
    finally:
        if station:
            station.kill()
        session.stop()
        server.purge()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
