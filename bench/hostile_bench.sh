#!/usr/bin/env bash
# Replays what a hostile program on the same machine, a hostile platform or
# a broken agent can throw at pylar-agent and pylar-modes (Release builds),
# one fresh program per row, loopback only and bounded in time. Prints per
# row the answer, the time it took and the program's peak resident memory.
#   bench/hostile_bench.sh [section ...]
# Sections: http config spool mqtt state platform refusals factory helper
# modes (all by default). The helper rows run the agent in a mount
# namespace of its own (root and unshare), so the privileged helper's
# socket path under /run can be served from a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYLAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j4 --target pylar-agent pylar-modes >/dev/null
exec python3 - "$BUILD_DIR/cmd/pylar-agent/pylar-agent" "$BUILD_DIR/cmd/pylar-modes/pylar-modes" "$@" <<'PY'
import os, re, select, signal, socket, subprocess, sys, tempfile, threading, time, zlib, shutil

AGENT = os.path.abspath(sys.argv[1])
MODES = os.path.abspath(sys.argv[2])

# Every program started here is killed when the benchmark ends, also when a
# row fails: a stale agent reopens its serial devices by name, and could
# reach a pseudo-terminal another program has been given since.
import atexit
CHILDREN = []
def spawn(argv, **kw):
    p = subprocess.Popen(argv, **kw)
    CHILDREN.append(p)
    return p
@atexit.register
def kill_children():
    for p in CHILDREN:
        if p.poll() is None:
            try:
                p.kill()
            except OSError:
                pass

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
        elif callable(config):
            config = config(self.dir, self.port)
        cfg = os.path.join(self.dir, "agent.yaml")
        if setup: setup(self.dir)
        if not os.path.exists(cfg) and not os.path.islink(cfg):
            open(cfg, "w").write(config)
        self.out = open(os.path.join(self.dir, "out.log"), "w+")
        self.args = [AGENT, "-config", cfg] if args is None else [AGENT] + args
        self.peak = 0.0
        self.start(wait_listen)
    def start(self, wait_listen=True):
        """Starts the agent, or starts it again in the same directory."""
        self.out.seek(0); self.out.truncate()
        self.t0 = time.monotonic()
        self.p = spawn(self.args, cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT)
        self.rusage = None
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
            if self.p.returncode is not None:
                self.rusage = self.rusage or True; return self.p.returncode
            try:
                pid, status, ru = os.wait4(self.p.pid, os.WNOHANG)
            except ChildProcessError:
                self.p.poll(); continue
            if pid:
                self.rusage = ru; self.p.returncode = os.waitstatus_to_exitcode(status)
                return self.p.returncode
            time.sleep(0.005)
        return None
    def terminate(self, limit=20):
        """SIGTERM, keeping the directory; how it ended and the seconds it took."""
        self.sample()
        t0 = time.monotonic()
        if self.rusage is None and self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            if self.wait_exit(limit) is None:
                self.p.kill(); self.wait_exit(5)
                return "still running after %d s, killed" % limit, time.monotonic() - t0
        self.wait_exit(1)
        code = self.p.returncode
        text = "signal %s" % signal.Signals(-code).name if code < 0 else "exit %d" % code
        return text, time.monotonic() - t0
    def stop(self):
        self.terminate()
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
    return http(port, b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", limit=limit)

rows = []
def row(name, answer, seconds, peak_mb):
    rows.append((name, answer, seconds, peak_mb))
    print("%-56s | %-70s | %8.3f s | %6.1f MB" % (name, answer, seconds, peak_mb), flush=True)

print("%-56s | %-70s | %10s | %9s" % ("what was tried", "answer", "time", "peak RSS"))

def http_limits():
    """Request bodies, headers, slow clients, ranges, signals."""
    # Gzip bombs: 1 MB on the wire, 1 GiB inflated.
    comp = zlib.compressobj(9, zlib.DEFLATED, 16 + 15)
    zeros = bytes(1 << 20)
    bomb = b"".join(comp.compress(zeros) for _ in range(1024)) + comp.flush()
    def gzip_head(path):
        return ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % (path, len(bomb))).encode()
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
        res.append(http(a.port, b"POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\n\r\n", block * 8)[0])
    row("nine 100 MB bodies by Content-Length", ",".join(sorted(set(res))) + " x9", time.monotonic() - t0, a.stop())
    a = Agent(); t0 = time.monotonic(); res = []
    chunked = b"".join(b"100000\r\n" + block + b"\r\n" for _ in range(100)) + b"0\r\n\r\n"
    for i in range(9):
        res.append(http(a.port, b"POST /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", chunked, limit=30)[0])
    row("nine 100 MB chunked bodies", ",".join(sorted(set(res))) + " x9", time.monotonic() - t0, a.stop())

    # 100 MB of request headers.
    a = Agent()
    hdrs = b"".join(b"X-H%07d: %s\r\n" % (i, b"v" * 1000) for i in range(100000))
    st, t, _ = http(a.port, b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + hdrs + b"\r\n")
    row("100 MB of request headers", st, t, a.stop())

    # Slow and idle clients.
    a = Agent()
    slow = [socket.create_connection(("127.0.0.1", a.port)) for _ in range(8)]
    req = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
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
    _, _, whole = http(a.port, b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    st, t, n = http(a.port, b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + b",".join([b"0-"] * 2700) + b"\r\n\r\n")
    row("Range with 2700 \"0-\" ranges", "%s, %d bytes (whole: %d)" % (st, n, whole), t, a.stop())
    a = Agent()
    st, t, n = http(a.port, b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-0\r\n\r\n")
    row("Range: bytes=0-0", "%s, %d bytes (the whole document)" % (st, n), t, a.stop())

    # SIGUSR1 from another process, then SIGTERM.
    a = Agent()
    os.kill(a.p.pid, signal.SIGUSR1); os.kill(a.p.pid, signal.SIGUSR1)
    st, _, _ = healthz(a.port)
    t0 = time.monotonic(); a.p.send_signal(signal.SIGTERM); code = a.wait_exit(20)
    row("SIGUSR1 twice, then SIGTERM", "healthz %s, exit %s" % (st, code), time.monotonic() - t0, a.stop())

def config_files():
    """Hostile configuration files."""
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

def spool_files():
    """Hostile spool entries."""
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

# ---------------------------------------------------------------------------
# Platform commands and answers, state and capture files, the modes API and
# its agent answers.

def wait_for(pred, limit, step=0.02):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred(): return True
        time.sleep(step)
    return pred()

def rfc3339(seconds_from_now):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + seconds_from_now))

