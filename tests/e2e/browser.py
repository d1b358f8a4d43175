"""Headless Chromium driven through Selenium with the distribution's chromedriver, using FernWatch as its
proxy for every address, loopback included. Tests skip (with the reason) only when the browser cannot start."""
import os
import shutil
import tempfile

import pytest

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT_SECS = 90  # a page of a busy machine, not a measure of speed


def start(proxy_port, directory, extra_args=()):
    """A Chromium session whose requests all go through 127.0.0.1:proxy_port (with None: straight to the
    servers, as through an intercepting proxy); skips when none can start."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        pytest.skip("selenium is not installed: %s" % e)
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            pytest.skip("%s is not installed" % path)
    profile = tempfile.mkdtemp(prefix="chromium-", dir=str(directory))
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    proxy_args = () if proxy_port is None else ("--proxy-server=http://127.0.0.1:%d" % proxy_port,
                                                "--proxy-bypass-list=<-loopback>")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--user-data-dir=%s" % profile, "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable", "--window-size=1024,768",
                *proxy_args, *extra_args):
        opts.add_argument(arg)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER, log_path=os.path.join(str(directory),
                                                                                      "chromedriver.log")),
                                  options=opts)
    except Exception as e:  # the driver could not open a session: no browser on this machine
        shutil.rmtree(profile, ignore_errors=True)
        pytest.skip("chromium could not start: %s" % str(e).splitlines()[0] if str(e) else type(e).__name__)
    driver.set_page_load_timeout(WAIT_SECS)
    return Browser(driver, str(directory))


class Browser:
    def __init__(self, driver, directory):
        self.driver = driver
        self.dir = directory
        self.shots = 0
        self.console = []

    def wait(self, condition, message=""):
        from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
        from selenium.webdriver.support.ui import WebDriverWait
        # A page that loads while the condition reads it leaves the element read from the old one
        # stale: that look found nothing yet, and the next one reads the new page.
        return WebDriverWait(self.driver, WAIT_SECS,
                             ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)).until(
            condition, message)

    def wait_text(self, text):
        return self.wait(lambda d: text in d.find_element("tag name", "body").text, "no %r on the page" % text)

    def console_log(self):
        """Console entries since the last call, kept in self.console too."""
        got = self.driver.get_log("browser")
        self.console.extend(got)
        return got

    def screenshot(self, name):
        """Saves a screenshot in the test's directory and checks that it shows more than one colour."""
        from PIL import Image
        self.shots += 1
        path = os.path.join(self.dir, "%02d-%s.png" % (self.shots, name))
        assert self.driver.save_screenshot(path), path
        with Image.open(path) as img:
            colours = img.convert("RGB").getcolors(maxcolors=1 << 24)
        assert colours is not None and len(colours) > 1, "blank screenshot " + path
        return path

    def quit(self):
        self.driver.quit()
