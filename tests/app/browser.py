"""Fills in the example survey in headless Chromium and reports the end page it shows.

usage: browser.py URL SCREENSHOT-FOLDER PROFILE-FOLDER

Opens URL (the start page), saves start_page.png, answers the four questions, sends the form,
waits for the end page, saves end_page.png and prints one JSON object: the end page's title,
the text and the inner HTML of every answer cell, and the page's address. Exit status 0 when
it got that far."""

import json
import os
import shutil
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import Select, WebDriverWait

COMMENT = "Great <b>day</b> & more"


def browser(profile):
    binary = shutil.which("chromium") or "/usr/bin/chromium"
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    for argument in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--window-size=1000,900",
                     "--user-data-dir=" + profile):
        options.add_argument(argument)
    driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(executable_path=driver), options=options)


def main():
    url, shots, profile = sys.argv[1], sys.argv[2], sys.argv[3]
    chrome = browser(profile)
    try:
        chrome.set_page_load_timeout(20)
        chrome.get(url)
        WebDriverWait(chrome, 20).until(
            expected_conditions.presence_of_element_located((By.ID, "survey")))
        chrome.save_screenshot(os.path.join(shots, "start_page.png"))
        chrome.find_element(By.ID, "found-yes").click()
        chrome.find_element(By.ID, "visited-shop").click()
        chrome.find_element(By.ID, "visited-cafe").click()
        Select(chrome.find_element(By.ID, "rating")).select_by_value("4")
        chrome.find_element(By.ID, "comment").send_keys(COMMENT)
        chrome.find_element(By.ID, "send").click()
        WebDriverWait(chrome, 20).until(
            expected_conditions.presence_of_element_located((By.ID, "answers")))
        chrome.save_screenshot(os.path.join(shots, "end_page.png"))
        cells = {}
        for name in ("found", "visited", "rating", "comment"):
            cell = chrome.find_element(By.ID, name)
            cells[name] = {"text": cell.text, "html": cell.get_attribute("innerHTML")}
        print(json.dumps({"title": chrome.title, "cells": cells, "url": chrome.current_url}))
    finally:
        chrome.quit()


if __name__ == "__main__":
    main()