def reachable(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close(); return True
    except OSError:
        return False

class Broker:
    """mosquitto on a free loopback port, persisting to a fresh directory."""
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pylar-hostile-broker-")
        self.port = free_port()
        conf = os.path.join(self.dir, "mosquitto.conf")
        open(conf, "w").write("listener %d 127.0.0.1\nallow_anonymous true\npersistence true\n"
                              "persistence_location %s/\n" % (self.port, self.dir))
        self.p = spawn(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: reachable(self.port), 5):
            raise RuntimeError("mosquitto did not start")
        # Everything the agent publishes, as the platform would see it.
        self.seen = os.path.join(self.dir, "seen")
        self.sub = spawn(["mosquitto_sub", "-p", str(self.port), "-t", "fleet/+/command-results", "-v"],
                                    stdout=open(self.seen, "w"), stderr=subprocess.DEVNULL)
    def result_for(self, cid):
        """The reported result of command `cid`, or None."""
        for line in open(self.seen, errors="replace"):
            if '"%s"' % cid in line:
                m = re.search(r'"(code|status)":"([A-Z_a-z]+)"', line)
                return m.group(2) if m else line[:60]
        return None
    def publish(self, topic, payload):
        f = os.path.join(self.dir, "payload")
        open(f, "wb").write(payload)
        subprocess.run(["mosquitto_pub", "-p", str(self.port), "-q", "1", "-t", topic, "-f", f], check=True, timeout=120)
    def stop(self):
        self.sub.terminate(); self.sub.wait(10)
        self.p.terminate(); self.p.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)

def mqtt_agent(broker, setup=None, wait_listen=True):
    def config(d, port):
        return ("api:\n  listen: 127.0.0.1:%d\nhost:\n  enabled: false\nplatform:\n  transport: mqtt\n"
                "  device_id: dev-1\n  spool_dir: %s/spool\n  mqtt:\n    broker_url: mqtt://127.0.0.1:%d\n"
                "    client_id: agent-1\n    username: u\n    password: p\n    topic_root: fleet\n"
                "  remote_operations:\n    enabled: true\n    artifacts_dir: %s/ops\n" % (port, d, broker.port, d))
    def prepare(d):
        os.makedirs(os.path.join(d, "ops"), exist_ok=True)
        if setup: setup(d)
    return Agent(config=config, setup=prepare, wait_listen=wait_listen)

