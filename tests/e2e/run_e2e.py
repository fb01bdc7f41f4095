#!/usr/bin/python3
"""The operator's day at the station, end to end under a real X server.

The station is installed with `cmake --install` into a folder of its own, with a tovrin.ini
beside it, and talks to a throwaway MariaDB that this run stops and starts. xdotool is the
hardware (the scanner types 13 digits a few milliseconds apart, the touch screen is mouse
clicks at the buttons); what the operator sees is read through the accessibility tree.
A screenshot of every step goes into the screenshot folder, so that a failing run shows what
the operator saw.

    run_e2e.py --source-dir SRC --build-dir BUILD [--work-dir DIR] [--shots DIR]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from station_e2e import (  # noqa: E402
    ASK_CLEAR, ASK_DELETE, CONNECTION_FAILED, EXPORTED, FILL_QUANTITY, GO_ON, NOT_CONNECTED,
    REFERENCE_FAILED, REFERENCE_LOADED, SCREEN_HEIGHT, SCREEN_WIDTH, SETTINGS_EXIT, Server,
    Station, XSession, centre, extents, find, find_all, install_station, log, python_ok,
    reference_file_bytes, results_file_bytes, run, sql_text, states, unpack_package, wait_for,
    write_ini)

# Reference items: (barcode, series, name, short name). Real EAN-13 codes with their check
# digits; names with the characters that the files escape.
REFERENCE = [
    ("4607026001033", "2412-М", "Молоко пастеризованное 3,2% 930 мл", "Молоко 3,2%"),
    ("4601234005678", "1204", 'Кефир "Домик" 1% & <900 г>', "Кефир 1%"),
    ("4607009000114", "0117-Х", "Хлеб «Бородинский» нарезка 400 г", "Хлеб Бородинский"),
    ("4604060002101", "3321", "Сыр Российский 50% 200 г", "Сыр Российский"),
]
# Entries already counted when the day starts: (cnt, nomename, nomename_s, sernum, shtr).
EARLIER_ENTRIES = [
    ("2", "Сахар-песок 1 кг", "Сахар", "0042", "4605002004313"),
    ("1", "Чай чёрный байховый", "Чай чёрный", "5567", "4601023007784"),
    ("12", "Гречка ядрица 900 г", "Гречка", "0925-Г", "4607064003358"),
]

RECOGNITION_LIMIT = 2.5  # one timer tick (1 s), the lookup, and reading the screen


class Day:
    """One run: the X session, the server, the installed station folder, the screenshots."""

    def __init__(self, args):
        self.args = args
        self.work = args.work_dir
        self.shots = args.shots
        self.step = 0
        self.session = XSession(os.path.join(self.work, "x"))
        self.server = Server(args.source_dir, os.path.join(self.work, "server"))
        self.station = None
        self.files = os.path.join(self.work, "files")
        self.reference = os.path.join(self.files, "reference.xml")
        self.results = os.path.join(self.files, "results.xml")
        self.timings = {}

    def shot(self, name):
        self.step += 1
        path = os.path.join(self.shots, "%02d-%s.png" % (self.step, name))
        self.session.screenshot(path)
        log("step %02d: %s" % (self.step, name))

    # --- what the server holds --------------------------------------------------------------

    def base_rows(self):
        """`base` by id: (id, cnt, nomename, nomename_s, sernum, shtr)."""
        return [tuple(r) for r in self.server.sql(
            "select id, cnt, nomename, nomename_s, sernum, shtr from base order by id;")]

    def reference_rows(self):
        return [tuple(r) for r in self.server.sql(
            "select shtr, sernum, nomename, nomename_s from shtr_base order by id;")]

    def export_rows(self):
        """The rows as the export's own statement gets them, in the server's order."""
        rows = self.server.sql("select * from base;")
        return [(r[1], r[2], r[3], r[4], r[5]) for r in rows]

    # --- common steps -----------------------------------------------------------------------

    def wait_barcode_focus(self):
        wait_for(lambda: "focused" in states(self.station.fields()["barcode"][1]), 5,
                 "the focus in the barcode field")

    def scan(self, code):
        self.wait_barcode_focus()
        self.session.scan(code)

    def wait_fields(self, expected, timeout=5, what="the entry panel"):
        def matches():
            got = self.station.field_texts()
            return all(got[k] == v for k, v in expected.items())
        try:
            wait_for(matches, timeout, what)
        except AssertionError:
            raise AssertionError("%s: expected %r, the panel shows %r"
                                 % (what, expected, self.station.field_texts())) from None

    def touch_keys(self, *captions):
        panel = self.station.entry_panel()
        for caption in captions:
            self.session.touch(*centre(find(panel, "push button", caption)))

    def wait_grid(self, expected_top, timeout=5):
        """The grid's rows as `base` holds them, newest first, and the newest current."""
        def rows_match():
            rows = self.station.grid_rows()
            shown = [cells for _, cells in rows]
            if shown[:len(expected_top)] != expected_top:
                return False
            return not expected_top or rows[0][0]
        try:
            wait_for(rows_match, timeout, "the grid")
        except AssertionError:
            raise AssertionError("the grid: expected the rows %r first, it shows %r"
                                 % (expected_top, self.station.grid_rows())) from None

    def grid_expected(self):
        return [[r[0], r[2], r[4], r[5], r[1] or ""] for r in reversed(self.base_rows())]

    def box(self, text, answer="OK", name=None):
        box = self.station.wait_box(text)
        self.shot(name or "box")
        self.station.answer(box, answer)

    def open_settings(self):
        self.station.touch_button("Настройки")
        return wait_for(self.station.settings_dialog, 5, "the settings dialog")

    def set_field(self, dialog, field, text):
        edit = self.station.settings_fields(dialog)[field]
        self.session.touch(*centre(edit))
        wait_for(lambda: "focused" in states(edit), 5, "the focus in " + field)
        self.session.key("ctrl+a")
        self.session.key("BackSpace")
        self.session.xdotool("type", "--delay", 2, text)
        wait_for(lambda: edit.queryText().getText(0, -1) == text, 5, field + " to hold the path")

    def close_settings(self, dialog):
        """The dialog's close box in the title bar that openbox draws."""
        x, y, w, _ = extents(dialog)
        self.session.touch(x + w - 9, y - 9)
        wait_for(lambda: self.station.settings_dialog() is None, 5, "the settings dialog to close")

    def observe_no_box(self, seconds):
        """For a while (timer ticks, not a condition to wait for): no box comes up and the
        station keeps running."""
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            self.station.assert_no_box()
            self.station.assert_running()
            time.sleep(0.2)

    def ini_text(self, folder):
        with open(os.path.join(folder, "tovrin.ini"), "rb") as f:
            return f.read().decode()


