#!/usr/bin/python3
"""The console's pages as an administrator meets them in a real browser
(Debian's chromium through chromium-driver and python3-selenium): the header
names the desk; the encoder's line is said once; the counts and the live
list follow the requests, a failed one with its reason; too many live lists
are named; records without SaveDoorlockRecord say so; the log page opens the
server's own day; the icon is served; a session that has ended goes to the
login page with a notice; after a restart of the service the live list shows
the new requests.

Usage: console_pages_test.py PROGRAM_DIR
The program runs from a copy of PROGRAM_DIR in a temporary folder, on free
ports of this computer, in a time zone whose date differs from UTC's at the
time of the run. Exits 77 (skipped) without chromium.
"""

import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

SKIP = 77
PASSWORD = "Front desk 1"
DESK = "前台东楼"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds=30, what="condition"):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception:  # the page may still be changing
            pass
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


def server_zone():
    """A POSIX time zone whose date is not UTC's now, at least an hour from
    either midnight, and that date as yyyy-mm-dd."""
    hour = time.gmtime().tm_hour
    offset = 14 if hour >= 11 else -12
    zone = "XYZ%+d" % -offset  # POSIX: the sign is west of Greenwich
    local = time.gmtime(time.time() + offset * 3600)
    assert time.strftime("%Y-%m-%d", local) != time.strftime("%Y-%m-%d", time.gmtime())
    return zone, time.strftime("%Y-%m-%d", local)