def deep_object(depth): return '{"a":' * depth + "1" + "}" * depth
def deep_array(depth): return "[" * depth + "]" * depth
def config_command(cid, config_json):
    return ('{"id":"%s","type":"configuration/v1","lease_expires_at":"%s","parameters":{"config_revision":2,'
            '"config":%s}}' % (cid, rfc3339(300), config_json)).encode()

def running_for(a, seconds):
    """True when the agent is still running after `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        a.sample()
        if a.p.poll() is not None: return False
        time.sleep(0.05)
    return True

def state_size(a):
    p = os.path.join(a.dir, "ops", "configuration-state.json")
    return os.path.getsize(p) if os.path.exists(p) else 0

def mqtt_command_row(name, cid, payload, settle=10.0):
    broker = Broker()
    a = mqtt_agent(broker)
    t0 = time.monotonic()
    broker.publish("fleet/dev-1/commands", payload)
    # Until the agent has reported the command, or has had `settle` seconds.
    end = time.monotonic() + settle
    while time.monotonic() < end and a.p.poll() is None and broker.result_for(cid) is None:
        a.sample(); time.sleep(0.05)
    result = broker.result_for(cid) or "none"
    first = "running" if running_for(a, 1) else a.terminate()[0]
    longest = max((len(l) for l in a.log().splitlines()), default=0)
    size = state_size(a)
    a.terminate()
    a.start(wait_listen=False)
    again = "running" if a.wait_log('msg="api listening"', 10) and running_for(a, 2) else a.terminate()[0]
    row(name, "%s, result %s; after a restart: %s; state %d B; longest log line %d B" % (first, result, again, size, longest),
        time.monotonic() - t0, a.stop())
    broker.stop()

def mqtt_commands():
    """Deep and large commands over MQTT, then a restart."""
    mqtt_command_row("config/v1 over MQTT nesting 100,000 objects", "deep-1", config_command("deep-1", '{"brightness":' + deep_object(100000) + "}"))
    mqtt_command_row("config/v1 over MQTT nesting 100,000 arrays", "deep-2", config_command("deep-2", '{"fan_control":' + deep_array(100000) + "}"))
    mqtt_command_row("config/v1 over MQTT, 20 KB of nesting", "deep-3", config_command("deep-3", '{"x":' + deep_object(3400) + "}"))
    mqtt_command_row("config/v1 over MQTT, a 70 KB desired configuration", "wide-1", config_command("wide-1", '{"x":{"note":"' + "y" * 70000 + '"}}'))
    mqtt_command_row("a 10 MB command over MQTT", "big-1", config_command("big-1", '{"x":"' + "y" * (10 << 20) + '"}'))
    mqtt_command_row("a 100 MB command over MQTT", "big-2", config_command("big-2", '{"x":"' + "y" * (100 << 20) + '"}'),
                     settle=5)

def ops(d, name): return os.path.join(d, "ops", name)

def file_row(name, setup):
    """A planted state or capture file: does start-up go on, is the file
    moved aside, does SIGTERM end the agent at once."""
    broker = Broker()
    a = mqtt_agent(broker, setup=setup, wait_listen=False)
    started = a.wait_log('msg="api listening"', 15)
    aside = a.wait_log("moved aside", 5) if started else False
    how, took = a.terminate()
    row(name, "started: %s; moved aside: %s; SIGTERM: %s in %.2f s" % (started, aside, how, took),
        time.monotonic() - a.t0, a.stop())
    broker.stop()

def pending_capture(picture):
    def setup(d):
        open(ops(d, "pending.json"), "w").write(
            '{"command":{"id":"c","type":"camera-screenshot/v1","parameters":{"camera_id":"front"}},'
            '"display":0,"width":1,"height":1,"captured_at":"2026-05-01T12:00:00Z","uploaded":false,'
            '"camera_id":"front"}')
        picture(ops(d, "pending.png"))
    return setup
def sized(size):
    def make(p):
        with open(p, "wb") as f: f.truncate(size)
    return make

def state_files():
    """Planted remote-operation state and capture files."""
    file_row("the remote-configuration state file a FIFO", lambda d: os.mkfifo(ops(d, "configuration-state.json")))
    file_row("pending.json a FIFO", lambda d: os.mkfifo(ops(d, "pending.json")))
    file_row("the remote-configuration state file linked to /dev/zero",
             lambda d: os.symlink("/dev/zero", ops(d, "configuration-state.json")))
    file_row("a 1 GiB remote-configuration state file", lambda d: sized(1 << 30)(ops(d, "configuration-state.json")))
    file_row("pending.png linked to /dev/zero", pending_capture(lambda p: os.symlink("/dev/zero", p)))
    file_row("an 800 MiB pending.png", pending_capture(sized(800 << 20)))

# A platform of our own on loopback for the REST remote operations: claims
# come from a script, completions and failures are recorded.
import http.server as httpserver

class Platform:
    def __init__(self):
        self.claims = []          # answers still to give: (status, headers, body)
        self.idle = (204, {"Retry-After": "30"}, b"")
        self.complete = (204, {}, b"")
        self.requests = []
        self.lock = threading.Lock()
        outer = self
        class H(httpserver.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            def log_message(self, *a): pass
            def answer(self, st, headers, body):
                self.send_response(st)
                for k, v in headers.items(): self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers(); self.wfile.write(body)
            def body(self):
                n = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(n) if n else b""
            def do_POST(self):
                b = self.body()
                with outer.lock:
                    outer.requests.append((self.command, self.path, b))
                    if self.path.endswith("/claim"):
                        a = outer.claims.pop(0) if outer.claims else outer.idle
                    elif self.path.endswith("/complete"):
                        a = outer.complete
                    else:
                        a = (204, {}, b"")
                self.answer(*a)
            def do_PUT(self):
                b = self.body()
                with outer.lock: outer.requests.append((self.command, self.path, b))
                self.answer(200, {}, b"")
        self.server = httpserver.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
    def url(self, path=""): return "http://127.0.0.1:%d%s" % (self.port, path)
    def count(self, suffix):
        with self.lock: return sum(1 for r in self.requests if r[1].split("?")[0].endswith(suffix))
    def stop(self): self.server.shutdown(); self.server.server_close()

def rest_agent(platform, extra="", setup=None):
    """`extra` is more of the remote_operations section; DIR in it stands for
    the agent's directory."""
    def config(d, port):
        return ("api:\n  listen: 127.0.0.1:%d\nhost:\n  enabled: false\nplatform:\n  transport: https\n"
                "  url: %s\n  device_id: dev-1\n  token: t0ken\n  spool_dir: %s/spool\n"
                "  remote_operations:\n    enabled: true\n    url: %s\n    poll_interval: 1s\n"
                "    artifacts_dir: %s/ops\n%s" % (port, platform.url("/v1/ingest"), d, platform.url("/"), d,
                                                extra.replace("DIR", d)))
    return Agent(config=config, setup=setup)