# --- scenarios ---------------------------------------------------------------------------------


def scenario_start_with_list(day, folder):
    """The server is up: the station fills the screen and lists `base` newest first."""
    day.server.sql("".join("INSERT INTO base VALUES (null,%s,%s,%s,%s,%s);"
                           % tuple(sql_text(v) for v in e) for e in EARLIER_ENTRIES))
    day.station = Station(day.session, folder, day.server).start()
    st = day.station
    wait_for(lambda: extents(st.main_window()) == (0, 0, SCREEN_WIDTH, SCREEN_HEIGHT), 10,
             "the main window to fill the screen")
    titles = st.grid_titles()
    assert titles == ["№", "Номенклатура", "Серия", "EAN13", "Кол-во"], titles
    day.wait_grid(day.grid_expected())
    assert len(st.grid_rows()) == len(EARLIER_ENTRIES), st.grid_rows()
    day.wait_fields({"barcode": "", "quantity": "1", "series": "", "name": "", "short": ""})
    day.wait_barcode_focus()
    st.assert_no_box()
    day.shot("start-list-newest-first")


def scenario_reference_import(day):
    """"Загрузить штр" replaces the reference table with the items of the file."""
    with open(day.reference, "wb") as f:
        f.write(reference_file_bytes(REFERENCE))
    day.server.sql("INSERT INTO shtr_base VALUES (null,'Старое','Ст','1','0000000000000');")
    day.station.touch_button("Загрузить штр")
    day.box(REFERENCE_LOADED, name="reference-loaded")
    assert day.reference_rows() == REFERENCE, day.reference_rows()


