#!/usr/bin/env python3
"""Synthetic URL blacklist: writes a tree of 50 categories holding a million domains and a hundred
thousand URL lines (none of them 127.0.0.1), then starts FernWatch (release build) with the URL
blacklist reading it and prints the start-up load time and the resident size after loading.

    bench/urlbl_tree.py                  # writes /tmp/fw-bench-urlbl, which bench/policies/urlfilter.xml names
    bench/urlbl_tree.py --dir DIR --no-measure
"""
import argparse
import os
import random
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
CATEGORIES = 50
DOMAINS = 1000000
URLS = 100000
WORDS = ["shop", "news", "media", "ads", "track", "cdn", "img", "video", "play", "bet", "chat", "mail", "blog",
         "forum", "game", "stream", "photo", "music", "cloud", "data"]
TLDS = ["com", "net", "org", "info", "biz", "de", "fr", "io", "co", "ru"]


def write_tree(directory):
    rnd = random.Random(19)
    for c in range(CATEGORIES):
        cat = os.path.join(directory, "cat%02d" % c)
        os.makedirs(cat, exist_ok=True)
        with open(os.path.join(cat, "domains"), "w") as f:
            for i in range(DOMAINS // CATEGORIES):
                f.write("%s%d-%s.%s\n" % (rnd.choice(WORDS), c * 100000 + i, rnd.choice(WORDS), rnd.choice(TLDS)))
        with open(os.path.join(cat, "urls"), "w") as f:
            for i in range(URLS // CATEGORIES):
                f.write("www.%s%d.%s/%s/%d\n" % (rnd.choice(WORDS), c * 10000 + i, rnd.choice(TLDS), rnd.choice(WORDS), i))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure(binary, directory):
    work = tempfile.mkdtemp(prefix="fw-urlbl-")
    conf = os.path.join(work, "fernwatch.xml")
    with open(conf, "w") as f:
        f.write('<?xml version="1.0" ?>\n<fernwatch>\n<network><listen><enabled>true</enabled><comment></comment>'
                '<port>%d</port><address>127.0.0.1</address></listen></network>\n'
                '<urlblacklist><enabled>true</enabled><order>deny</order><directory>%s</directory>'
                '<template></template></urlblacklist>\n</fernwatch>\n' % (free_port(), directory))
    log = os.path.join(work, "native.log")
    start = time.monotonic()
    proc = subprocess.Popen([binary, "-f", "-c", conf, "-s", os.path.join(ROOT, "etc", "section.xml"), "-l", log],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = start + 120
        while time.monotonic() < deadline:
            text = open(log).read() if os.path.exists(log) else ""
            if "URL blacklist: loaded" in text:
                break
            if proc.poll() is not None:
                sys.exit("fernwatch ended while loading")
            time.sleep(0.02)
        else:
            sys.exit("the blacklist did not load within 120 s")
        secs = time.monotonic() - start
        rss = 0
        with open("/proc/%d/status" % proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) // 1024
        print("load time %.2f s, resident size %d MB" % (secs, rss))
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", default="/tmp/fw-bench-urlbl")
    ap.add_argument("--binary", default=os.path.join(ROOT, "build-rel", "fernwatch"))
    ap.add_argument("--no-measure", action="store_true")
    args = ap.parse_args()
    if not os.path.exists(os.path.join(args.dir, "cat%02d" % (CATEGORIES - 1), "urls")):
        write_tree(args.dir)
    if not args.no_measure:
        measure(args.binary, args.dir)


if __name__ == "__main__":
    main()
