"""An administrator changes the URL filter from headless Chromium through the "config" page, and the next
request in another tab follows the change."""
import pytest

import browser
from origins import ScriptedOrigin
from policyworld import url_filtering
from test_interface import InterfaceProxy
from test_interface_browser import log_in


def answer(conn, head, body):
    path = head.split(b" ")[1]
    text = b"<html><body><p>origin page for " + path + b"</p></body></html>"
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n%s" % (len(text), text))
    return True


@pytest.fixture
def origin():
    o = ScriptedOrigin(answer).start()
    yield o
    o.stop()


@pytest.fixture
def proxy(tmp_path):
    (tmp_path / "proxy").mkdir()
    p = InterfaceProxy(tmp_path / "proxy", sections=url_filtering(enabled="false"))
    p.start()
    yield p
    p.stop()


@pytest.fixture
def chrome(proxy, tmp_path):
    b = browser.start(proxy.port, tmp_path)
    yield b
    b.quit()


def body_text(d):
    return d.find_element("tag name", "body").text


def severe(entries):
    return [e for e in entries if e.get("level") == "SEVERE"]


def choose_section(chrome, name):
    from selenium.webdriver.support.ui import Select
    d = chrome.driver
    form = d.find_element("xpath", "//form[.//select[@name='section']]")
    Select(form.find_element("name", "section")).select_by_value(name)
    form.find_element("css selector", "input[type=submit]").click()
    chrome.wait_text("%s section" % name)


def test_administrator_edits_the_url_filter_from_the_browser(chrome, origin):
    from selenium.webdriver.common.action_chains import ActionChains
    d = chrome.driver
    log_in(chrome)
    d.find_element("link text", "Config").click()
    chrome.wait_text("Select a Section to Configure")
    assert "Search entries" in body_text(d)
    chrome.screenshot("config")

    choose_section(chrome, "url-filtering")
    chrome.screenshot("section")
    options = d.find_element("xpath", "//form[input[@name='action' and @value='global']]")
    options.find_element("css selector", "input[name=F0][value=true]").click()
    options.find_element("css selector", "input[type=submit]").click()
    chrome.wait(lambda d: d.find_element("css selector", "input[name=F0][value=true]").is_selected(),
                "the option was not taken")
    chrome.screenshot("enabled")

    d.find_element("xpath", "//a[text()='Add' and contains(@href, 'subsection=deny')]").click()
    chrome.wait(lambda d: d.find_elements("css selector", "input[name=action][value=add]"), "no entry dialog")
    chrome.screenshot("dialog")
    dialog = d.find_element("xpath", "//form[input[@name='action' and @value='add']]")
    dialog.find_element("name", "F4").send_keys("^/secret")
    dialog.find_element("name", "F1").send_keys('"><script>window.__x=1</script>')
    dialog.find_element("css selector", "input[type=submit]").click()
    chrome.wait(lambda d: "^/secret" in body_text(d), "the entry was not added")

    # Chosen again from the chooser: the entry box shows the pattern, the hostile comment as text.
    choose_section(chrome, "url-filtering")
    text = body_text(d)
    assert "^/secret" in text and '"><script>window.__x=1</script>' in text
    assert d.execute_script("return window.__x === undefined")
    chrome.screenshot("entry")

    # A field title's help shows in the tool-tip box.
    title = d.find_element("xpath", "//td[contains(@onmouseover, 'EnterContent') and text()='Rule order']")
    ActionChains(d).move_to_element(title).perform()
    chrome.wait(lambda d: "Which rule list is consulted first" in d.find_element("id", "ToolTip").text,
                "no tool-tip")
    chrome.screenshot("tooltip")
    assert severe(chrome.console_log()) == []

    interface = d.current_window_handle
    d.switch_to.new_window("tab")
    d.get(origin.url("/secret"))
    chrome.wait_text("is blocked")
    chrome.screenshot("blocked")
    d.get(origin.url("/open"))
    chrome.wait_text("origin page for /open")
    chrome.screenshot("open")
    chrome.console_log()  # the blocked page's status is not the interface's fault

    d.switch_to.window(interface)
    d.find_element("xpath", "//a[text()='Delete' and contains(@href, 'subsection=deny')]").click()
    chrome.wait(lambda d: "^/secret" not in body_text(d), "the entry stayed")
    chrome.screenshot("deleted")
    assert severe(chrome.console_log()) == []

    other = [h for h in d.window_handles if h != interface][0]
    d.switch_to.window(other)
    d.get(origin.url("/secret"))
    chrome.wait_text("origin page for /secret")
    chrome.screenshot("secret-passes")

    d.switch_to.window(interface)
    d.delete_all_cookies()
    d.get("http://fernwatch.proxy/config")
    chrome.wait_text("Web interface login")
    assert "Select a Section to Configure" not in body_text(d)
    chrome.screenshot("logged-out")
