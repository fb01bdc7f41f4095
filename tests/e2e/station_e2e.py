"""The station under a real X server, driven from outside as an operator and a screen reader.

The pieces:

- XSession: Xvfb on a free display, a D-Bus session with the accessibility bus, openbox as
  the window manager (without one a window is neither maximised nor given the focus).
- Server: a throwaway MariaDB (scripts/test-server) that the test stops and starts at will,
  and that is looked at through the `mariadb` client, never through the station itself.
- Station: the installed `tovrin` in a folder of its own with its tovrin.ini beside it,
  started as a child process so that its exit code can be checked.
- Screen: what the operator sees, read through AT-SPI (the accessibility tree that a screen
  reader uses); the scanner is `xdotool type` into whatever has the focus, the touch screen
  is mouse clicks at the places that the tree gives for the buttons.

Every wait is bounded and waits for a condition; a failing step raises AssertionError with
what was expected and what was seen.
"""

import importlib.util
import os
import select
import shutil
import signal
import subprocess
import sys
import time

SCREEN_WIDTH, SCREEN_HEIGHT = 1024, 768

# The message texts that the station shows, byte for byte.
CONNECTION_FAILED = "Не удалось соедениться с базой! Проверьте настройки."
REFERENCE_LOADED = "База штрихкодов загружена!"
REFERENCE_FAILED = "Базу штрихкодов загрузить не удалось!"
EXPORTED = "Данные успешно выгружены!"
FILL_QUANTITY = "Заполните количество!"
NOT_CONNECTED = "Not connected!"
ASK_DELETE = "Вы действительно хотите удалить текущую запись?"
ASK_CLEAR = "Вы действительно хотите очистить базу?"
SETTINGS_EXIT = "Для вступления изменений в силу программа будет завершена (запустите вновь)"
GO_ON = "Продолжить"
END_PROGRAM = "Завершить программу"

# The two tables, by their creation statements.
CREATE_REFERENCE = (
    "CREATE TABLE IF NOT EXISTS `shtr_base` (`id` int(11) NOT NULL AUTO_INCREMENT,`nomename` "
    "text NOT NULL,`nomename_s` text NOT NULL,`sernum` text NOT NULL,`shtr` text NOT "
    "NULL,PRIMARY KEY (`id`)) AUTO_INCREMENT=1 ;"
)
CREATE_RESULTS = (
    "CREATE TABLE IF NOT EXISTS `base` (`id` int(11) NOT NULL AUTO_INCREMENT,`cnt` "
    "int(11),`nomename` VARCHAR (100) NOT NULL,`nomename_s` VARCHAR (100) NOT NULL,`sernum` "
    "VARCHAR (20) NOT NULL,`shtr` VARCHAR (20) NOT NULL,PRIMARY KEY (`id`)) AUTO_INCREMENT=1 ;"
)


def log(*parts):
    print("[%7.2f]" % (time.monotonic() - _T0), *parts, flush=True)


_T0 = time.monotonic()