def claim(body):
    return (200, {"Content-Type": "application/json"}, body.encode())

def platform_answers():
    """Platform answers: a completion refusal quoting the upload URL, Retry-After, far leases."""
    # A completion refused with 500 and a large body that quotes the upload URL.
    PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000020000000108020000007b40e8dd0000000d4944415478"
                        "9c63f8cf0004ff010700" "01ffe2239e590000000049454e44ae426082")
    platform = Platform()
    secret_path = "/bucket/cam.png?X-Amz-Signature=s3cr3tsig"
    platform.claims.append(claim(
        '{"id":"cam-1","type":"camera-screenshot/v1","expires_at":"%s","lease_expires_at":"%s",'
        '"parameters":{"camera_id":"front","format":"png"},"upload":{"method":"PUT","url":"%s",'
        '"headers":{"content-type":"image/png"},"max_bytes":100000,"expires_at":"%s"}}'
        % (rfc3339(600), rfc3339(300), platform.url(secret_path), rfc3339(300))))
    platform.complete = (500, {"Content-Type": "text/plain"}, ("upload at %s failed; " % platform.url(secret_path)).encode() * 800)
    def fake_ffmpeg(d):
        open(os.path.join(d, "still.png"), "wb").write(PNG)
        open(os.path.join(d, "ffmpeg"), "w").write("#!/bin/sh\ncat %s/still.png\n" % d)
        os.chmod(os.path.join(d, "ffmpeg"), 0o755)
    a = rest_agent(platform, "    camera:\n      enabled: true\n      device: /dev/video-test\n      warmup_frames: 0\n"
                             "      timeout: 5s\n      ffmpeg_path: DIR/ffmpeg\n", setup=fake_ffmpeg)
    t0 = time.monotonic()
    wait_for(lambda: platform.count("/complete") >= 1, 15)
    start_log = len(a.log())
    time.sleep(10)
    log = a.log()
    row("completion answered 500 with 64 KB quoting the upload URL",
        "completions %d; URL in log %d times; log grew %d B in 10 s; longest line %d B" %
        (platform.count("/complete"), log.count("s3cr3tsig"), len(log) - start_log,
         max(len(l) for l in log.splitlines())), time.monotonic() - t0, a.stop())
    platform.stop()

    # Retry-After values a duration cannot hold.
    # The jitter decides whether the first overflows, so four agents each.
    for value in ["9223372036", "99999999999999999999"]:
        counts, peak, t0 = [], 0.0, time.monotonic()
        for _ in range(4):
            platform = Platform()
            platform.idle = (204, {"Retry-After": value}, b"")
            a = rest_agent(platform)
            time.sleep(2)
            counts.append(platform.count("/claim"))
            peak = max(peak, a.stop())
            platform.stop()
        row("Retry-After: %s on a claim, four agents" % value, "claims in 2 s: %s" % counts, time.monotonic() - t0, peak)

    # A lease and an expiry after 2262-04-11, the end of a nanosecond clock.
    platform = Platform()
    platform.claims.append(claim('{"id":"far-1","type":"system-action/v1","expires_at":"9999-12-31T00:00:00Z",'
                                 '"lease_expires_at":"9999-12-31T00:00:00Z","parameters":{"action":"reboot"}}'))
    a = rest_agent(platform)
    t0 = time.monotonic()
    wait_for(lambda: platform.count("far-1/failure") + platform.count("far-1/complete") > 0, 10)
    row("a lease and an expiry of 9999-12-31T00:00:00Z", "reported: failure %d, complete %d" %
        (platform.count("far-1/failure"), platform.count("far-1/complete")), time.monotonic() - t0, a.stop())
    platform.stop()

