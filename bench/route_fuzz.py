#!/usr/bin/env python3
"""Random requests against the program's routes, for memory soaks.

Keeps `conns` keep-alive connections busy for `secs` seconds with requests to
the known routes (and made-up ones): random methods, query parameters (a valid
login token on most), and bodies from empty to a few MiB (JSON, form text or
random bytes). Prints requests sent and replies by status class at the end.
Usage: route_fuzz.py <port> <token> <secs> [conns] [seed]
"""
import http.client
import json
import random
import sys
import threading
import time
import urllib.parse

ROUTES = """/hello /proj/app/info /clt/status /monitor/status /debug/dbblock
/api/dev/key/encode /api/dev/site/list /api/dev/site/status /api/web/dbcomm/qry /api/web/dbcomm/update
/api/web/sys/login /gnss/addsite /gnss/aftergnssdelay /gnss/conf/configure /gnss/dbsql /gnss/gnssdelay
/ntripcaster/conf/account /ntripcaster/conf/application /ntripcaster/conf/delaysec /ntripcaster/conf/get
/ntripcaster/conf/mpinfo /robot/alarmlogmsg /robot/alarmlognum /robot/boardspeed /robot/breakdownquery
/robot/conf/receiverlog /robot/conf/receiverlogtime /robot/cpumemory /robot/informationpreview
/robot/robotstatus /submanage/project /submanage/reload /sys/log/add /sys/log/ntripcaster /vey-dc/conf/get
/vey-robot/batchlssue /vey-robot/conf/get /vey-robot/data/machincemsg /vey-robot/distribution/sign
/vey-robot/firmwareupdate /vey-robot/rate /vey-robot/strategy/sign /vey-robot/strategyname
/vey-robot/version/upgrade /vey-robot/versionupgrade /api/web/station/list /api/web/user/get
/api/web/x/y /api/sys/res/list""".split()
NAMES = ("id fid ids page rows pageSize userid pass key project fproject name sql datasource db table "
         "start end begin stime etime mp mps code type status where order sort limit offset token sign "
         "time version strategy site sites station conf").split()


def value(rnd):
    k = rnd.random()
    if k < 0.3:
        return str(rnd.randint(-10**12, 10**12))
    if k < 0.5:
        return "".join(rnd.choice("abcXYZ0123_-.") for _ in range(rnd.randint(0, 40)))
    if k < 0.6:
        return "站点" * rnd.randint(1, 50)
    if k < 0.7:
        return "".join(chr(rnd.randint(0, 0x2FF)) for _ in range(rnd.randint(1, 30)))
    if k < 0.8:
        return "x" * rnd.randint(100, 8000)
    if k < 0.9:
        return rnd.choice(["main", "logs", "nope", "", "*", "' OR 1=1 --", "%00", "../../etc/passwd"])
    return json.dumps({"a": rnd.random(), "b": [1, 2, 3]})


def body(rnd):
    k = rnd.random()
    if k < 0.4:
        return b""
    if k < 0.7:
        obj = {rnd.choice(NAMES): value(rnd) for _ in range(rnd.randint(0, 12))}
        if rnd.random() < 0.3:
            obj["list"] = [{rnd.choice(NAMES): value(rnd)} for _ in range(rnd.randint(0, 200))]
        return json.dumps(obj, ensure_ascii=rnd.random() < 0.5).encode()
    if k < 0.85:
        return urllib.parse.urlencode({rnd.choice(NAMES): value(rnd) for _ in range(rnd.randint(1, 10))}).encode()
    # Random bytes, now and then large (up to 4 MiB).
    n = rnd.choice([rnd.randint(1, 4096), rnd.randint(4096, 256 << 10), rnd.randint(256 << 10, 4 << 20)])
    return rnd.randbytes(n)


def worker(port, token, end, seed, counts, lock):
    rnd = random.Random(seed)
    conn = None
    while time.time() < end:
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        path = rnd.choice(ROUTES)
        params = [(rnd.choice(NAMES), value(rnd)) for _ in range(rnd.randint(0, 6))]
        if rnd.random() < 0.8:
            params.append(("token", token))
        target = path + ("?" + urllib.parse.urlencode(params) if params else "")
        b = body(rnd)
        method = "POST" if b or rnd.random() < 0.3 else "GET"
        try:
            conn.request(method, target, body=b or None)
            r = conn.getresponse()
            r.read()
            key = "%dxx" % (r.status // 100)
            if r.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except Exception as e:  # the server closed it (413, 431, ...)
            key = type(e).__name__
            conn.close()
            conn = None
        with lock:
            counts[key] = counts.get(key, 0) + 1


def main():
    port, token, secs = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    conns = int(sys.argv[4]) if len(sys.argv) > 4 else 32
    seed = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    end = time.time() + secs
    counts, lock = {}, threading.Lock()
    ts = [threading.Thread(target=worker, args=(port, token, end, seed * 1000 + i, counts, lock))
          for i in range(conns)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    print("requests: %d %s" % (sum(counts.values()), json.dumps(counts, sort_keys=True)))


if __name__ == "__main__":
    main()