def scenario_scan_and_record(day):
    """A known code, the keypad, "Enter": the row on the server and first in the grid."""
    st = day.station
    day.wait_barcode_focus()
    st.touch_button("Enter")
    day.box(FILL_QUANTITY, name="enter-without-item")

    code, series, name, short = REFERENCE[0]
    started = time.monotonic()
    day.scan(code)
    day.wait_fields({"barcode": code, "name": name, "series": series, "short": short},
                    timeout=RECOGNITION_LIMIT, what="the scanned item")
    day.timings["recognition"] = time.monotonic() - started
    day.shot("scanned-item")

    day.touch_keys("Del")
    day.wait_fields({"quantity": ""})
    day.touch_keys("4", "2", "0", "Del")
    day.wait_fields({"quantity": "42"})
    day.shot("quantity-on-keypad")

    before = day.base_rows()
    st.touch_button("Enter")
    wait_for(lambda: len(day.base_rows()) == len(before) + 1, 5, "the new row on the server")
    new = day.base_rows()[-1]
    assert new[1:] == ("42", name, short, series, code), new
    day.wait_grid(day.grid_expected())
    assert day.station.grid_rows()[0][1][0] == new[0]
    day.wait_fields({"barcode": "", "quantity": "1", "series": "", "name": "", "short": ""})
    st.assert_no_box()
    day.shot("recorded-first-in-grid")


def scenario_scan_while_touching(day):
    """The operator touches the keypad while the scanner types: no character is lost."""
    code, series, name, short = REFERENCE[1]
    panel = day.station.entry_panel()
    places = [centre(find(panel, "push button", c)) for c in ("Del", "7", "3")]
    day.wait_barcode_focus()
    scanner = day.session.xdotool_async("type", "--delay", 8, code)
    # The touches spread over the ~100 ms that the scanner types.
    clicks = []
    for x, y in places:
        clicks += ["sleep", "0.025", "mousemove", x, y, "click", 1]
    touch = day.session.xdotool_async(*clicks)
    for p in (scanner, touch):
        p.wait(timeout=30)
        assert p.returncode == 0, p.stderr.read()
    day.wait_fields({"barcode": code, "quantity": "73", "name": name, "series": series,
                     "short": short}, timeout=RECOGNITION_LIMIT, what="scan and keypad together")
    day.shot("scan-while-touching")
    day.station.touch_button("Enter")
    wait_for(lambda: day.base_rows()[-1][1:] == ("73", name, short, series, code), 5,
             "the second row on the server")
    day.wait_grid(day.grid_expected())


def scenario_delete_row(day):
    """A touched row is deleted after Yes; No and Escape change nothing."""
    st = day.station
    rows = day.grid_expected()
    victim = rows[2]
    day.session.touch(*centre(st.grid_cells(2)[1]))
    wait_for(lambda: st.grid_rows()[2][0], 5, "the touched row to be current")
    day.shot("row-touched")

    before = day.base_rows()
    st.touch_delete_row()
    day.box(ASK_DELETE, answer="Нет", name="delete-question")
    assert day.base_rows() == before
    st.touch_delete_row()
    st.wait_box(ASK_DELETE)
    day.session.key("Escape")
    st.wait_no_box()
    assert day.base_rows() == before
    assert st.grid_rows()[2][0], "the touched row stays current after No and Escape"

    st.touch_delete_row()
    day.box(ASK_DELETE, answer="Да", name="delete-yes")
    wait_for(lambda: len(day.base_rows()) == len(before) - 1, 5, "the row to go")
    assert [r for r in before if r[0] != victim[0]] == day.base_rows()
    day.wait_grid(day.grid_expected())
    day.shot("row-deleted")