import http.client as httpclient
def whole_request(port, method, path, body=None, headers=None):
    """Python's http.client: the whole request is written before the answer is read."""
    t0 = time.monotonic()
    c = httpclient.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        c.request(method, path, body=body, headers=headers or {})
        status = str(c.getresponse().status)
    except OSError as e:
        status = "%s: %s" % (type(e).__name__, e.strerror)
    finally:
        c.close()
    return status, time.monotonic() - t0

def whole_requests():
    """Refusals read by a client that writes its whole request first."""
    a = Agent()
    st, t = whole_request(a.port, "POST", "/status", body=b"x" * (20 << 20))
    row("a 20 MB body from a client that writes it whole first", st, t, a.stop())
    a = Agent()
    st, t = whole_request(a.port, "GET", "/healthz", headers={"X-H%06d" % i: "v" * 1000 for i in range(2000)})
    row("2 MB of headers from a client that writes them whole first", st, t, a.stop())

# The factory modes: a serial MC300 and a relay board on pseudo-terminals
# that never answer, which is all start-up needs.
import pty
def factory_agent(setup=None, wrap=None, wait_listen=True):
    mc_master, mc_slave = pty.openpty()
    relay_master, relay_slave = pty.openpty()
    nova_master, nova_slave = pty.openpty()
    def config(d, port):
        return ("api:\n  listen: 127.0.0.1:%d\nhost:\n  enabled: false\n"
                "mc300:\n  mode: serial\n  port: %s\n  timeout: 200ms\n"
                "relay_board:\n  enabled: true\n  port: %s\n  address: 1\n  timeout: 100ms\n"
                "  aging:\n    enabled: true\n"
                "novastar:\n  enabled: true\n  timeout: 100ms\n  expected_controllers: 1\n  controllers:\n"
                "    - id: nova-1\n      model: mctrl300\n      port: %s\n"
                "platform:\n  spool_dir: spool\n  remote_operations:\n    camera:\n      enabled: true\n"
                "      device: /dev/video-none\n"
                "manufacturing_test:\n  enabled: true\n  profile: %s/profile.yaml\n  state_dir: %s/mt\n"
                "  commissioning_status: %s/commissioning.json\n"
                % (port, os.ttyname(mc_slave), os.ttyname(relay_slave), os.ttyname(nova_slave), d, d, d))
    def prepare(d):
        os.makedirs(os.path.join(d, "mt"), exist_ok=True)
        open(os.path.join(d, "commissioning.json"), "w").write("{}\n")
        if setup: setup(d)
    a = Agent(config=config, setup=prepare, wait_listen=False,
              args=None if wrap is None else wrap)
    a.ptys = (mc_master, mc_slave, relay_master, relay_slave, nova_master, nova_slave)
    if wait_listen and not a.wait_log('msg="api listening"', 15):
        raise RuntimeError("agent did not start: " + a.log())
    return a