class Console:
    """The console's API as another client speaks it."""

    def __init__(self, port):
        self.port = port
        self.context = ssl.create_default_context()
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE

    def connection(self):
        return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=30,
                                           context=self.context)

    def request(self, method, path, body=None, headers=None):
        c = self.connection()
        all_headers = {"Origin": "https://127.0.0.1:%d" % self.port}
        if body is not None:
            all_headers["Content-Type"] = "application/json"
        all_headers.update(headers or {})
        c.request(method, path, None if body is None else json.dumps(body), all_headers)
        res = c.getresponse()
        data = res.read()
        c.close()
        return res, data

    def login(self):
        res, data = self.request("POST", "/api/login", {"password": PASSWORD})
        assert res.status == 200, (res.status, data)
        cookie = res.getheader("Set-Cookie").split(";")[0]
        return cookie, json.loads(data)["csrf"]

    def open_stream(self, cookie):
        c = self.connection()
        c.request("GET", "/api/events", headers={"Cookie": cookie})
        res = c.getresponse()
        assert res.status == 200, res.status
        return c


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    program_dir = sys.argv[1]
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        print("skipped: chromium and chromium-driver are not installed")
        return SKIP
    try:
        from selenium import webdriver
        from selenium.webdriver.common.by import By
    except ImportError:
        print("skipped: python3-selenium is not installed")
        return SKIP

    temp = tempfile.mkdtemp(prefix="console-pages-")
    folder = os.path.join(temp, "program")
    os.mkdir(folder)
    for name in ("doorlockd", "libbtlock73L.so", "Defaults.ini", "Client.mdb"):
        shutil.copy2(os.path.join(program_dir, name), folder)
    client = os.path.join(program_dir, "doorlock-client")
    port, console_port = free_port(), free_port()
    # Both record switches off: no card writes a record.
    with open(os.path.join(folder, "Option.ini"), "wb") as f:
        f.write(b"[SysOption]\r\nDoorlockPortNo=%d\r\n[DoorlockOption]\r\nSaveDoorlockRecord=0\r\n"
                b"UseNativeDoorlockDb=0\r\n[RecordStore]\r\nDesk=%s\r\n[WebConsole]\r\nPort=%d\r\n"
                % (port, DESK.encode("gbk"), console_port))
    zone, server_date = server_zone()
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "DOORLOCK_FOLDER")}
    env["TZ"] = zone
    subprocess.run([os.path.join(folder, "doorlockd"), "--set-password", "--folder", folder],
                   input=(PASSWORD + "\n").encode(), env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    err = open(os.path.join(temp, "stderr"), "wb")
    servers = []

    def start_server():
        started = len(open(os.path.join(temp, "stderr"), "rb").read().split(b"SHA-256"))
        servers.append(subprocess.Popen([os.path.join(folder, "doorlockd")], cwd=folder, env=env,
                                        stdout=subprocess.DEVNULL, stderr=err))
        wait_for(lambda: len(open(os.path.join(temp, "stderr"), "rb").read().split(b"SHA-256"))
                 > started, 30, "the console's start")

    def stop_server():
        server = servers[-1]
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()

    def read_card():
        # The simulator has a blank card: the read fails ("500").
        out = subprocess.run([client, "--port", str(port), "read"], capture_output=True)
        assert b"500" in out.stdout, out

    start_server()
    api = Console(console_port)
    driver = None
    streams = []
    try:
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--no-first-run", "--ignore-certificate-errors",
                         "--user-data-dir=" + os.path.join(temp, "profile"),
                         "--window-size=1366,768"):
            options.add_argument(argument)
        options.accept_insecure_certs = True
        service = webdriver.ChromeService(executable_path=shutil.which("chromedriver")) \
            if hasattr(webdriver, "ChromeService") else webdriver.chrome.service.Service(
                shutil.which("chromedriver"))
        driver = webdriver.Chrome(service=service, options=options)
        driver.set_page_load_timeout(60)
        driver.get("https://127.0.0.1:%d/" % console_port)

        def by_id(name):
            return driver.find_element(By.ID, name)

        def text(name):
            return by_id(name).text

        def nav(name):
            driver.find_element(By.CSS_SELECTOR, "nav button[data-page=%s]" % name).click()

        def log_in():
            wait_for(lambda: by_id("login-password").is_displayed(), what="the login page")
            by_id("login-password").send_keys(PASSWORD)
            by_id("login-form").submit()
            wait_for(lambda: by_id("page-status").is_displayed() and
                     "版本" in text("status-table"), what="the status")

        def rows(table):
            found = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                     for tr in driver.find_elements(By.CSS_SELECTOR, "#%s tr" % table)]
            return [r for r in found if r]

        def browser_cookie():
            return "; ".join(c["name"] + "=" + c["value"] for c in driver.get_cookies())

        # Four live lists already open elsewhere: the page's is a fifth.
        other_cookie, _ = api.login()
        streams = [api.open_stream(other_cookie) for _ in range(4)]
        log_in()
        wait_for(lambda: "太多" in text("live-state"), what="too many live lists named")
        assert "4" in text("live-state"), text("live-state")

        # The header names the desk; the encoder's line names the library once.
        wait_for(lambda: DESK in text("desk"), what="the desk in the header")
        assert DESK in driver.title, driver.title
        encoder = [r for r in rows("status-table") if r and r[0] == "编码器库"]
        assert encoder and not encoder[0][1].startswith("编码器库"), encoder

        # The other lists close (noticed when an event cannot be written to
        # them); the page's opens.
        for s in streams:
            s.close()
        streams = []

        def live_again():
            read_card()
            nav("status")
            time.sleep(1)
            return text("live-state") == "（实时）"
        wait_for(live_again, what="the live list")

        # A request counted and listed as it comes, a failure with its reason.
        def read_count():
            return [r[2] for r in rows("status-counts") if r[:2] == ["ReadCard", "500"]]
        before = int(wait_for(read_count, what="the counts")[0])
        read_card()
        wait_for(lambda: read_count() == [str(before + 1)], what="the count going up")
        recent = wait_for(lambda: [r for r in rows("recent") if r[2] == "ReadCard"],
                          what="the read in the live list")
        assert "读卡失败" in recent[0][6], recent[0]

        # Records without SaveDoorlockRecord say why there are none.
        nav("records")
        by_id("records-form").find_element(By.NAME, "room").send_keys("000101")
        by_id("records-form").submit()
        wait_for(lambda: "SaveDoorlockRecord" in text("records-message"),
                 what="the record switch named")

        # The log page opens the server's own day, whatever UTC's is.
        nav("log")
        date = by_id("log-form").find_element(By.NAME, "date")
        wait_for(lambda: date.get_attribute("value"), what="the log's day")
        assert date.get_attribute("value") == server_date, (date.get_attribute("value"),
                                                            server_date)
        wait_for(lambda: "登录" in text("log-text"), what="the day's log")

        # The icon is there.
        for path in ("/favicon.ico", "/favicon.svg"):
            res, body = api.request("GET", path)
            assert res.status == 200 and b"<svg" in body, (path, res.status)
        assert driver.find_element(By.CSS_SELECTOR, "link[rel=icon]")

        # A session that has ended elsewhere: the live list goes to the login
        # page with a notice, instead of trying to reconnect for ever.
        nav("status")
        wait_for(lambda: text("live-state") == "（实时）", what="the live list")
        csrf = driver.execute_script("return sessionStorage.getItem('csrf')")
        res, body = api.request("POST", "/api/logout", {},
                                {"Cookie": browser_cookie(), "X-CSRF-Token": csrf})
        assert res.status == 200, (res.status, body)
        read_card()
        wait_for(lambda: by_id("login-password").is_displayed(), what="the login page")
        assert "会话已结束" in text("login-message"), text("login-message")

        # After a restart of the service the requests are numbered from 1
        # again: the live list shows them all the same.
        log_in()
        read_card()
        read_card()
        wait_for(lambda: len([r for r in rows("recent") if r[2] == "ReadCard"]) >= 2,
                 what="the reads before the restart")
        stop_server()
        start_server()
        wait_for(lambda: by_id("login-password").is_displayed(), 60,
                 "the login page after the restart")
        assert "会话已结束" in text("login-message"), text("login-message")
        log_in()
        wait_for(lambda: text("live-state") == "（实时）", what="the live list")
        read_card()
        wait_for(lambda: len(rows("recent")) == 1 and rows("recent")[0][2] == "ReadCard",
                 what="the first read after the restart in the live list")
        wait_for(lambda: rows("status-counts") == [["ReadCard", "500", "1"]],
                 what="the counts of the new start")
        print("console pages test: passed")
        return 0
    finally:
        for s in streams:
            s.close()
        if driver is not None:
            driver.quit()
        stop_server()
        err.close()
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