def scenario_export(day, path):
    """"Выгрузить рез." writes the results file, byte for byte."""
    day.station.touch_button("Выгрузить рез.")
    day.box(EXPORTED, name="exported")
    with open(path, "rb") as f:
        got = f.read()
    expected = results_file_bytes(day.export_rows())
    assert got == expected, "results file differs:\n%r\n%r" % (got, expected)


def scenario_export_path_in_settings(day, folder):
    """A new export path saved in the settings dialog applies to the next export, without a
    restart; a folder that does not exist gets the error display, and the station goes on."""
    st = day.station
    dialog = day.open_settings()
    fields = st.settings_fields(dialog)
    shown = {k: e.queryText().getText(0, -1) for k, e in fields.items()}
    assert shown["LabeledEdit1"] == day.reference, shown
    assert shown["LabeledEdit6"] == day.results, shown
    assert (shown["LabeledEdit2"], shown["LabeledEdit3"], shown["LabeledEdit4"]) == \
        ("127.0.0.1", "tovrin", day.server.user), shown
    assert day.server.password not in shown["LabeledEdit5"], "the password shows in clear"
    day.shot("settings-dialog")

    missing = os.path.join(day.files, "no-such-folder", "results.xml")
    day.set_field(dialog, "LabeledEdit6", missing)
    st.touch_button("Сохранить", where=dialog)
    wait_for(lambda: "base_file=%s\r\n" % missing in day.ini_text(folder), 5,
             "the new export path in tovrin.ini")
    ini = day.ini_text(folder)
    assert "pass=%s\r\n" % day.server.password not in ini, "the password is saved in clear"
    day.shot("settings-saved")
    day.close_settings(dialog)

    st.touch_button("Выгрузить рез.")
    day.box('Unable to create file "%s"' % missing, answer=GO_ON, name="export-folder-missing")
    assert not os.path.exists(os.path.dirname(missing))
    st.assert_running()

    moved = os.path.join(day.work, "elsewhere", "results-new.xml")
    os.makedirs(os.path.dirname(moved))
    dialog = day.open_settings()
    assert st.settings_fields(dialog)["LabeledEdit6"].queryText().getText(0, -1) == missing
    day.set_field(dialog, "LabeledEdit6", moved)
    st.touch_button("Сохранить", where=dialog)
    wait_for(lambda: "base_file=%s\r\n" % moved in day.ini_text(folder), 5,
             "the second export path in tovrin.ini")
    day.close_settings(dialog)
    old = open(day.results, "rb").read()
    scenario_export(day, moved)
    assert open(day.results, "rb").read() == old, "the old results file was touched"
    return moved