def wait_for(condition, timeout, what, interval=0.05):
    """Polls condition() until it gives a true value, which is returned; at most timeout
    seconds. An AssertionError inside condition (a wrong box, a station that ended) fails
    at once; any other exception (an accessible object that went away while it was read)
    counts as not yet."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        began = time.monotonic()
        try:
            value = condition()
            if value:
                return value
        except AssertionError:
            raise
        except Exception as e:  # noqa: BLE001 - any failure to read is "not yet"
            last_error = e
        if time.monotonic() - began > 2:
            log("slow look (%.1fs) while waiting for %s%s" % (
                time.monotonic() - began, what, ": %s" % last_error if last_error else ""))
        if time.monotonic() > deadline:
            detail = " (last error: %s)" % last_error if last_error else ""
            raise AssertionError("timed out after %.1fs waiting for %s%s" % (timeout, what, detail))
        time.sleep(interval)


def run(cmd, env=None, timeout=60, check=True, input=None):
    p = subprocess.run(cmd, env=env, timeout=timeout, input=input, capture_output=True)
    if check and p.returncode != 0:
        raise AssertionError(
            "%s failed (exit %d): %s" % (" ".join(map(str, cmd)), p.returncode,
                                          p.stderr.decode(errors="replace").strip()))
    return p


def end_process(proc, grace=5):
    """Ends a child that this module started, by its pid (its own process group when it
    has one)."""
    if proc is None or proc.poll() is not None:
        return
    try:
        pgid = os.getpgid(proc.pid)
        target = -pgid if pgid == proc.pid else proc.pid
        os.kill(target, signal.SIGTERM)
        proc.wait(timeout=grace)
    except (ProcessLookupError, ChildProcessError):
        return
    except subprocess.TimeoutExpired:
        try:
            os.kill(-pgid if pgid == proc.pid else proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=grace)


# --- X session -------------------------------------------------------------------------------


class XSession:
    """Xvfb, a D-Bus session with the accessibility bus, and openbox."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.procs = []
        self.dbus_pid = None
        self.env = None

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
             "%dx%dx24" % (SCREEN_WIDTH, SCREEN_HEIGHT), "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL,
            stdout=open(os.path.join(self.workdir, "xvfb.log"), "wb"), stderr=subprocess.STDOUT,
            start_new_session=True)
        self.procs.append(xvfb)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or xvfb.poll() is not None:
                raise AssertionError("Xvfb did not start (see %s/xvfb.log)" % self.workdir)
            ready, _, _ = select.select([read_end], [], [], left)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise AssertionError("Xvfb ended at start (see %s/xvfb.log)" % self.workdir)
                number += chunk
        os.close(read_end)
        display = ":" + number.decode().strip()

        env = dict(os.environ)
        for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
                  "SESSION_MANAGER", "XAUTHORITY"):
            env.pop(k, None)
        env["DISPLAY"] = display
        for name in ("runtime", "config", "cache", "data"):
            os.makedirs(os.path.join(self.workdir, name), mode=0o700, exist_ok=True)
        env["XDG_RUNTIME_DIR"] = os.path.join(self.workdir, "runtime")
        env["XDG_CONFIG_HOME"] = os.path.join(self.workdir, "config")
        env["XDG_CACHE_HOME"] = os.path.join(self.workdir, "cache")
        env["XDG_DATA_HOME"] = os.path.join(self.workdir, "data")
        env["NO_AT_BRIDGE"] = "0"

        out = run(["dbus-launch"], env=env, timeout=30).stdout.decode()
        for line in out.splitlines():
            key, _, value = line.partition("=")
            if key == "DBUS_SESSION_BUS_ADDRESS":
                env[key] = value
            elif key == "DBUS_SESSION_BUS_PID":
                self.dbus_pid = int(value)
        if "DBUS_SESSION_BUS_ADDRESS" not in env:
            raise AssertionError("dbus-launch gave no session bus: %r" % out)
        self.env = env

        self.procs.append(subprocess.Popen(
            ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
            stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.workdir, "at-spi.log"), "wb"),
            stderr=subprocess.STDOUT, start_new_session=True))
        wait_for(lambda: b"true" in run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
             "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"], env=env,
            check=False).stdout, 30, "the accessibility bus")

        self.start_window_manager()

        # This process reads the accessibility tree of the same session.
        os.environ["DISPLAY"] = display
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = env["DBUS_SESSION_BUS_ADDRESS"]
        os.environ["XDG_RUNTIME_DIR"] = env["XDG_RUNTIME_DIR"]
        log("X session on", display)
        return self

    def stop(self):
        for p in reversed(self.procs):
            end_process(p)
        self.procs = []
        if self.dbus_pid:
            try:
                os.kill(self.dbus_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.dbus_pid = None

    def start_window_manager(self, config=None):
        """openbox, with its own configuration file or the given one (the kiosk's)."""
        marker = os.path.join(self.workdir, "openbox-ready")
        if os.path.exists(marker):
            os.unlink(marker)
        cmd = ["openbox", "--sm-disable", "--startup", "touch " + marker]
        if config:
            cmd[1:1] = ["--config-file", config]
        self.openbox = subprocess.Popen(
            cmd, env=self.env,
            stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.workdir, "openbox.log"), "ab"),
            stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(self.openbox)
        wait_for(lambda: os.path.exists(marker), 30, "openbox to start")

    def stop_window_manager(self):
        """As in a kiosk session without one."""
        end_process(self.openbox)

    def screenshot(self, path):
        """The whole screen as the operator sees it."""
        run(["import", "-window", "root", path], env=self.env, timeout=30)

    def xdotool(self, *args):
        run(["xdotool", *map(str, args)], env=self.env, timeout=30)

    def xdotool_async(self, *args):
        return subprocess.Popen(["xdotool", *map(str, args)], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    # The hardware.
    def scan(self, code, delay_ms=5):
        """The barcode scanner: the digits as key events a few milliseconds apart, into
        whatever has the keyboard focus."""
        self.xdotool("type", "--delay", delay_ms, code)

    def touch(self, x, y):
        # No --sync: it waits for a pointer motion that never comes when the pointer already
        # stands there. The server handles the move before the click in any case.
        self.xdotool("mousemove", x, y, "click", 1)

    def key(self, name):
        self.xdotool("key", name)

    # What the window manager says about the windows (xprop).
    def xprop(self, *args):
        return run(["xprop", *args], env=self.env, timeout=30, check=False).stdout.decode()

    def client_windows(self):
        """The managed top-level windows: {title: window id}."""
        out = self.xprop("-root", "_NET_CLIENT_LIST")
        ids = [w.strip() for w in out.split("#", 1)[1].split(",")] if "#" in out else []
        windows = {}
        for w in ids:
            line = self.xprop("-id", w, "_NET_WM_NAME")
            if "=" in line:
                windows[line.split("=", 1)[1].strip().strip('"')] = w
        return windows

    def atoms(self, window, prop):
        """An atom list property of a window, e.g. _NET_WM_ALLOWED_ACTIONS."""
        out = self.xprop("-id", window, prop)
        if "=" not in out:
            return []
        return [a.strip() for a in out.split("=", 1)[1].split(",") if a.strip()]

    def wm_state(self, window):
        """"Normal", "Iconic" or "Withdrawn"."""
        for line in self.xprop("-id", window, "WM_STATE").splitlines():
            if "window state:" in line:
                return line.split(":", 1)[1].strip()
        return "Withdrawn"

    def minimize(self, window):
        """What a minimise box, a pager or a key binding asks of the window manager."""
        self.xdotool("windowminimize", window)


# --- MariaDB ---------------------------------------------------------------------------------


class Server:
    """A throwaway MariaDB of scripts/test-server, owned by this process."""

    def __init__(self, source_dir, directory):
        self.script = os.path.join(source_dir, "scripts", "test-server")
        self.directory = directory
        self.port = None
        self.socket = None
        self.user = "tovrin"
        self.password = "tovrin-test"

    def start(self, fresh=False):
        earlier = self.port
        cmd = ["bash", self.script, "start", "--owner", str(os.getpid())]
        if fresh:
            cmd.append("--fresh")
        run(cmd + [self.directory], timeout=180)
        values = {}
        with open(os.path.join(self.directory, "server.env")) as f:
            for line in f:
                k, _, v = line.rstrip("\n").partition("=")
                values[k] = v
        self.port = int(values["MYSQL_TCP_PORT"])
        self.socket = values["MYSQL_UNIX_PORT"]
        if earlier and not fresh and self.port != earlier:
            raise AssertionError("the server came back on port %d instead of %d (someone took "
                                 "the port meanwhile)" % (self.port, earlier))
        return self

    def stop(self):
        run(["bash", self.script, "stop", self.directory], timeout=120)

    def purge(self):
        run(["bash", self.script, "stop", "--purge", self.directory], timeout=120, check=False)

    def sql(self, statements, database="tovrin"):
        """Runs statements as root through the socket; gives the rows as lists of text
        (None for NULL), tab-separated output parsed with the client's escapes undone."""
        cmd = ["mariadb", "--no-defaults", "--protocol=socket", "--socket=" + self.socket,
               "-uroot", "--batch", "--skip-column-names", "--raw", "--default-character-set=utf8"]
        if database:
            cmd.append("--database=" + database)
        out = run(cmd, input=statements.encode(), timeout=60).stdout.decode()
        rows = []
        for line in out.splitlines():
            rows.append([None if v == "NULL" else v for v in line.split("\t")])
        return rows

    def create_database(self):
        self.sql("CREATE DATABASE tovrin DEFAULT CHARACTER SET utf8 COLLATE utf8_general_ci;"
                 "USE tovrin;" + CREATE_REFERENCE + CREATE_RESULTS, database=None)


def sql_text(value):
    if value is None:
        return "NULL"
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


# --- the station -----------------------------------------------------------------------------


def write_ini(folder, reference, results, server):
    """The station's tovrin.ini beside its executable, as an administrator writes it by hand
    (the password in plain text; the station's first save protects it)."""
    text = ("[SCAN]\r\nbase_sh_file=%s\r\nbase_file=%s\r\n\r\n[MYSQL]\r\nserver=127.0.0.1\r\n"
            "base=tovrin\r\nlogin=%s\r\npass=%s\r\n") % (reference, results, server.user,
                                                        server.password)
    with open(os.path.join(folder, "tovrin.ini"), "wb") as f:
        f.write(text.encode())


class Station:
    """One run of the station executable of a folder."""

    def __init__(self, session, folder, server, name="station"):
        self.session = session
        self.folder = folder
        self.server = server
        self.name = name
        self.proc = None
        self.app = None

    def start(self, via_desktop_entry=False, language="en"):
        """`language`: the operator's language (LANGUAGE). The station's texts and Qt's own are
        Russian whatever it says; the scenarios run in English to show it."""
        env = dict(self.session.env)
        env["LANGUAGE"] = language
        env.update(QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb",
                   MYSQL_TCP_PORT=str(self.server.port),
                   ASAN_OPTIONS="detect_leaks=1:abort_on_error=1",
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
        env.pop("MYSQL_UNIX_PORT", None)
        if "UTF-8" not in run(["locale", "charmap"], env=env, check=False).stdout.decode():
            env["LC_ALL"] = "C.UTF-8"
        # Started from another working directory: the station finds tovrin.ini beside itself.
        argv = [os.path.join(self.folder, "tovrin")]
        if via_desktop_entry:
            argv = desktop_entry_command(os.path.join(self.folder, "tovrin.desktop"))
        return self.launch(argv, env, self.session.workdir, 30)

    def launch(self, argv, env, cwd, timeout):
        """Runs `argv` (whose process is the station's own) with its output in the station's
        log, and waits up to `timeout` seconds until its application shows in the
        accessibility tree."""
        self.log_path = os.path.join(self.session.workdir, self.name + ".log")
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=open(self.log_path, "ab"), stderr=subprocess.STDOUT)
        self.app = wait_for(self._find_app, timeout, "the station in the accessibility tree")
        log(self.name, "started, pid", self.proc.pid)
        return self

    def _find_app(self):
        import pyatspi
        self.assert_running()
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.get_process_id() == self.proc.pid:
                return app
        return None

    def assert_running(self):
        rc = self.proc.poll()
        if rc is not None:
            raise AssertionError("the station ended unexpectedly with exit code %d (log %s)"
                                 % (rc, self.log_path))

    def wait_exit(self, timeout=15):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the station did not end within %ds" % timeout) from None

    def kill(self):
        end_process(self.proc)

    # --- reading the screen through the accessibility tree -----------------------------------

    def windows(self):
        """The station's top-level windows: (role, name, accessible)."""
        self.app.clear_cache()
        out = []
        for i in range(self.app.childCount):
            w = self.app.getChildAtIndex(i)
            if w is not None and showing(w):
                out.append((w.getRoleName(), w.name, w))
        return out

    def main_window(self):
        for role, name, w in self.windows():
            if name == "main":
                return w
        raise LookupError("no main window")

    def boxes(self):
        """The open message boxes, question boxes and error displays: (text, box)."""
        return [(box_text(w), w) for role, name, w in self.windows() if role == "alert"]

    def wait_box(self, text, timeout=10):
        """Waits for a box with exactly this text; fails at once on a box with another."""
        def found():
            boxes = self.boxes()
            for t, w in boxes:
                if t == text:
                    return w
            if boxes:
                raise AssertionError("expected the box %r, the station shows %r"
                                     % (text, [t for t, _ in boxes]))
            self.assert_running()
            return None
        box = wait_for(found, timeout, "the box %r" % text)
        log("box", text)
        return box

    def wait_box_any(self, timeout=10):
        """Waits for a box, whatever its text: (text, box)."""
        def found():
            self.assert_running()
            boxes = self.boxes()
            return boxes[0] if boxes else None
        return wait_for(found, timeout, "a box")

    def assert_no_box(self):
        boxes = self.boxes()
        if boxes:
            raise AssertionError("unexpected box(es): %r" % [t for t, _ in boxes])

    def wait_no_box(self, timeout=10):
        wait_for(lambda: not self.boxes(), timeout, "the box to close")

    def press_in(self, container, caption, role="push button"):
        """Touches the button with this caption inside the container."""
        button = find(container, role, caption)
        x, y = centre(button)
        self.session.touch(x, y)

    def answer(self, box, caption):
        log("answer", caption)
        self.press_in(box, caption)
        wait_for(lambda: not any(w == box for _, w in self.boxes()), 10,
                 "the box to close after %r" % caption)

    def entry_panel(self):
        """The green entry panel: the frame that holds "Enter"."""
        return find_parent_of(self.main_window(), "push button", "Enter")

    def fields(self):
        """The five fields of the entry panel by their design places in the panel:
        barcode, quantity, series, name, short name."""
        panel = self.entry_panel()
        px, py, _, _ = extents(panel)
        places = {(7, 8): "barcode", (231, 74): "quantity", (7, 74): "series",
                  (7, 119): "name", (7, 48): "short"}
        out = {}
        for child in children(panel):
            if child.getRoleName() != "text":
                continue
            x, y, _, _ = extents(child)
            key = places.get((x - px, y - py))
            if key:
                out[key] = (child.queryText().getText(0, -1), child)
        if len(out) != 5:
            raise AssertionError("the entry panel shows %d of its five fields" % len(out))
        return out

    def field_texts(self):
        return {k: v[0] for k, v in self.fields().items()}

    def touch_button(self, caption, where="main"):
        if where == "main":
            container = self.main_window()
        else:
            container = where
        buttons = find_all(container, "push button", caption)
        if len(buttons) != 1:
            raise AssertionError("%d buttons %r" % (len(buttons), caption))
        self.session.touch(*centre(buttons[0]))

    def touch_delete_row(self):
        """The "X" beside "Enter" (the other "X" clears the barcode field)."""
        enter = find(self.entry_panel(), "push button", "Enter")
        ex, _, ew, _ = extents(enter)
        for b in find_all(self.entry_panel(), "push button", "X"):
            if extents(b)[0] >= ex + ew:
                self.session.touch(*centre(b))
                return
        raise AssertionError("no X beside Enter")

    def touch_clear_barcode(self):
        panel = self.entry_panel()
        enter = find(panel, "push button", "Enter")
        for b in find_all(panel, "push button", "X"):
            if extents(b)[0] < extents(enter)[0]:
                self.session.touch(*centre(b))
                return
        raise AssertionError("no X beside the barcode field")

    def grid(self):
        return find(self.main_window(), "table")

    def grid_titles(self):
        return [c.name for c in children(self.grid()) if c.getRoleName() == "table column header"]

    def grid_rows(self):
        """The rows that the grid shows, top first: (current, [cell texts])."""
        rows = []
        current = False
        for c in children(self.grid()):
            role = c.getRoleName()
            if role == "table row header":
                current = c.name != ""
                rows.append((current, []))
            elif role == "table cell" and rows:
                rows[-1][1].append(c.name)
        return rows

    def grid_cells(self, index):
        """The cells of the index-th row that the grid shows."""
        rows = []
        for c in children(self.grid()):
            role = c.getRoleName()
            if role == "table row header":
                rows.append([])
            elif role == "table cell" and rows:
                rows[-1].append(c)
        return rows[index]

    def settings_dialog(self):
        for role, name, w in self.windows():
            if role == "dialog" and name == "Настройка":
                return w
        return None

    def settings_fields(self, dialog):
        """The six fields of the settings dialog by their design places."""
        dx, dy, _, _ = extents(dialog)
        places = {(8, 24): "LabeledEdit1", (8, 63): "LabeledEdit6", (8, 116): "LabeledEdit2",
                  (144, 116): "LabeledEdit3", (8, 168): "LabeledEdit4", (144, 168): "LabeledEdit5"}
        out = {}
        for child in descendants(dialog):
            if child.getRoleName() in ("text", "password text"):
                x, y, _, _ = extents(child)
                key = places.get((x - dx, y - dy))
                if key:
                    out[key] = child
        if len(out) != 6:
            raise AssertionError("the settings dialog shows %d of its six fields" % len(out))
        return out


# --- accessibility tree helpers ----------------------------------------------------------------


def children(acc):
    out = []
    for i in range(acc.childCount):
        c = acc.getChildAtIndex(i)
        if c is not None:
            out.append(c)
    return out


def descendants(acc):
    for c in children(acc):
        yield c
        if c.getRoleName() != "table":
            yield from descendants(c)


def find_all(acc, role, name=None):
    return [c for c in descendants(acc)
            if c.getRoleName() == role and (name is None or c.name == name)]


def find(acc, role, name=None):
    found = find_all(acc, role, name)
    if not found:
        raise LookupError("no %s %r" % (role, name))
    return found[0]


def find_parent_of(acc, role, name):
    for c in children(acc):
        if c.getRoleName() == role and c.name == name:
            return acc
        if c.childCount and c.getRoleName() != "table":
            try:
                return find_parent_of(c, role, name)
            except LookupError:
                pass
    raise LookupError("no %s %r" % (role, name))


def extents(acc):
    import pyatspi
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def centre(acc):
    x, y, w, h = extents(acc)
    return x + w // 2, y + h // 2


def states(acc):
    import pyatspi
    return {pyatspi.stateToString(s) for s in acc.getState().getStates()}


def showing(acc):
    return "showing" in states(acc)


def box_text(box):
    """The text of a message box: its label that is not a button caption."""
    labels = [c.name for c in descendants(box) if c.getRoleName() == "label" and c.name]
    return "\n".join(labels)


# --- files -------------------------------------------------------------------------------------


def results_file_bytes(rows):
    """The results file for these rows of `base` (cnt, nomename, nomename_s, sernum, shtr) in
    the order that the server delivers them: UTF-8, CR LF, attributes in name order."""
    def esc(v):
        v = "" if v is None else v
        return (v.replace("&", "&amp;").replace("<", "&lt;").replace('"', "&quot;")
                .replace("\t", "&#x9;").replace("\n", "&#xA;").replace("\r", "&#xD;"))
    lines = ['<?xml version="1.0"?>']
    if not rows:
        lines.append("<tovrin/>")
    else:
        lines.append("<tovrin>")
        for cnt, name, short, series, code in rows:
            lines.append('  <base_shtr cnt="%s" shtr="%s" sernum="%s" nomename="%s" '
                         'nomename_s="%s"/>' % (esc(cnt), esc(code), esc(series), esc(name),
                                                esc(short)))
        lines.append("</tovrin>")
    return "".join(line + "\r\n" for line in lines).encode()


def reference_file_bytes(items):
    """A reference file for (code, series, name, short name) items, the attributes in the
    tag in a mixed order as another system may write them."""
    def esc(v):
        return v.replace("&", "&amp;").replace("<", "&lt;").replace('"', "&quot;")
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<shtr>"]
    for code, series, name, short in items:
        out.append('  <item nomename_s="%s" shtr="%s" nomename="%s" sernum="%s"/>'
                   % (esc(short), esc(code), esc(name), esc(series)))
    out.append("</shtr>")
    return ("\n".join(out) + "\n").encode()


def desktop_entry_command(path):
    """The command that a desktop launches for the entry, by GLib's own rules: the key file
    unescaped, %k the entry's own path, the line split as a shell would."""
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
    info = Gio.DesktopAppInfo.new_from_filename(path)
    if info is None:
        raise AssertionError("%s is not a valid desktop entry" % path)
    line = info.get_string("Exec")
    ok, argv = GLib.shell_parse_argv(line)
    return [path if a == "%k" else a for a in argv]


def install_station(build_dir, prefix):
    """The portable station folder, as `cmake --install` gives it."""
    if os.path.exists(prefix):
        shutil.rmtree(prefix)
    run(["cmake", "--install", build_dir, "--prefix", prefix], timeout=120)
    exe = os.path.join(prefix, "tovrin")
    if not os.access(exe, os.X_OK):
        raise AssertionError("the install gave no executable %s" % exe)
    return prefix


def unpack_package(build_dir, work):
    """The CPack archive of the station folder, made and unpacked: the folder inside it."""
    import glob
    import tarfile
    out = os.path.join(work, "package")
    run(["cpack", "-G", "TGZ", "--config", os.path.join(build_dir, "CPackConfig.cmake"),
         "-B", out], timeout=300)
    archives = glob.glob(os.path.join(out, "tovrin-*.tar.gz"))
    if len(archives) != 1:
        raise AssertionError("cpack gave %r" % archives)
    dest = os.path.join(work, "unpacked")
    with tarfile.open(archives[0]) as tar:
        names = tar.getnames()
        tar.extractall(dest)
    top = {n.split("/")[0] for n in names}
    if len(top) != 1:
        raise AssertionError("the archive holds more than one folder: %r" % sorted(top))
    folder = os.path.join(dest, top.pop())
    for f in ("tovrin", "tovrin-exchange", "tovrin.desktop", "README.txt"):
        if not os.path.isfile(os.path.join(folder, f)):
            raise AssertionError("the archive has no %s" % f)
    return folder


def python_ok():
    if importlib.util.find_spec("pyatspi") is None:
        sys.exit("python3-pyatspi is missing (Debian's /usr/bin/python3 has it): "
                 "run scripts/setup-deps")
