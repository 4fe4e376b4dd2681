"""The local servers that bench/run measures against, all on 127.0.0.1, each started as
a child process that the caller stops: nginx (plain and TLS sites from one generated
configuration), the latency proxy, pure-ftpd, vsftpd and pyftpdlib. Also the run's certificate
files and the FTP tree."""

import os
import pwd
import socket
import subprocess
import tempfile
import time

# Debian's interpreter: it is the one that has python3-pyftpdlib.
SYSTEM_PYTHON = "/usr/bin/python3"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{process.args[0]} ended with status {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port} after {seconds} s")


class Children:
    """The processes started for the run; stop_all() ends each, newest first."""

    def __init__(self):
        self._processes = []

    def start(self, command, log_path, port=None):
        log = open(log_path, "wb")
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
        log.close()
        self._processes.append(process)
        if port:
            wait_for_port(port, process)
        return process

    def stop_all(self):
        while self._processes:
            process = self._processes.pop()
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def make_tls_files(work):
    """A CA and a server certificate for 127.0.0.1 (IP SAN), made for this run.
    Returns (ca_file, certificate, key)."""
    ca_key, ca = f"{work}/ca.key", f"{work}/ca.pem"
    key, csr, cert = f"{work}/server.key", f"{work}/server.csr", f"{work}/server.pem"
    ext = f"{work}/server.ext"
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Quorvel bench CA",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", csr, "-subj", "/CN=127.0.0.1"], **quiet)
    with open(ext, "w") as out:
        out.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                  "basicConstraints=CA:FALSE\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext], **quiet)
    return ca, cert, key


class Nginx:
    """One nginx, one worker, one server block per site. Every request is logged as
    'PORT STATUS SESSION_REUSED PROTOCOL "REQUEST"' in one access log; a run's requests are the
    lines added while it ran."""

    def __init__(self, work):
        self.work = work
        self.access_log = f"{work}/access.log"
        self._servers = []
        self._ports = []

    def add_site(self, root, tls_files=None, relative_redirects=False):
        port = free_port()
        lines = [f"listen 127.0.0.1:{port}{' ssl' if tls_files else ''};", f"root {root};"]
        if tls_files:
            _, cert, key = tls_files
            # As a current production site would: TLS 1.3 (nginx 1.22 offers at most 1.2
            # unless told), and a session cache beside the tickets it sends by default.
            lines += [f"ssl_certificate {cert};", f"ssl_certificate_key {key};",
                      "ssl_protocols TLSv1.2 TLSv1.3;",
                      "ssl_session_cache shared:SSL:10m;", "ssl_session_timeout 10m;"]
        if relative_redirects:
            # Behind a forwarder, nginx's own port must not leak into a redirect.
            lines.append("absolute_redirect off;")
        self._servers.append("  server {\n" + "".join(f"    {l}\n" for l in lines) + "  }\n")
        self._ports.append(port)
        return port

    def start(self, children):
        w = self.work
        config = f"""worker_processes 1;
pid {w}/nginx.pid;
error_log {w}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  include /etc/nginx/mime.types;
  log_format bench '$server_port $status $ssl_session_reused $ssl_protocol "$request"';
  access_log {self.access_log} bench;
  client_body_temp_path {w}/nginx-body;
  proxy_temp_path {w}/nginx-proxy;
  fastcgi_temp_path {w}/nginx-fastcgi;
  uwsgi_temp_path {w}/nginx-uwsgi;
  scgi_temp_path {w}/nginx-scgi;
{''.join(self._servers)}}}
"""
        with open(f"{w}/nginx.conf", "w") as out:
            out.write(config)
        open(self.access_log, "w").close()
        process = children.start(["nginx", "-e", f"{w}/nginx-error.log", "-c", f"{w}/nginx.conf",
                                  "-g", "daemon off;"], f"{w}/nginx.out")
        for port in self._ports:
            wait_for_port(port, process)

    def log_size(self):
        return os.path.getsize(self.access_log)

    def lines_since(self, offset):
        """The access log's lines written after `offset` (a log_size() value). nginx
        writes a line once the response has gone out, which can be just after the client
        has read it and ended, so this waits a moment first."""
        time.sleep(0.05)
        with open(self.access_log, "rb") as log:
            log.seek(offset)
            return log.read().decode("utf-8", "replace").splitlines()


