#!/usr/bin/env bash
# Replays what a hostile program on the same machine can throw at
# pylar-agent (a Release build), one fresh agent per row, loopback only and
# bounded in time. Prints per row the answer, the time it took and the
# agent's peak resident memory.
#   bench/hostile_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYLAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j4 --target pylar-agent >/dev/null
exec python3 - "$BUILD_DIR/cmd/pylar-agent/pylar-agent" <<'PY'
import os, re, select, signal, socket, subprocess, sys, tempfile, threading, time, zlib, shutil

AGENT = os.path.abspath(sys.argv[1])

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def hwm_mb(pid):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmHWM:"): return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0

class Agent:
    """One agent in a fresh directory; its peak memory is the kernel's VmHWM,
    sampled while it runs."""
    def __init__(self, config=None, setup=None, wait_listen=True, args=None):
        self.dir = tempfile.mkdtemp(prefix="pylar-hostile-")
        self.port = free_port()
        if config is None:
            config = "api:\n  listen: 127.0.0.1:%d\nplatform:\n  spool_dir: %s/spool\n  heartbeat: 500ms\n  flush: 200ms\n" % (self.port, self.dir)
        cfg = os.path.join(self.dir, "agent.yaml")
        if setup: setup(self.dir)
        if not os.path.exists(cfg) and not os.path.islink(cfg):
            open(cfg, "w").write(config)
        self.out = open(os.path.join(self.dir, "out.log"), "w+")
        self.t0 = time.monotonic()
        self.p = subprocess.Popen([AGENT, "-config", cfg] if args is None else [AGENT] + args,
                                  cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT)
        self.rusage = None
        self.peak = 0.0
        if wait_listen and not self.wait_log('msg="api listening"', 10):
            raise RuntimeError("agent did not start: " + self.log())
    def log(self):
        self.sample()
        self.out.flush(); return open(self.out.name).read()
    def sample(self):
        if self.rusage is None: self.peak = max(self.peak, hwm_mb(self.p.pid))
    def wait_log(self, text, limit):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if text in self.log(): return True
            if self.p.poll() is not None: return text in self.log()
            time.sleep(0.02)
        return False
    def wait_exit(self, limit):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            self.sample()
            pid, status, ru = os.wait4(self.p.pid, os.WNOHANG)
            if pid:
                self.rusage = ru; self.p.returncode = os.waitstatus_to_exitcode(status)
                return self.p.returncode
            time.sleep(0.005)
        return None
    def stop(self):
        self.sample()
        if self.rusage is None:
            self.p.send_signal(signal.SIGTERM)
            if self.wait_exit(20) is None:
                self.p.kill(); self.wait_exit(5)
        shutil.rmtree(self.dir, ignore_errors=True)
        return self.peak

def http(port, head, body=b"", limit=10.0):
    """Sends a request and reads the answer; (status, seconds, body bytes).
    Sending stops as soon as an answer is there: the agent refuses early and
    closes, and writing on would only reset the connection."""
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=limit)
    try:
        data = head + body
        for at in range(0, len(data), 65536):
            if select.select([s], [], [], 0)[0]: break
            try:
                s.sendall(data[at:at + 65536])
            except OSError:
                break
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk: break
            data += chunk
        status = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/") else "no answer"
        m = re.search(rb"\r\ncontent-length: *(\d+)", data, re.I)
        want = int(m.group(1)) if m else 0
        rest = data.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in data else b""
        while len(rest) < want:
            chunk = s.recv(65536)
            if not chunk: break
            rest += chunk
        return status, time.monotonic() - t0, len(rest)
    except OSError as e:
        return "error: %s" % e.strerror, time.monotonic() - t0, 0
    finally:
        s.close()

def healthz(port, limit=10.0):
    return http(port, b"GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", limit=limit)

rows = []
def row(name, answer, seconds, peak_mb):
    rows.append((name, answer, seconds, peak_mb))
    print("%-56s | %-70s | %8.3f s | %6.1f MB" % (name, answer, seconds, peak_mb), flush=True)

print("%-56s | %-70s | %10s | %9s" % ("what was tried", "answer", "time", "peak RSS"))