def scenario_kiosk_windows(day):
    """A touch screen has no way back to a minimised window: the settings dialog offers no
    minimise or maximise (a close box only), and a window minimised all the same (a key
    binding, a pager) comes back at once, with the dialog still in front and usable."""
    st = day.station
    dialog = day.open_settings()
    windows = day.session.client_windows()
    assert "Настройка" in windows and "main" in windows, windows
    actions = day.session.atoms(windows["Настройка"], "_NET_WM_ALLOWED_ACTIONS")
    assert "_NET_WM_ACTION_CLOSE" in actions, actions
    for offered in ("_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                    "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"):
        assert offered not in actions, "the settings dialog offers %s: %r" % (offered, actions)
    day.shot("settings-close-box-only")

    for name in ("Настройка", "main"):
        day.session.minimize(windows[name])
        wait_for(lambda: all(day.session.wm_state(w) == "Normal" for w in windows.values()), 5,
                 "both windows back after minimising %s" % name)
        dialog = wait_for(st.settings_dialog, 5, "the settings dialog back")
        x, y, _, _ = extents(dialog)
        assert (x, y) == (412, 367), (x, y)
        before = day.station.settings_fields(dialog)["LabeledEdit4"].queryText().getText(0, -1)
        day.set_field(dialog, "LabeledEdit4", before)  # it takes the focus and typing again
    day.shot("settings-after-minimise")
    day.close_settings(dialog)

    # The main window alone, maximised before, comes back maximised.
    day.session.minimize(windows["main"])
    wait_for(lambda: day.session.wm_state(windows["main"]) == "Normal", 5,
             "the main window back after minimising it")
    wait_for(lambda: extents(st.main_window()) == (0, 0, SCREEN_WIDTH, SCREEN_HEIGHT), 5,
             "the main window to fill the screen again")
    day.wait_barcode_focus()
    st.assert_no_box()

    # A question box minimised by its own title bar's box comes back with the main window,
    # and still answers.
    rows = day.base_rows()
    st.touch_button("Очистить базу")
    box = st.wait_box(ASK_CLEAR)
    windows = day.session.client_windows()
    assert "tovrin" in windows, windows  # the box's caption is the program's name
    day.session.minimize(windows["tovrin"])
    wait_for(lambda: all(day.session.wm_state(w) == "Normal"
                         for w in day.session.client_windows().values()), 5,
             "the question box and the main window back")
    box = st.wait_box(ASK_CLEAR)
    st.answer(box, "Нет")
    assert day.base_rows() == rows


def scenario_bad_reference(day):
    """A reference file that is not well-formed: the failure message, and the reference rows
    of the last good import are still recognised."""
    before = day.reference_rows()
    with open(day.reference, "wb") as f:
        f.write(reference_file_bytes(REFERENCE[:2])[:-20])  # cut off inside the last tag
    day.station.touch_button("Загрузить штр")
    day.box(REFERENCE_FAILED, name="reference-not-well-formed")
    assert day.reference_rows() == before, day.reference_rows()
    code, series, name, short = REFERENCE[3]
    day.scan(code)
    day.wait_fields({"barcode": code, "name": name, "series": series, "short": short},
                    timeout=RECOGNITION_LIMIT, what="an item of the earlier reference")
    day.shot("old-reference-recognised")
    day.station.touch_clear_barcode()
    day.wait_fields({"barcode": "", "name": name})


def scenario_clear(day, export_path):
    """"Очистить базу": No keeps the rows, Yes empties the table; the export of an empty
    table is the empty document."""
    st = day.station
    before = day.base_rows()
    st.touch_button("Очистить базу")
    day.box(ASK_CLEAR, answer="Нет", name="clear-question")
    assert day.base_rows() == before
    st.touch_button("Очистить базу")
    day.box(ASK_CLEAR, answer="Да", name="clear-yes")
    wait_for(lambda: day.base_rows() == [], 5, "the table to be empty")
    wait_for(lambda: st.grid_rows() == [], 5, "the grid to show only its titles")
    day.shot("cleared")
    scenario_export(day, export_path)
    assert open(export_path, "rb").read() == b'<?xml version="1.0"?>\r\n<tovrin/>\r\n'


def scenario_server_outage(day):
    """The server stops while a code stands in the field: the window keeps answering and no
    box appears; "Enter" meanwhile says "Not connected!" and keeps the entry; once the server
    is back, the next "Enter" records it and the grid shows it."""
    st = day.station
    code, series, name, short = REFERENCE[2]
    day.scan(code)
    day.wait_fields({"barcode": code, "name": name}, timeout=RECOGNITION_LIMIT,
                    what="the item before the outage")
    day.server.stop()
    log("server stopped")
    # Three ticks with lookups that fail: the keypad answers at once and no box comes.
    watch_until = time.monotonic() + 3.2
    day.touch_keys("Del", "5")
    day.wait_fields({"quantity": "5"}, timeout=2, what="the keypad during the outage")
    day.observe_no_box(watch_until - time.monotonic())
    day.wait_fields({"barcode": code, "quantity": "5", "name": name, "series": series,
                     "short": short})
    day.shot("server-down-code-in-field")

    st.touch_button("Enter")
    day.box(NOT_CONNECTED, name="enter-server-down")
    # The grid's refresh after it fails too, in the error display; going on keeps the entry.
    text, box = st.wait_box_any()
    day.shot("refresh-failed-server-down")
    assert text.startswith("MySQL50Connection1 : "), text
    st.answer(box, GO_ON)
    day.wait_fields({"barcode": code, "quantity": "5", "name": name})

    day.server.start()
    log("server started again")
    before = day.base_rows()
    st.touch_button("Enter")
    wait_for(lambda: len(day.base_rows()) == len(before) + 1, 5, "the row after the outage")
    assert day.base_rows()[-1][1:] == ("5", name, short, series, code)
    day.wait_grid(day.grid_expected())
    day.wait_fields({"barcode": "", "quantity": "1", "name": ""})
    st.assert_no_box()
    day.shot("recorded-after-outage")


def scenario_exit_main(day):
    day.wait_barcode_focus()
    day.station.touch_button("Выйти")
    rc = day.station.wait_exit()
    assert rc == 0, "exit code %d" % rc
    day.shot("main-exit")


def scenario_station_from_package(day):
    """The station of the Debian package, unpacked with dpkg-deb, under the kiosk session's
    openbox: started through its link in usr/bin, it reads the settings file beside its
    resolved executable in usr/lib/tovrin (a link into a settings folder of its own, as the
    package installs it), shows Qt's buttons in Russian though its process runs in English,
    takes the touches on its buttons and the dialog's close box, and "Сохранить" replaces
    the link's target in the settings folder, keeping the link and the file's rights,
    writing nothing into the station's folder."""
    import glob
    debs = os.path.join(day.work, "debs")
    run(["cpack", "-G", "DEB", "--config", os.path.join(day.args.build_dir, "CPackConfig.cmake"),
         "-B", debs], timeout=300)
    (deb,) = glob.glob(os.path.join(debs, "tovrin_*_*.deb"))
    root = os.path.join(day.work, "package-root")
    run(["dpkg-deb", "-x", deb, root])
    folder = os.path.join(root, "usr", "lib", "tovrin")
    link = os.path.join(folder, "tovrin.ini")
    assert os.readlink(link) == "/etc/tovrin/tovrin.ini", os.readlink(link)
    assert os.readlink(os.path.join(root, "usr", "bin", "tovrin")) == "../lib/tovrin/tovrin"
    # The settings link is absolute, into this machine: point it into the unpacked tree instead.
    settings = os.path.join(root, "etc", "tovrin")
    os.makedirs(settings)
    os.chmod(settings, 0o2770)
    write_ini(settings, day.reference, day.results, day.server)
    target = os.path.join(settings, "tovrin.ini")
    os.chmod(target, 0o660)
    os.unlink(link)
    os.symlink(target, link)
    command = os.path.join(root, "usr", "bin", "tovrin")
    os.chmod(folder, 0o555)
    before = sorted(os.listdir(folder))

    day.session.stop_window_manager()
    day.session.start_window_manager(
        os.path.join(day.args.source_dir, "packaging", "kiosk", "openbox-rc.xml"))
    st = Station(day.session, os.path.dirname(command), day.server, name="station-package")
    day.station = st
    st.start(language="en")
    assert os.readlink("/proc/%d/exe" % st.proc.pid) == os.path.join(folder, "tovrin")
    day.wait_grid(day.grid_expected())  # the server settings came from the file there
    st.assert_no_box()
    st.touch_button("Очистить базу")
    box = st.wait_box(ASK_CLEAR)
    captions = sorted(b.name for b in find_all(box, "push button"))
    assert captions == ["Да", "Нет"], captions
    day.shot("package-question")
    st.answer(box, "Нет")

    dialog = day.open_settings()
    st.touch_button("Сохранить", where=dialog)
    wait_for(lambda: "pass=tovrin-protected:" in open(target, "rb").read().decode(), 5,
             "tovrin.ini saved through the link")
    assert os.readlink(link) == target, os.readlink(link)
    assert os.stat(target).st_mode & 0o7777 == 0o660, oct(os.stat(target).st_mode)
    assert sorted(os.listdir(folder)) == before, os.listdir(folder)
    assert sorted(os.listdir(settings)) == ["tovrin.ini"], os.listdir(settings)
    day.close_settings(dialog)
    day.shot("package-settings-saved")
    st.touch_button("Выйти")
    rc = st.wait_exit()
    assert rc == 0, "exit code %d" % rc
    os.chmod(folder, 0o755)
    day.session.stop_window_manager()
    day.session.start_window_manager()


def scenario_russian_station_in_cp1251_folder(day, installed):
    """A Russian station in a folder named in CP1251 (not valid UTF-8), renamed while the
    station runs: it reads its tovrin.ini there, Qt's own buttons speak Russian ("Да"/"Нет"
    with Yes still the default, "Открыть"/"Отмена" in the picker), and "Сохранить" writes
    the file in the folder as it is named now, nowhere else."""
    first = os.path.join(day.work, os.fsdecode(b"\xd1\xf2\xe0\xed\xf6\xe8\xff 1"))  # Станция 1
    renamed = os.path.join(day.work, os.fsdecode(b"\xd1\xea\xeb\xe0\xe4 2"))  # Склад 2
    shutil.copytree(installed, first)
    write_ini(first, day.reference, day.results, day.server)
    st = Station(day.session, first, day.server, name="station-ru")
    day.station = st
    st.start(language="ru_RU:ru")
    day.wait_grid(day.grid_expected())  # the server settings came from the file there
    st.assert_no_box()

    st.touch_button("Очистить базу")
    box = st.wait_box(ASK_CLEAR)
    captions = sorted(b.name for b in find_all(box, "push button"))
    assert captions == ["Да", "Нет"], captions
    day.shot("question-in-russian")
    day.session.key("Escape")
    wait_for(lambda: not st.boxes(), 5, "the question to close on Escape")
    assert day.base_rows(), "Escape cleared the table"

    os.rename(first, renamed)
    dialog = day.open_settings()
    st.touch_button("Выбрать", where=dialog)
    picker = wait_for(lambda: next((w for role, name, w in st.windows()
                                    if role == "dialog" and name != "Настройка"), None),
                      5, "the file picker")
    for caption in ("Открыть", "Отмена"):
        find(picker, "push button", caption)
    day.shot("picker-in-russian")
    st.press_in(picker, "Отмена")
    wait_for(lambda: [n for r, n, w in st.windows() if r == "dialog"] == ["Настройка"], 5,
             "the picker to close")
    st.touch_button("Сохранить", where=dialog)
    wait_for(lambda: "pass=tovrin-protected:" in day.ini_text(renamed), 5,
             "tovrin.ini saved in the renamed folder")
    assert not os.path.exists(first)
    assert not os.path.exists(os.path.join(day.session.workdir, "tovrin.ini"))
    assert not os.path.exists(os.path.join(day.work, "tovrin.ini"))
    st.touch_button("Выйти", where=dialog)
    box = st.wait_box(SETTINGS_EXIT)
    (ok,) = find_all(box, "push button")  # its one button, in whatever language
    st.session.touch(*centre(ok))
    rc = st.wait_exit()
    assert rc == 0, "exit code %d" % rc


def scenario_server_down_at_start(day):
    """The station folder of the CPack archive, unpacked elsewhere and started through its
    desktop entry while the server is down: the connection message over the maximised
    window, an empty grid, a working window; "Выйти" of the settings dialog ends it with exit
    code 0."""
    copy = unpack_package(day.args.build_dir, day.work)
    write_ini(copy, day.reference, day.results, day.server)
    day.server.stop()
    st = Station(day.session, copy, day.server, name="station-copy")
    day.station = st
    st.start(via_desktop_entry=True)
    box = st.wait_box(CONNECTION_FAILED)
    assert extents(st.main_window()) == (0, 0, SCREEN_WIDTH, SCREEN_HEIGHT)
    day.shot("server-down-at-start")
    st.answer(box, "OK")
    assert st.grid_titles() == ["№", "Номенклатура", "Серия", "EAN13", "Кол-во"]
    assert st.grid_rows() == []
    day.scan(REFERENCE[0][0])
    day.wait_fields({"barcode": REFERENCE[0][0]})
    day.touch_keys("9")
    day.wait_fields({"quantity": "19"}, timeout=3, what="the keypad without a server")
    day.observe_no_box(2.2)  # two ticks whose lookups fail
    dialog = day.open_settings()
    day.shot("settings-without-server")
    st.touch_button("Выйти", where=dialog)
    box = st.wait_box(SETTINGS_EXIT)
    day.shot("settings-exit")
    st.press_in(box, "OK")
    rc = st.wait_exit()
    assert rc == 0, "exit code %d" % rc


def scenario_without_window_manager(day, installed):
    """A kiosk session without a window manager: the window still takes the whole screen,
    and "Выйти" ends the station with exit code 0."""
    day.server.start()
    day.session.stop_window_manager()
    st = Station(day.session, installed, day.server, name="station-no-wm")
    day.station = st
    st.start()
    wait_for(lambda: extents(st.main_window()) == (0, 0, SCREEN_WIDTH, SCREEN_HEIGHT), 10,
             "the main window to fill the screen without a window manager")
    day.wait_grid(day.grid_expected())
    st.assert_no_box()
    day.shot("no-window-manager")
    st.touch_button("Выйти")
    rc = st.wait_exit()
    assert rc == 0, "exit code %d" % rc


# --- the run -----------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir")
    parser.add_argument("--shots")
    args = parser.parse_args()
    python_ok()
    own_work = args.work_dir is None
    if own_work:
        args.work_dir = tempfile.mkdtemp(prefix="tovrin-e2e-")
    args.shots = args.shots or os.path.join(args.build_dir, "e2e-screenshots")
    shutil.rmtree(args.shots, ignore_errors=True)
    os.makedirs(args.shots)

    day = Day(args)
    os.makedirs(day.files)
    started = time.monotonic()
    ok = False
    try:
        installed = install_station(args.build_dir, os.path.join(args.work_dir, "station"))
        write_ini(installed, day.reference, day.results, day.server)
        day.server.start(fresh=True)
        day.server.create_database()
        day.session.start()

        scenario_start_with_list(day, installed)
        scenario_reference_import(day)
        scenario_scan_and_record(day)
        scenario_scan_while_touching(day)
        scenario_delete_row(day)
        scenario_export(day, day.results)
        day.shot("first-export")
        moved = scenario_export_path_in_settings(day, installed)
        scenario_kiosk_windows(day)
        scenario_bad_reference(day)
        scenario_clear(day, moved)
        scenario_server_outage(day)
        scenario_exit_main(day)
        scenario_station_from_package(day)
        scenario_russian_station_in_cp1251_folder(day, installed)
        scenario_server_down_at_start(day)
        scenario_without_window_manager(day, installed)
        ok = True
    except BaseException:
        if day.session.env:
            try:
                day.shot("FAILED")
            except Exception as e:  # noqa: BLE001
                log("no screenshot of the failure:", e)
        raise
    finally:
        if day.station:
            day.station.kill()
        day.session.stop()
        day.server.purge()
        if own_work and ok:
            shutil.rmtree(args.work_dir, ignore_errors=True)
        log("screenshots in", args.shots)
    log("passed in %.1fs; recognition of a scan took %.2fs"
        % (time.monotonic() - started, day.timings.get("recognition", float("nan"))))


if __name__ == "__main__":
    main()