def make_ftp_tree(work, directories):
    """A tree of `directories` directories (tops of 49 subdirectories each), ten empty
    files in each, in the home of the system account "ftp" that pure-ftpd serves to
    anonymous users (created as FTP server packages do when it is missing). Returns the
    tree's path and its path as pure-ftpd names it."""
    try:
        home = pwd.getpwnam("ftp").pw_dir
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/srv/ftp",
                        "--shell", "/usr/sbin/nologin", "ftp"], check=True)
        home = pwd.getpwnam("ftp").pw_dir
    os.makedirs(home, exist_ok=True)
    tree = tempfile.mkdtemp(prefix="quorvel-bench.", dir=home)
    relative = []
    for t in range(directories // 50):
        top = f"dir{t:02d}"
        for path in [top] + [f"{top}/sub{s:02d}" for s in range(49)]:
            os.makedirs(os.path.join(tree, path))
            relative.append(path)
            for f in range(10):
                open(os.path.join(tree, path, f"file{f}.dat"), "w").close()
    subprocess.run(["chmod", "-R", "a+rX", tree], check=True)
    os.chmod(tree, 0o755)
    return tree, "/" + os.path.basename(tree), relative


def start_pure_ftpd(children, work):
    port = free_port()
    children.start(["pure-ftpd", "-S", f"127.0.0.1,{port}", "-e", "-i", "-H", "-f", "none",
                    "-c", "50", "-C", "50"], f"{work}/pure-ftpd.out", port)
    return port


def start_pyftpdlib(children, work, tree):
    port = free_port()
    children.start([SYSTEM_PYTHON, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(port),
                    "-d", tree], f"{work}/pyftpdlib.out", port)
    return port


def start_latency_proxy(children, work, binary, target_port, round_trip_ms=20, ftp=False):
    port = free_port()
    children.start([binary, *(["--ftp"] if ftp else []), str(port), str(target_port),
                    str(round_trip_ms)], f"{work}/latency_proxy-{port}.out", port)
    return port


def start_vsftpd(children, work, cache):
    """vsftpd as an ordinary process, from Debian's package unpacked into `cache` (the
    FTP server packages conflict with one another, and pure-ftpd is the one installed):
    anonymous, read-only, passive mode, and run as the user that starts it
    (run_as_launching_user), so that it needs no account, chroot or privilege of its
    own. It then serves the whole file system, paths named from its root."""
    binary = f"{cache}/vsftpd/usr/sbin/vsftpd"
    if not os.path.exists(binary):
        download = tempfile.mkdtemp(dir=work)
        subprocess.run(["apt-get", "download", "-q", "vsftpd"], cwd=download, check=True,
                       stdout=subprocess.DEVNULL)
        package = next(f for f in os.listdir(download) if f.endswith(".deb"))
        subprocess.run(["dpkg-deb", "-x", f"{download}/{package}", f"{cache}/vsftpd"],
                       check=True)
    port = free_port()
    empty = f"{work}/vsftpd-empty"
    os.makedirs(empty, exist_ok=True)
    config = f"{work}/vsftpd.conf"
    with open(config, "w") as out:
        out.write(f"""listen=YES
listen_address=127.0.0.1
listen_port={port}
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
write_enable=NO
run_as_launching_user=YES
pasv_enable=YES
secure_chroot_dir={empty}
background=NO
seccomp_sandbox=NO
max_clients=0
max_per_ip=0
""")
    children.start([binary, config], f"{work}/vsftpd.out", port)
    return port