def close_ptys(a):
    for fd in a.ptys: os.close(fd)

def factory_file_row(name, setup):
    a = factory_agent(setup=setup, wait_listen=False)
    started = a.wait_log('msg="api listening"', 15)
    how, took = a.terminate()
    row(name, "started: %s; SIGTERM: %s in %.2f s" % (started, how, took), time.monotonic() - a.t0, a.stop())
    close_ptys(a)
def factory_files():
    """Planted manufacturing-test state files."""
    factory_file_row("the manufacturing state.json a FIFO", lambda d: os.mkfifo(os.path.join(d, "mt", "state.json")))
    factory_file_row("the manufacturing state.json linked to /dev/zero",
                     lambda d: os.symlink("/dev/zero", os.path.join(d, "mt", "state.json")))

# A privileged helper that accepts and never answers. Its socket has a fixed
# path under /run; the agent runs in a mount namespace of its own where a
# temporary directory stands in for /run, so the real one is never touched.
def silent_helper(run_dir):
    os.makedirs(os.path.join(run_dir, "pylar-privileged"), exist_ok=True)
    srv = socket.socket(socket.AF_UNIX)
    srv.bind(os.path.join(run_dir, "pylar-privileged", "helper.sock")); srv.listen(64)
    held = []
    def serve():
        while True:
            try:
                c, _ = srv.accept(); held.append(c)
            except OSError:
                return
    threading.Thread(target=serve, daemon=True).start()
    return srv, held

def timed(port, head, body=b""):
    st, t, _ = http(port, head, body, limit=20)
    return st, t