# Gzip bombs: 1 MB on the wire, 1 GiB inflated.
comp = zlib.compressobj(9, zlib.DEFLATED, 16 + 15)
zeros = bytes(1 << 20)
bomb = b"".join(comp.compress(zeros) for _ in range(1024)) + comp.flush()
def gzip_head(path):
    return ("POST %s HTTP/1.1\r\nHost: a\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % (path, len(bomb))).encode()
for path in ["/diagnostics/novastar/module-presence", "/nope"]:
    a = Agent(); st, t, _ = http(a.port, gzip_head(path), bomb); row("1 MB gzip body (1 GiB inflated) to %s" % path, st, t, a.stop())
a = Agent(); t0 = time.monotonic(); res = []
ths = [threading.Thread(target=lambda: res.append(http(a.port, gzip_head("/status"), bomb)[0])) for _ in range(4)]
[x.start() for x in ths]; [x.join() for x in ths]
row("four gzip bombs in parallel", ",".join(sorted(res)), time.monotonic() - t0, a.stop())

# 100 MB bodies, by length and chunked, nine in a row.
block = b"x" * (1 << 20)
a = Agent(); t0 = time.monotonic(); res = []
for i in range(9):
    res.append(http(a.port, b"POST /status HTTP/1.1\r\nHost: a\r\nContent-Length: 104857600\r\n\r\n", block * 8)[0])
row("nine 100 MB bodies by Content-Length", ",".join(sorted(set(res))) + " x9", time.monotonic() - t0, a.stop())
a = Agent(); t0 = time.monotonic(); res = []
chunked = b"".join(b"100000\r\n" + block + b"\r\n" for _ in range(100)) + b"0\r\n\r\n"
for i in range(9):
    res.append(http(a.port, b"POST /nope HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", chunked, limit=30)[0])
row("nine 100 MB chunked bodies", ",".join(sorted(set(res))) + " x9", time.monotonic() - t0, a.stop())

# 100 MB of request headers.
a = Agent()
hdrs = b"".join(b"X-H%07d: %s\r\n" % (i, b"v" * 1000) for i in range(100000))
st, t, _ = http(a.port, b"GET /healthz HTTP/1.1\r\nHost: a\r\n" + hdrs + b"\r\n")
row("100 MB of request headers", st, t, a.stop())

# Slow and idle clients.
a = Agent()
slow = [socket.create_connection(("127.0.0.1", a.port)) for _ in range(8)]
req = b"GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n"
worst = 0.0; answers = set()
for i in range(5):
    for s in slow: s.send(req[i:i + 1])
    st, t, _ = healthz(a.port); worst = max(worst, t); answers.add(st)
    time.sleep(1)
for s in slow: s.close()
row("8 sockets at one byte a second: worst /healthz (5 s)", ",".join(answers), worst, a.stop())
for n in (500, 1000):
    a = Agent()
    idle = [socket.create_connection(("127.0.0.1", a.port)) for _ in range(n)]
    time.sleep(0.2)
    st, t, _ = healthz(a.port)
    for s in idle: s.close()
    row("%d idle connections: a new /healthz" % n, st, t, a.stop())

# Range headers.
a = Agent()
_, _, whole = http(a.port, b"GET /status HTTP/1.1\r\nHost: a\r\n\r\n")
st, t, n = http(a.port, b"GET /status HTTP/1.1\r\nHost: a\r\nRange: bytes=" + b",".join([b"0-"] * 2700) + b"\r\n\r\n")
row("Range with 2700 \"0-\" ranges", "%s, %d bytes (whole: %d)" % (st, n, whole), t, a.stop())
a = Agent()
st, t, n = http(a.port, b"GET /status HTTP/1.1\r\nHost: a\r\nRange: bytes=0-0\r\n\r\n")
row("Range: bytes=0-0", "%s, %d bytes (the whole document)" % (st, n), t, a.stop())

# SIGUSR1 from another process, then SIGTERM.
a = Agent()
os.kill(a.p.pid, signal.SIGUSR1); os.kill(a.p.pid, signal.SIGUSR1)
st, _, _ = healthz(a.port)
t0 = time.monotonic(); a.p.send_signal(signal.SIGTERM); code = a.wait_exit(20)
row("SIGUSR1 twice, then SIGTERM", "healthz %s, exit %s" % (st, code), time.monotonic() - t0, a.stop())

# The configuration file.
def config_row(name, setup):
    a = Agent(setup=setup, wait_listen=False)
    code = a.wait_exit(15)
    t = time.monotonic() - a.t0
    line = a.log().strip().splitlines()[-1] if a.log().strip() else ""
    if code is None: line = "still running after 15 s"
    line = line.replace(a.dir + "/", "")
    row(name, "exit %s: %s" % (code, line[:90]), t, a.stop())
config_row("a FIFO as the configuration", lambda d: os.mkfifo(os.path.join(d, "agent.yaml")))
config_row("/dev/zero as the configuration", lambda d: os.symlink("/dev/zero", os.path.join(d, "agent.yaml")))
config_row("/dev/urandom as the configuration", lambda d: os.symlink("/dev/urandom", os.path.join(d, "agent.yaml")))
def aliases(total):
    def setup(d):
        # Ten levels of ten aliases each: 10^10 nodes once expanded.
        text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n"
        for i in range(1, 10):
            text += "a%d: &a%d [%s]\n" % (i, i, ", ".join(["*a%d" % (i - 1)] * 10))
        text += "#" * max(0, total - len(text)) + "\n"
        open(os.path.join(d, "agent.yaml"), "w").write(text)
    return setup
config_row("2 MB configuration, aliases fanning out to 10^10", aliases(2 << 20))
config_row("same aliases in a 1 KB configuration", aliases(0))
config_row("a 1 MB list (262,000 items)", lambda d: open(os.path.join(d, "agent.yaml"), "w").write("host:\n  process_names:\n" + "  - p\n" * ((1 << 20) // 6 - 10)))
config_row("a 10 MB list", lambda d: open(os.path.join(d, "agent.yaml"), "w").write("host:\n  process_names:\n" + "".join("  - p%d\n" % i for i in range((10 << 20) // 10))))

# The spool.
def spool_row(name, setup, text, limit=15):
    a = Agent(setup=setup, wait_listen=False)
    ok = a.wait_log(text, limit)
    t = time.monotonic() - a.t0
    started = 'msg="api listening"' in a.log()
    sent = a.log().count("platform message")
    dropped = a.log().count("deleted undecodable spool entry")
    row(name, "started: %s; deletions logged: %d; messages sent: %d" % (started, dropped, sent), t, a.stop())
def spool_dir(d):
    os.makedirs(os.path.join(d, "spool"), exist_ok=True); return os.path.join(d, "spool")
spool_row("a spool entry that is a FIFO: log line and delivery",
          lambda d: os.mkfifo(os.path.join(spool_dir(d), "%020d.json" % 1)), "platform message")
spool_row("a spool entry linked to /dev/zero",
          lambda d: os.symlink("/dev/zero", os.path.join(spool_dir(d), "%020d.json" % 1)), "platform message")
spool_row(".sequence linked to /dev/zero",
          lambda d: os.symlink("/dev/zero", os.path.join(spool_dir(d), ".sequence")), "platform message")
def junk(d):
    s = spool_dir(d)
    for i in range(1, 10001):
        open(os.path.join(s, "%020d.json" % i), "w").write("not a message")
a = Agent(setup=junk, wait_listen=False)
spool = os.path.join(a.dir, "spool")
def junk_left():
    left = 0
    for n in os.listdir(spool):
        try:
            left += n.endswith(".json") and open(os.path.join(spool, n), errors="replace").read(13) == "not a message"
        except OSError:
            pass
    return left
end = time.monotonic() + 60
while time.monotonic() < end and junk_left() > 0:
    time.sleep(0.2)
t = time.monotonic() - a.t0
lines = a.log().count("deleted undecodable spool entry")
row("10,000 spool entries that are not messages", "%d logged deletions, %d pruned, %d left" % (lines, 10000 - lines - junk_left(), junk_left()), t, a.stop())
PY
