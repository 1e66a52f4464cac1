#!/usr/bin/python3
"""The console's pages in a real browser (Debian's chromium through
chromium-driver and python3-selenium): a page of another site sends wrong
passwords, which count for nothing; log in with the installation's
default password, change it, write a test card and see it in the live list,
change a lock option, download the records' CSV, page through a large
day's log.

Usage: console_browser_test.py PROGRAM_DIR [SCREENSHOT_DIR]
The program runs from a copy of PROGRAM_DIR in a temporary folder, on free
ports of this computer. With SCREENSHOT_DIR the pages are also saved as
pictures (scripts/screenshot). Exits 77 (skipped) without chromium.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77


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


# A page of another site that, opened in the administrator's browser, sends
# the console wrong passwords as a form would (text/plain, no preflight).
FOREIGN_PAGE = """<!doctype html><meta charset="utf-8"><title>elsewhere</title>
<script>
window.sent = 0;
(async () => {
  for (let i = 0; i < 6; i++) {
    try {
      await fetch("https://127.0.0.1:%d/api/login", {method: "POST", mode: "no-cors",
        headers: {"Content-Type": "text/plain"}, body: '{"password":"guess' + i + '"}'});
    } catch (e) {}
    window.sent++;
  }
})();
</script>"""


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    program_dir = sys.argv[1]
    shots = sys.argv[2] if len(sys.argv) > 2 else None
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        print("skipped: chromium and chromium-driver are not installed")
        return SKIP
    try:
        from selenium import webdriver
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select
    except ImportError:
        print("skipped: python3-selenium is not installed")
        return SKIP

    temp = tempfile.mkdtemp(prefix="console-browser-")
    folder = os.path.join(temp, "program")
    os.mkdir(folder)
    for name in ("doorlockd", "libbtlock73L.so", "Defaults.ini", "Client.mdb"):
        shutil.copy2(os.path.join(program_dir, name), folder)
    port, console = free_port(), free_port()
    with open(os.path.join(folder, "Option.ini"), "wb") as f:
        f.write(("[SysOption]\r\nDoorlockPortNo=%d\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n"
                 "[WebConsole]\r\nPort=%d\r\n" % (port, console)).encode())
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "DOORLOCK_FOLDER")}
    err = open(os.path.join(temp, "stderr"), "wb")
    server = subprocess.Popen([os.path.join(folder, "doorlockd")], cwd=folder, env=env,
                              stdout=subprocess.DEVNULL, stderr=err)
    elsewhere = os.path.join(temp, "elsewhere")
    os.mkdir(elsewhere)
    with open(os.path.join(elsewhere, "index.html"), "w") as f:
        f.write(FOREIGN_PAGE % console)
    foreign_port = free_port()
    foreign = subprocess.Popen([sys.executable, "-m", "http.server", str(foreign_port), "--bind",
                                "127.0.0.1", "--directory", elsewhere],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = None
    try:
        wait_for(lambda: b"SHA-256" in open(os.path.join(temp, "stderr"), "rb").read(), 30,
                 "the console's start")
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--no-first-run", "--ignore-certificate-errors",
                         "--user-data-dir=" + os.path.join(temp, "profile"),
                         "--window-size=1366,768"):
            options.add_argument(argument)
        options.accept_insecure_certs = True
        downloads = os.path.join(temp, "downloads")
        os.mkdir(downloads)
        options.add_experimental_option("prefs", {"download.default_directory": downloads})
        service = webdriver.ChromeService(executable_path=shutil.which("chromedriver")) \
            if hasattr(webdriver, "ChromeService") else webdriver.chrome.service.Service(
                shutil.which("chromedriver"))
        driver = webdriver.Chrome(service=service, options=options)
        driver.set_page_load_timeout(60)
        base = "https://127.0.0.1:%d/" % console

        # The other site's wrong passwords are refused unread: none counts,
        # so the login below is not held up.
        wait_for(lambda: socket.create_connection(("127.0.0.1", foreign_port)).close() or True,
                 what="the other site")
        driver.get("http://127.0.0.1:%d/" % foreign_port)
        wait_for(lambda: driver.execute_script("return window.sent") == 6,
                 what="the other site's requests")
        said = open(os.path.join(temp, "stderr"), "rb").read().decode("utf-8", "replace")
        assert "登录密码错误" not in said, said
        driver.get(base)

        def shot(name):
            if shots:
                os.makedirs(shots, exist_ok=True)
                driver.save_screenshot(os.path.join(shots, "console-" + name + ".png"))

        def by_id(name):
            return driver.find_element(By.ID, name)

        def visible_text(name):
            return by_id(name).text

        # Log in with the default password: only the password change is allowed.
        wait_for(lambda: by_id("login-password").is_displayed(), what="the login page")
        shot("login")
        by_id("login-password").send_keys("tevrik")
        by_id("login-form").submit()
        wait_for(lambda: by_id("page-password").is_displayed(), what="the password page")
        assert "默认密码" in visible_text("password-message"), visible_text("password-message")
        form = by_id("password-form")
        form.find_element(By.NAME, "old").send_keys("tevrik")
        form.find_element(By.NAME, "new").send_keys("Front desk 1")
        form.find_element(By.NAME, "confirm").send_keys("Front desk 1")
        shot("password")
        form.submit()
        wait_for(lambda: "管理员密码更改成功" in visible_text("password-message"),
                 what="the password changed")

        # The status page with its live list.
        driver.find_element(By.CSS_SELECTOR, "nav button[data-page=status]").click()
        wait_for(lambda: "版本" in visible_text("status-table"), what="the status")
        wait_for(lambda: "实时" in visible_text("live-state"), what="the live list")

        # A test card, written through the simulator, appears in the live list.
        driver.find_element(By.CSS_SELECTOR, "nav button[data-page=test]").click()
        test = by_id("test-form")
        wait_for(lambda: test.find_element(By.NAME, "CheckIn").get_attribute("value"),
                 what="the test fields")
        room = test.find_element(By.NAME, "RoomNo")
        room.clear()
        room.send_keys("08")
        shot("test")
        by_id("write-card").click()
        wait_for(lambda: "写卡成功" in visible_text("test-message"), what="the card written")
        card_no = by_id("card-no").get_attribute("value")
        assert card_no and card_no != "0", card_no
        driver.find_element(By.CSS_SELECTOR, "nav button[data-page=status]").click()
        wait_for(lambda: card_no in visible_text("recent") and "TestWrite" in visible_text("recent"),
                 what="the card in the live list")
        shot("status")

        # A lock option changed, saved into Option.ini.
        driver.find_element(By.CSS_SELECTOR, "nav button[data-page=lock]").click()
        lock = by_id("lock-form")
        wait_for(lambda: Select(lock.find_element(By.NAME, "PortName")).options,
                 what="the lock options")
        Select(lock.find_element(By.NAME, "PortName")).select_by_visible_text("COM3")
        sector = lock.find_element(By.NAME, "SectorNo")
        sector.clear()
        sector.send_keys("300")
        lock.submit()
        wait_for(lambda: "扇区号必须是 0 到 255 之间的整数" in visible_text("lock-message"),
                 what="the sector refused")
        assert b"SectorNo" not in open(os.path.join(folder, "Option.ini"), "rb").read()
        sector.clear()
        sector.send_keys("12")
        shot("lock")
        lock.submit()
        wait_for(lambda: "本程序从下一张卡起使用新设置" in visible_text("lock-message"),
                 what="the options saved")
        saved = open(os.path.join(folder, "Option.ini"), "rb").read()
        assert b"PortName=COM3\r\n" in saved and b"SectorNo=12\r\n" in saved, saved

        # The system options under Chinese names, each with its help.
        driver.find_element(By.CSS_SELECTOR, "nav button[data-page=system]").click()
        system = by_id("system-form")
        wait_for(lambda: system.find_element(By.NAME, "DoorlockPortNo")
                 .get_attribute("value") == str(port), what="the system options")
        wait_for(lambda: "门锁接口端口" in system.text, what="the options' names")
        assert "控制台的端口随它而定" in system.text, system.text
        assert "DoorlockPortNo" not in system.text, system.text
        shot("system")

        # The records of the room, and their CSV downloaded.
        driver.find_element(By.CSS_SELECTOR, "nav button[data-page=records]").click()
        records = by_id("records-form")
        records.find_element(By.NAME, "room").send_keys("000108")
        records.submit()
        wait_for(lambda: card_no in visible_text("records"), what="the records")
        shot("records")
        by_id("records-csv").click()
        csv = os.path.join(downloads, "records.csv")
        wait_for(lambda: os.path.exists(csv) and os.path.getsize(csv) > 0, what="the CSV")
        text = open(csv, encoding="utf-8-sig").read()
        assert card_no in text and "RoomNo" in text, text

        driver.find_element(By.CSS_SELECTOR, "nav button[data-page=log]").click()
        by_id("log-form").submit()
        wait_for(lambda: "发卡成功" in visible_text("log-text"), what="the log")
        shot("log")

        # A large day is shown a page at a time, newest entry first; each
        # older page comes on request, and no entry is cut in two.
        lines = []
        for i in range(1, 20001):
            lines.append("2030-01-01 %02d:%02d:%02d 条目%06d 发卡成功\r\n"
                         % (i // 3600, i // 60 % 60, i % 60, i))
            if i % 10 == 0:
                lines.append("\t续行%06d\r\n" % i)
        with open(os.path.join(folder, "20300101.LOG"), "wb") as f:
            f.write("".join(lines).encode("gbk"))

        def log_lines():
            return driver.execute_script(
                "return document.getElementById('log-text').textContent").split("\n")

        driver.execute_script("arguments[0].value = '2030-01-01'",
                              by_id("log-form").find_element(By.NAME, "date"))
        by_id("log-form").submit()
        wait_for(lambda: "条目020000" in log_lines()[0], what="the newest entry on top")
        assert "续行020000" in log_lines()[1], log_lines()[:3]
        assert not any("条目000001" in line for line in log_lines())
        pages = 1
        while by_id("log-more").is_displayed():
            shown = len(log_lines())
            by_id("log-more").click()
            wait_for(lambda: len(log_lines()) > shown, what="an older page")
            pages += 1
            assert pages < 10, "the pages do not end"
        shown = log_lines()
        assert pages >= 3, pages
        assert "条目000001" in shown[-1], shown[-3:]
        assert len(shown) == len(lines), (len(shown), len(lines))
        for at, line in enumerate(shown):
            if "续行" in line:
                assert line[-6:] in shown[at - 1], (shown[at - 1], line)
        print("console browser test: passed")
        return 0
    finally:
        if driver is not None:
            driver.quit()
        foreign.terminate()
        foreign.wait(30)
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
        err.close()
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