def stuck_helper():
    """A privileged helper that never answers, and concurrent camera resets."""
    if shutil.which("unshare") and os.geteuid() == 0:
        run_dir = tempfile.mkdtemp(prefix="pylar-hostile-run-")
        srv, held = silent_helper(run_dir)
        cfg_holder = {}
        def wrapped(d):
            cfg_holder["d"] = d
        a = factory_agent(setup=wrapped, wait_listen=False,
                          wrap=None)
        # Started again inside the namespace, with the stand-in /run.
        a.p.kill(); a.p.wait()
        a.args = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                  'mount --bind "$1" /run && exec "$2" -config "$3"', "sh", run_dir, AGENT,
                  os.path.join(a.dir, "agent.yaml")]
        a.start(wait_listen=True)
        t0 = time.monotonic()
        res = []
        resets = [threading.Thread(target=lambda: res.append(
            timed(a.port, b"POST /diagnostics/camera/reset HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")))
            for _ in range(6)]
        [x.start() for x in resets]
        time.sleep(0.5)
        st1, t1 = timed(a.port, b"GET /manufacturing-test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        body = b'{"door_open": false}'
        st2, t2 = timed(a.port, b"POST /aging/relay-board HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        b"Content-Length: %d\r\n\r\n" % len(body), body)
        row("helper never answers, 6 camera resets: GET /manufacturing-test", "%s in %.3f s" % (st1, t1), t1, a.peak)
        row("helper never answers, 6 camera resets: POST /aging/relay-board", "%s in %.3f s" % (st2, t2), t2, a.peak)
        early = sorted("%s in %.3f s" % r for r in res)
        how, took = a.terminate()
        [x.join(25) for x in resets]
        late = sorted("%s in %.2f s" % r for r in res[len(early):])
        row("the six camera resets", "before SIGTERM: %s; at SIGTERM (%s in %.2f s): %s" %
            (", ".join(early), how, took, ", ".join(late)), time.monotonic() - t0, a.stop())
        close_ptys(a)
        srv.close(); [c.close() for c in held]
        shutil.rmtree(run_dir, ignore_errors=True)
    else:
        row("helper never answers, 6 camera resets", "skipped: needs root and unshare", 0, 0)

# pylar-modes against an agent of our own on loopback.
STATUS = (b'{"mc300":{"healthy":true},"novastar":{"controllers":[]},"carrier":{"serial":"12345678",'
          b'"serial_valid":true},"relay_board":{"healthy":true},"host":{},"camera":{"enabled":false}}')

class FakeAgent:
    """Answers as the agent does, except where `how` makes it hostile:
    "endless" /status, "big" (25 MB) /status, "refuse" a test start with
    64 MB, "hang" every request."""
    def __init__(self, how=None):
        outer = self
        self.how = how
        self.release = threading.Event()
        class H(httpserver.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            def log_message(self, *a): pass
            def answer(self, st, body):
                self.send_response(st)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers(); self.wfile.write(body)
            def handle_one(self):
                n = int(self.headers.get("Content-Length") or 0)
                if n: self.rfile.read(n)
                path = self.path.split("?")[0]
                try:
                    if outer.how == "hang":
                        outer.release.wait(60); return
                    if path == "/status" and outer.how == "endless":
                        self.send_response(200)
                        self.send_header("Content-Type", "application/json")
                        self.send_header("Transfer-Encoding", "chunked"); self.end_headers()
                        self.wfile.write(b"1\r\n{\r\n")
                        chunk = b'"k":"' + b"v" * 65000 + b'",'
                        while not outer.release.is_set():
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                        return
                    if path == "/status" and outer.how == "big":
                        return self.answer(200, STATUS[:-1] + b',"x":"' + b"v" * (25 << 20) + b'"}')
                    if path == "/status": return self.answer(200, STATUS)
                    if path == "/manufacturing-test/start" and outer.how == "refuse":
                        return self.answer(409, b'{"error":"' + b"e" * (64 << 20) + b'"}')
                    if path == "/manufacturing-test":
                        return self.answer(200, b'{"running":false,"phase":"idle","rows":[]}')
                    return self.answer(200, b'{"accepted":true}')
                except OSError:
                    return
            do_GET = handle_one
            do_POST = handle_one
        self.server = httpserver.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
    def stop(self):
        self.release.set(); self.server.shutdown(); self.server.server_close()

class Modes:
    """pylar-modes in a fresh run directory, beside `agent`; peak memory as
    for the agent."""
    def __init__(self, agent, setup=None):
        self.dir = tempfile.mkdtemp(prefix="pylar-hostile-modes-")
        self.run = os.path.join(self.dir, "run"); os.makedirs(self.run)
        if setup: setup(self.run)
        self.port = free_port()
        self.out = open(os.path.join(self.dir, "out.log"), "w+")
        self.p = spawn([MODES, "-agent", "http://127.0.0.1:%d" % agent.port, "-run-dir", self.run,
                                   "-mpv-socket", os.path.join(self.run, "mpv.sock"),
                                   "-playlist", os.path.join(self.run, "playlist.txt"),
                                   "-listen", "127.0.0.1:%d" % self.port],
                                  cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT)
        self.peak = 0.0
        if not wait_for(lambda: self.sample() or reachable(self.port), 10):
            raise RuntimeError("pylar-modes did not start: " + self.log())
    def sample(self):
        if self.p.poll() is None: self.peak = max(self.peak, hwm_mb(self.p.pid))
        return False
    def log(self):
        self.out.flush(); return open(self.out.name, errors="replace").read()
    def request(self, method, path, limit=20):
        """(status, seconds, body bytes)."""
        self.sample()
        head = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n" % (method, path)).encode()
        return http(self.port, head, limit=limit)
    def stop(self):
        self.sample()
        self.p.terminate()
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill(); self.p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
        return self.peak

def modes_rows():
    """pylar-modes against a hostile agent, slow clients and planted links."""
    for how, name in [("endless", "an agent whose /status never ends"), ("big", "a 25 MB agent /status")]:
        agent = FakeAgent(how)
        m = Modes(agent)
        t0 = time.monotonic()
        m.request("POST", "/mode/aging")
        # The failure is shown on the screen: AGENT UNAVAILABLE with its detail.
        def shown():
            m.sample()
            for n in os.listdir(m.run):
                if n.endswith(".svg") and "MiB" in open(os.path.join(m.run, n), errors="replace").read():
                    return True
            return False
        ok = wait_for(shown, 10)
        end = time.monotonic() + 3
        while time.monotonic() < end: m.sample(); time.sleep(0.1)
        st, t, _ = m.request("GET", "/state")
        row("pylar-modes: " + name, "\"larger than 1 MiB\" on screen: %s; GET /state %s in %.3f s" %
            (ok, st, t), time.monotonic() - t0, m.stop())
        agent.stop()
    agent = FakeAgent("refuse")
    m = Modes(agent)
    st, t, n = m.request("POST", "/mode/testing", limit=60)
    longest = max((len(l) for l in m.log().splitlines()), default=0)
    row("pylar-modes: a 64 MB refusal of a test start", "%s, %d B body; longest log line %d B" % (st, n, longest),
        t, m.stop())
    agent.stop()

    # 300 connections sending a byte every 3 s; a new GET /state meanwhile.
    agent = FakeAgent()
    m = Modes(agent)
    slow = [socket.create_connection(("127.0.0.1", m.port)) for _ in range(300)]
    req = b"GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    worst, answers, t0 = 0.0, set(), time.monotonic()
    for i in range(5):
        for s in slow:
            try: s.send(req[i:i + 1])
            except OSError: pass
        for _ in range(3):
            st, t, _ = m.request("GET", "/state"); worst = max(worst, t); answers.add(st)
            time.sleep(1)
    for s in slow: s.close()
    row("pylar-modes: 300 connections at a byte every 3 s: worst GET /state (15 s)", ",".join(sorted(answers)),
        worst, m.stop())
    agent.stop()

    # A hanging agent and 12 POST /mode/testing waiting on it.
    agent = FakeAgent("hang")
    m = Modes(agent)
    waiting = [threading.Thread(target=lambda: m.request("POST", "/mode/testing", limit=30)) for _ in range(12)]
    [x.start() for x in waiting]
    time.sleep(1)
    worst, answers = 0.0, set()
    for _ in range(5):
        st, t, _ = m.request("GET", "/state"); worst = max(worst, t); answers.add(st); time.sleep(0.5)
    row("pylar-modes: hanging agent, 12 POST /mode/testing: worst GET /state", ",".join(sorted(answers)), worst,
        m.peak)
    agent.release.set()
    [x.join(30) for x in waiting]
    m.stop(); agent.stop()

    # Links planted in the run directory.
    outside = tempfile.mkdtemp(prefix="pylar-hostile-outside-")
    names = ["mode-1.svg", "screen.claimed", "mode-1.png.tmp"]
    def plant(run):
        for n in names:
            open(os.path.join(outside, n), "w").write("keep")
            os.symlink(os.path.join(outside, n), os.path.join(run, n))
    agent = FakeAgent()
    m = Modes(agent, setup=plant)
    t0 = time.monotonic()
    m.request("POST", "/mode/aging")
    wait_for(lambda: any(not os.path.islink(os.path.join(m.run, n)) for n in names), 10)
    time.sleep(1)
    kept = sum(open(os.path.join(outside, n), "rb").read() == b"keep" for n in names)
    row("pylar-modes: links planted in the run directory", "link targets untouched: %d of 3" % kept,
        time.monotonic() - t0, m.stop())
    agent.stop()
    shutil.rmtree(outside, ignore_errors=True)

SECTIONS = [("http", http_limits), ("config", config_files), ("spool", spool_files),
            ("mqtt", mqtt_commands), ("state", state_files), ("platform", platform_answers),
            ("refusals", whole_requests), ("factory", factory_files), ("helper", stuck_helper),
            ("modes", modes_rows)]
wanted = sys.argv[3:]
unknown = [w for w in wanted if w not in dict(SECTIONS)]
if unknown:
    sys.exit("unknown section %s; sections: %s" % (", ".join(unknown), " ".join(n for n, _ in SECTIONS)))
for name, run in SECTIONS:
    if not wanted or name in wanted:
        run()
PY
